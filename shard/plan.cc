// Shard plan: big sections split at function symbols, small ones grouped, in file order.
#include "shard/plan.h"

#include <elf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace {

// A shard before it is one: whole sections, or a range of one section.
struct Tpiece {
  std::vector<const Telf_section*> sections;
  const Telf_section* warm_section = nullptr;  // the small section before, as the warm-up
  bool range = false;
  std::optional<uint64_t> warm_up;  // the block before keep_from, where objdump starts
  std::optional<uint64_t> keep_from;
  std::optional<uint64_t> stop;
  uint64_t bytes = 0;
};

std::vector<const Telf_section*> code_sections(const Telf& elf) {
  std::vector<const Telf_section*> code;
  for (const Telf_section& s : elf.sections) {
    if (is_code(s)) code.push_back(&s);
  }
  return code;
}

// -j names a section by its name, so every code section needs a name of its own.
bool names_unique(const std::vector<const Telf_section*>& code) {
  std::set<std::string> names;
  for (const Telf_section* s : code) {
    if (!names.insert(s->name).second) return false;
  }
  return true;
}

// Where blocks of function symbols start in s, in address order.
std::vector<uint64_t> block_starts(const Telf& elf, const Telf_section& s) {
  std::vector<uint64_t> starts;
  for (const Telf_symbol& f : elf.functions) {
    if (f.section == s.index && f.address >= s.address && f.address - s.address < s.size) {
      starts.push_back(f.address);
    }
  }
  return starts;
}

// Where the i-th of k parts of equal work ends in s, as an offset. objdump's line lookups in a
// compile unit whose functions have cold parts elsewhere (their ranges then span the code)
// scan the unit's functions from the first such one up to the address: the work per byte
// grows along the section, from about 1/50 of its size's worth at the start. Measured on the
// SQLite object with 15 jobs, the slowest shard took 2.5 s with equal parts, 1.2 s with parts
// of equal work so modelled (and 5.0 s instead of 6.4 s with two).
uint64_t part_end(uint64_t size, uint64_t i, uint64_t k, bool growing) {
  if (!growing) return size / k * i;
  const double base = static_cast<double>(size) / 50;  // work of a byte at the start, in bytes
  const double total = base * static_cast<double>(size) +
                       0.5 * static_cast<double>(size) * static_cast<double>(size);
  const double wanted = total * static_cast<double>(i) / static_cast<double>(k);
  return static_cast<uint64_t>(std::sqrt(base * base + 2 * wanted) - base);
}

// How far a cut at starts[j] is from the wanted place, its warm-up counted in: the block before
// the cut is disassembled twice, and a large one (a 21 KB function) makes its shard the slowest.
uint64_t cut_cost(const std::vector<uint64_t>& starts, size_t j, uint64_t want) {
  const uint64_t a = starts[j];
  return (a > want ? a - want : want - a) + (a - starts[j - 1]);
}

// The cuts inside s nearest to the ends of k parts of equal work, the warm-up counted in: block
// starts that have a block before them, each at least smallest bytes from the last cut and from
// the end. Indexes into starts.
std::vector<size_t> choose_cuts(const Telf_section& s, const std::vector<uint64_t>& starts,
                                uint64_t k, uint64_t smallest, bool growing) {
  std::vector<size_t> cuts;
  uint64_t last = s.address;
  const uint64_t end = s.address + s.size;
  for (uint64_t i = 1; i < k; ++i) {
    const uint64_t want = s.address + part_end(s.size, i, k, growing);
    size_t best = 0;
    for (size_t j = 1; j < starts.size(); ++j) {
      const uint64_t a = starts[j];
      if (a < last + smallest || end - a < smallest) continue;
      if (best == 0 || cut_cost(starts, j, want) < cut_cost(starts, best, want)) best = j;
    }
    if (best == 0) break;
    cuts.push_back(best);
    last = starts[best];
  }
  return cuts;
}

// Whether the work per byte grows along the object's code: one compile unit (one source file
// symbol) whose functions have cold parts, which gcc puts in .text.unlikely.
bool work_grows(const Telf& elf) {
  if (!elf.relocatable || elf.file_symbols != 1) return false;
  for (const Telf_section& s : elf.sections) {
    if (is_code(s) && s.name.rfind(".text.unlikely", 0) == 0) return true;
  }
  return false;
}

void split_section(const Telf& elf, const Telf_section& s, uint64_t target, uint64_t smallest,
                   std::vector<Tpiece>& pieces) {
  const std::vector<uint64_t> starts = block_starts(elf, s);
  const uint64_t k = std::max<uint64_t>(1, (s.size + target / 2) / target);
  const std::vector<size_t> cuts = choose_cuts(s, starts, k, smallest, work_grows(elf));
  uint64_t from = s.address;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    Tpiece p;
    p.sections = {&s};
    p.range = true;
    if (i > 0) {
      p.warm_up = starts[cuts[i - 1] - 1];
      p.keep_from = starts[cuts[i - 1]];
    }
    if (i < cuts.size()) p.stop = starts[cuts[i]];
    const uint64_t to = p.stop.value_or(s.address + s.size);
    p.bytes = to - from;
    from = to;
    pieces.push_back(p);
  }
}

