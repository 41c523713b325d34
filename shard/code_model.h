// Code model: an object's code sections in objdump's order, the blocks inside them, and the
// work objdump's line lookups take along them.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "shard/elf.h"
#include "shard/position.h"

// The object's code sections in objdump's order, the block starts inside each, and the work
// objdump's line lookups take along them.
class Tcode {
 public:
  // Without line lookups (-dr alone), a part's work is its bytes.
  Tcode(const Telf& elf, uint64_t parts, bool line_lookups = true);

  // The lowest start address of the sections of ranks from..to, and the highest end.
  uint64_t lowest_start(uint32_t from, uint32_t to) const { return lowest_start_.of(from, to); }
  uint64_t highest_end(uint32_t from, uint32_t to) const { return highest_end_.of(from, to); }

  size_t n_sections() const { return sections_.size(); }
  const Telf_section& section(size_t r) const { return *sections_[r]; }
  const std::vector<uint64_t>& blocks(size_t r) const { return blocks_[r]; }
  double total() const { return total_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t target_bytes() const { return target_bytes_; }
  Tposition start() const { return {0, sections_.front()->address}; }
  Tposition end() const {
    const Telf_section& last = *sections_.back();
    return {static_cast<uint32_t>(sections_.size() - 1), last.address + last.size};
  }
  bool at_section_start(Tposition p) const { return p.address == sections_[p.rank]->address; }

  uint64_t bytes_at(Tposition p) const {
    return bytes_before_[p.rank] + (p.address - sections_[p.rank]->address);
  }
  // The work of objdump's lookups before p.
  double work_at(Tposition p) const {
    const Telf_section& s = *sections_[p.rank];
    return before_[p.rank] + section_work(s, p.address - s.address);
  }
  // Code bytes from a to b.
  uint64_t bytes_between(Tposition a, Tposition b) const { return bytes_at(b) - bytes_at(a); }

 private:
  // objdump's line lookups in a compile unit whose functions have cold parts elsewhere (their
  // ranges then span the code) scan the unit's functions from the first such one up to the
  // address: the work per byte grows along the section.
  static bool work_grows(const Telf& elf);
  double section_work(const Telf_section& s, uint64_t offset) const;

  // The minimum or maximum of any run of values, from tables of runs of 2^k values.
  class Trange_table {
   public:
    Trange_table() = default;
    template <class F>
    Trange_table(const std::vector<uint64_t>& values, F f) : levels_{values}, f_(f) {
      for (size_t width = 2; width <= values.size(); width *= 2) {
        const std::vector<uint64_t>& below = levels_.back();
        std::vector<uint64_t> level(values.size() - width + 1);
        for (size_t i = 0; i < level.size(); ++i) level[i] = f(below[i], below[i + width / 2]);
        levels_.push_back(std::move(level));
      }
    }
    uint64_t of(uint32_t from, uint32_t to) const {  // from <= to
      const unsigned k = std::bit_width(uint64_t{to} - from + 1) - 1;
      return f_(levels_[k][from], levels_[k][to + 1 - (uint64_t{1} << k)]);
    }

   private:
    std::vector<std::vector<uint64_t>> levels_;
    uint64_t (*f_)(uint64_t, uint64_t) = nullptr;
  };

  std::vector<const Telf_section*> sections_;
  std::vector<std::vector<uint64_t>> blocks_;
  Trange_table lowest_start_, highest_end_;
  std::vector<double> before_;
  std::vector<uint64_t> bytes_before_;
  double total_ = 0;
  uint64_t bytes_ = 0;
  uint64_t target_bytes_ = 1;
  bool grows_ = false;
};
