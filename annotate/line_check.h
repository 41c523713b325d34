// Line check: the file that the object's line table gives a reference, where objdump named
// another. objdump 2.40 names the unit's primary file for lines of a DWARF 5 line table's
// entry 1 (gcc 12 puts the first header it meets there), so the block would show a wrong
// line of the wrong file, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "io/line_table.h"
#include "listing/grammar.h"

// Blocks shown from the file that the line table names instead of objdump's.
struct Tmisnamed {
  struct Texample {
    std::string named;  // objdump's path
    std::string shown;  // the line table's
    uint32_t line;
  };
  uint64_t count = 0;
  std::vector<Texample> examples;  // the first of each distinct pair of files
  std::unordered_set<std::string> pairs;
};

// Adds a block of line `line` shown from `shown` where objdump named `named`.
void note_misnamed(Tmisnamed& m, std::string_view named, std::string_view shown, uint32_t line);

// The notice at the end of a run that showed blocks from another file: one line of how many,
// an example and the remedy; verbose adds the cause and every pair of files, a line each.
// Empty when there were none.
std::string misnamed_notice(const Tmisnamed& m, bool verbose = false);

// What the line table says of references, as the listing goes from section to section.
class Tline_check {
 public:
  explicit Tline_check(const Tline_table& table) : table_(&table) {}
  // For an archive's listing, which shows its members one after another.
  explicit Tline_check(const std::vector<Tmember_lines>& members)
      : table_(nullptr), members_(&members) {}

  // The listing of the object of this name (its header's) starts now: for an archive, the
  // next member of that name, whose table the check uses until the next header.
  void enter_object(std::string_view name);
  // The listing's code comes from the section of this name from now on.
  void enter_section(std::string_view name);
  // The line table's path for a reference to line `line` of `named` (objdump's path text,
  // which stays where it is while the check lives) whose next instruction is at this listing
  // address, when the table puts that address on the same line of another file; nullptr when
  // it agrees with objdump or has nothing to say.
  const std::string* other_file(uint64_t address, const std::string& named, uint32_t line);

 private:
  // The index of the last row at or before offset in the section, or npos.
  size_t row_at(uint32_t offset);
  bool names_file(const std::string& named, uint32_t file);

  const Tline_table* table_;  // nullptr: none for the object at hand
  const std::vector<Tmember_lines>* members_ = nullptr;
  size_t next_member_ = 0;
  const Tline_table::Tsection* section_ = nullptr;
  size_t hint_ = 0;  // the row found last: the listing's addresses mostly grow
  struct Tpair_hash {
    size_t operator()(const std::pair<const std::string*, uint32_t>& p) const {
      return std::hash<const void*>{}(p.first) ^ (size_t{p.second} * 0x9E3779B97F4A7C15u);
    }
  };
  std::unordered_map<std::pair<const std::string*, uint32_t>, bool, Tpair_hash> same_;
};

// Whether two path texts name the same path, "." components and repeated slashes aside.
bool same_path(std::string_view a, std::string_view b);