// A piece that starts at a section takes the section before it as its warm-up, since objdump
// carries its line state from one section into the next; when that one is small enough, so that
// the warm-up adds at most half a shard's work, or twice the piece's own.
void warm_up_with_section_before(std::vector<Tpiece>& pieces, size_t first_new,
                                 const Telf_section* before, uint64_t target) {
  if (first_new == 0 || first_new >= pieces.size() || before == nullptr) return;
  Tpiece& p = pieces[first_new];
  if (before->size <= std::max(target / 2, 2 * p.bytes)) p.warm_section = before;
}

std::vector<Tpiece> cut_into_pieces(const Telf& elf, const std::vector<const Telf_section*>& code,
                                    uint64_t target, uint64_t smallest, size_t keep_whole_until) {
  std::vector<Tpiece> pieces;
  Tpiece group;
  const Telf_section* before = nullptr;  // the code section before the group
  const auto flush = [&] {
    if (group.sections.empty()) return;
    pieces.push_back(group);
    warm_up_with_section_before(pieces, pieces.size() - 1, before, target);
    group = Tpiece{};
  };
  for (size_t i = 0; i < code.size(); ++i) {
    const Telf_section& s = *code[i];
    if (i >= keep_whole_until && s.size >= target) {
      flush();
      const size_t first_new = pieces.size();
      split_section(elf, s, target, smallest, pieces);
      warm_up_with_section_before(pieces, first_new, i > 0 ? code[i - 1] : nullptr, target);
      continue;
    }
    if (group.sections.empty()) before = i > 0 ? code[i - 1] : nullptr;
    group.sections.push_back(&s);
    group.bytes += s.size;
    if (i + 1 >= keep_whole_until && group.bytes >= std::max(target, smallest)) flush();
  }
  flush();
  return pieces;
}

size_t count_large(const std::vector<Tpiece>& pieces, uint64_t smallest) {
  return static_cast<size_t>(std::count_if(pieces.begin(), pieces.end(),
                                           [&](const Tpiece& p) { return p.bytes >= smallest; }));
}

Tshard shard_of(const Tpiece& p, bool first) {
  Tshard s;
  if (!first && p.warm_section != nullptr) s.sections.push_back(p.warm_section->name);
  for (const Telf_section* section : p.sections) s.sections.push_back(section->name);
  s.start = p.warm_up;
  s.stop = p.stop;
  s.bytes = p.bytes;
  if (first) {
    s.cut.kind = Tcut::keep_all;
  } else if (p.keep_from) {
    s.cut.kind = Tcut::at_block;
    s.cut.address = *p.keep_from;
    s.cut.warmed = true;
  } else {
    s.cut.kind = Tcut::at_section;
    s.cut.section = p.sections.front()->name;
    s.cut.warmed = p.warm_section != nullptr;
  }
  return s;
}

std::string hex(uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

std::vector<Tshard> plan_shards(const Telf& elf, unsigned jobs, uint64_t smallest_shard,
                                size_t keep_whole_until) {
  const std::vector<const Telf_section*> code = code_sections(elf);
  uint64_t total = 0;
  for (const Telf_section* s : code) total += s->size;
  const uint64_t smallest = std::max<uint64_t>(smallest_shard, 1);
  if (jobs < 2 || total / 2 < smallest || !names_unique(code)) return {};
  std::vector<Tpiece> pieces;
  // Rounding can give more pieces than jobs: then a larger target, until they fit. Small pieces
  // (a .text.unlikely after the ranges of .text) end soon and do not count.
  for (uint64_t target = std::max<uint64_t>(total / jobs, 1);; target += target / 4 + 1) {
    pieces = cut_into_pieces(elf, code, target, smallest, keep_whole_until);
    if (count_large(pieces, smallest) <= jobs) break;
  }
  if (pieces.size() < 2) return {};
  std::vector<Tshard> shards;
  for (size_t i = 0; i < pieces.size(); ++i) {
    shards.push_back(shard_of(pieces[i], i == 0));
    if (i == 0 || !shards[i].cut.warmed) continue;
    Tcut& before = shards[i - 1].cut;
    if (shards[i].cut.kind == Tcut::at_block) {
      before.tail_from_block = shards[i].start;
    } else {
      before.tail_from_section = pieces[i].warm_section->name;
    }
  }
  return shards;
}

size_t sections_kept_whole(const Telf& elf) {
  if (!elf.relocatable || elf.file_symbols <= 1) return 0;
  size_t code = 0;
  size_t kept = 0;
  for (const Telf_section& s : elf.sections) {
    if (!is_code(s)) continue;
    ++code;
    if ((s.flags & SHF_GROUP) != 0) kept = code;
  }
  return kept;
}

std::vector<std::string> objdump_words(const Tshard& s, const std::string& input,
                                       const std::vector<std::string>& options) {
  std::vector<std::string> words{"-drl"};
  words.insert(words.end(), options.begin(), options.end());
  for (const std::string& name : s.sections) {
    words.push_back("-j");
    words.push_back(name);
  }
  if (s.start) words.push_back("--start-address=" + hex(*s.start));
  if (s.stop) words.push_back("--stop-address=" + hex(*s.stop));
  words.push_back("--");
  words.push_back(input);
  return words;
}
