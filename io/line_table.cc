// Line tables: every unit's rows read with libdw, placed in their code sections and sorted.
#include "io/line_table.h"

#include <dwarf.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "io/run_sort.h"

// Reads one unit's rows, its files numbered in the order the rows first name them.
struct Tline_table_reader {
  const Tline_table& table;
  const Tline_table::Tplace& place;
  Tline_table::Tunit_rows& out;
  std::vector<uint32_t> unit_files;  // the unit's file index to out.files', or none yet
  std::string unit_dir;
  uint32_t last_section = none;  // the slot of the row before, for a sequence's end
  uint64_t last_start = 0;       // that section's DWARF address

  static constexpr uint32_t none = UINT32_MAX;

  // The index in out.files for file idx of the unit's file table.
  uint32_t file_of(Dwarf_Files* files, size_t idx) {
    if (idx >= unit_files.size()) unit_files.resize(idx + 1, none);
    if (unit_files[idx] != none) return unit_files[idx];
    const char* name = dwarf_filesrc(files, idx, nullptr, nullptr);
    std::string path = name != nullptr ? name : "";
    // A relative name is relative to the unit's directory, as objdump prints it.
    if (!path.empty() && path.front() != '/' && !unit_dir.empty()) path = unit_dir + '/' + path;
    out.files.push_back(std::move(path));
    return unit_files[idx] = static_cast<uint32_t>(out.files.size() - 1);
  }

  // The slot of the section that holds a DWARF address, with its DWARF start, or none.
  uint32_t section_at(uint64_t address, uint64_t& start) {
    const std::optional<Tsection_offset> p = place(address);
    if (!p) return none;
    const auto it = table.by_index_.find(p->section);
    if (it == table.by_index_.end()) return none;
    start = address - p->offset;
    return static_cast<uint32_t>(it->second);
  }

  void add_row(Dwarf_Line* line) {
    Dwarf_Addr address = 0;
    bool end = false;
    int number = 0;
    Dwarf_Files* files = nullptr;
    size_t idx = 0;
    if (dwarf_lineaddr(line, &address) != 0 || dwarf_lineendsequence(line, &end) != 0) return;
    if (end) {
      // A sequence ends one past its last byte, which may be the next section's first.
      if (last_section == none || address < last_start ||
          address - last_start > table.sections_[last_section].size) {
        return;
      }
      out.rows.push_back(
          {last_section,
           {static_cast<uint32_t>(address - last_start), 0, Tline_table::sequence_end}});
      return;
    }
    if (dwarf_lineno(line, &number) != 0 || dwarf_line_file(line, &files, &idx) != 0) return;
    last_section = section_at(address, last_start);
    if (last_section == none) return;
    out.rows.push_back({last_section,
                        {static_cast<uint32_t>(address - last_start), static_cast<uint32_t>(number),
                         file_of(files, idx)}});
  }

  void read(Dwarf_Die& unit) {
    Dwarf_Lines* lines = nullptr;
    size_t n = 0;
    if (dwarf_getsrclines(&unit, &lines, &n) != 0) {
      const char* why = dwarf_errmsg(-1);
      // Some of libdw's allocations fail with its error, not through its handler: running out
      // of memory ends the run as every other allocation does, not a line check left undone.
      if (why != nullptr && std::strcmp(why, "out of memory") == 0) throw std::bad_alloc();
      if (dwarf_hasattr(&unit, DW_AT_stmt_list) != 0) {
        out.unread = why != nullptr ? why : "unknown error";
      }
      return;
    }
    Dwarf_Attribute attr;
    const char* dir = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attr));
    unit_dir = dir != nullptr ? dir : "";
    for (size_t i = 0; i < n; ++i) {
      if (Dwarf_Line* line = dwarf_onesrcline(lines, i)) add_row(line);
    }
  }
};

Tline_table::Tline_table(const std::vector<Tcode_section>& sections) {
  for (const Tcode_section& s : sections) {
    if (s.size > UINT32_MAX) continue;
    by_index_[s.index] = sections_.size();
    const auto [it, added] = by_name_.try_emplace(s.name, sections_.size());
    if (!added) it->second = std::string::npos;
    sections_.push_back({s.listing_start, s.size, {}});
  }
}

namespace {

std::vector<Tline_table::Tcode_section> code_sections(const Tobject_dwarf& dwarf) {
  std::vector<Tline_table::Tcode_section> code;
  for (const Tdwarf_section& s : dwarf.sections()) {
    if (s.code) code.push_back({s.index, s.name, s.listing_start, s.size});
  }
  return code;
}

}  // namespace

Tline_table::Tline_table(const Tobject_dwarf& dwarf) : Tline_table(code_sections(dwarf)) {
  const Tplace place = [&dwarf](uint64_t address) { return dwarf.place_of(address); };
  Tunit_rows unit_rows;
  Dwarf_CU* unit = nullptr;
  Dwarf_Die die;
  Dwarf_Die subdie;
  Dwarf_Half version = 0;
  uint8_t type = 0;
  while (dwarf_get_units(dwarf.dwarf(), unit, &unit, &version, &type, &die, &subdie) == 0) {
    if (type == DW_UT_compile || type == DW_UT_skeleton || type == DW_UT_partial) {
      unit_rows.rows.clear();
      unit_rows.files.clear();
      unit_rows.unread.clear();
      read_unit(die, place, unit_rows);
      add_unit(unit_rows);
    }
  }
  sort_rows();
}

void Tline_table::read_unit(Dwarf_Die& unit, const Tplace& place, Tunit_rows& out) const {
  Tline_table_reader{*this, place, out, {}, {}}.read(unit);
}

void Tline_table::add_unit(const Tunit_rows& unit) {
  if (unread_.empty()) unread_ = unit.unread;
  std::vector<uint32_t> ids;
  ids.reserve(unit.files.size());
  for (const std::string& path : unit.files) {
    const auto [it, added] = file_ids_.try_emplace(path, static_cast<uint32_t>(files_.size()));
    if (added) files_.push_back(path);
    ids.push_back(it->second);
  }
  for (auto [slot, row] : unit.rows) {
    if (row.file != sequence_end) row.file = ids[row.file];
    sections_[slot].rows.push_back(row);
  }
}

void Tline_table::reserve_rows(const std::vector<Tunit_rows>& units) {
  std::vector<size_t> rows(sections_.size());
  for (size_t i = 0; i < sections_.size(); ++i) rows[i] = sections_[i].rows.size();
  for (const Tunit_rows& unit : units) {
    for (const Tunit_rows::Tplaced_row& r : unit.rows) ++rows[r.slot];
  }
  for (size_t i = 0; i < sections_.size(); ++i) sections_[i].rows.reserve(rows[i]);
}

void Tline_table::sort_rows() {
  for (Tsection& s : sections_) {
    sort_runs(s.rows, [](const Trow& a, const Trow& b) {
      if (a.offset != b.offset) return a.offset < b.offset;
      return a.file == sequence_end && b.file != sequence_end;
    });
  }
}

const Tline_table::Tsection* Tline_table::section(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end() || it->second == std::string::npos) return nullptr;
  const Tsection& s = sections_[it->second];
  return s.rows.empty() ? nullptr : &s;
}

size_t Tline_table::n_rows() const {
  size_t n = 0;
  for (const Tsection& s : sections_) n += s.rows.size();
  return n;
}
