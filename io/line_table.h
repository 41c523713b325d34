// Line tables: the file and line that each address of an object's code comes from, as the
// object's DWARF line tables say, read once with libdw and kept by code section.
#pragma once

#include <cstdint>
#include <memory>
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

  // The code section of this name; nullptr when there is none with rows, or more than one.
  const Tsection* section(std::string_view name) const;
  // A file's path as the line table gives it, joined to its unit's directory when relative.
  const std::string& file_name(uint32_t file) const { return files_[file]; }
  size_t n_rows() const;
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
