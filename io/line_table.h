// Line tables: the file and line that each address of an object's code comes from, as the
// object's DWARF line tables say, read once with libdw and kept by code section.
#pragma once

#include <elfutils/libdw.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/object_dwarf.h"
#include "io/string_hash.h"

class Tline_table {
 public:
  static constexpr uint32_t sequence_end = UINT32_MAX;  // the file of a row that ends a sequence

  // One row: from this offset in its section on (up to the next row), the code comes from this
  // line of this file.
  struct Trow {
    uint32_t offset;
    uint32_t line;
    uint32_t file;  // an index into file names, or sequence_end
  };
  // The rows of one code section, by offset; at one offset, a sequence's end comes first.
  struct Tsection {
    uint64_t listing_start;  // the address objdump prints for the section's first byte
    uint64_t size;
    std::vector<Trow> rows;
  };

  // Reads the line table of every compile unit; rows outside the code sections, and sections
  // of 4 GiB or more, are left out. Needs the handle only while it runs; std::bad_alloc when
  // libdw runs out of memory.
  explicit Tline_table(const Tobject_dwarf& dwarf);

  // The same table read by whoever holds the DWARF: the code sections first, then each unit's
  // rows read on its own (on any thread, with its own libdw handle) and added in unit order.
  struct Tcode_section {
    uint32_t index;  // section header index
    std::string name;
    uint64_t listing_start;
    uint64_t size;
  };
  // Where a DWARF address lies in the layout the DWARF was relocated at; nullopt: nowhere.
  using Tplace = std::function<std::optional<Tsection_offset>(uint64_t)>;
  struct Tunit_rows {
    struct Tplaced_row {
      uint32_t slot;  // the section's, in sections()
      Trow row;       // its file an index into files
    };
    std::vector<Tplaced_row> rows;
    std::vector<std::string> files;  // the unit's paths, in order of first use
    std::string unread;              // why libdw cannot read its line table
  };
  explicit Tline_table(const std::vector<Tcode_section>& sections);
  // Reads one unit's rows; several threads may read units of one table at once.
  void read_unit(Dwarf_Die& unit, const Tplace& place, Tunit_rows& out) const;
  void add_unit(const Tunit_rows& unit);
  // Makes room in each section for the rows of these units, before they are added.
  void reserve_rows(const std::vector<Tunit_rows>& units);
  // Puts each section's rows in order, once every unit is added.
  void sort_rows();

  // The code section of this name; nullptr when there is none with rows, or more than one.
  const Tsection* section(std::string_view name) const;
  // A file's path as the line table gives it, joined to its unit's directory when relative.
  const std::string& file_name(uint32_t file) const { return files_[file]; }
  size_t n_rows() const;
  // Every code section, by address; and how many file names the rows have.
  const std::vector<Tsection>& sections() const { return sections_; }
  size_t n_files() const { return files_.size(); }
  // Why the rows of a unit with a line table are missing, in libdw's words; empty when none are.
  const std::string& unread() const { return unread_; }

 private:
  friend struct Tline_table_reader;

  std::vector<Tsection> sections_;
  std::unordered_map<std::string, size_t, Tstring_hash, std::equal_to<>> by_name_;  // npos: twice
  std::unordered_map<uint32_t, size_t> by_index_;  // section header index to sections_
  std::vector<std::string> files_;
  std::unordered_map<std::string, uint32_t, Tstring_hash, std::equal_to<>> file_ids_;
  std::string unread_;
};

// The line table of one member of an archive, under the name objdump prints in its header.
struct Tmember_lines {
  std::string name;
  std::unique_ptr<Tline_table> table;  // nullptr: the member has no DWARF that can be read
};
