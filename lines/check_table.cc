// Check table: libdw's line tables read beside the engine's units, then checked to be the ones
// the object's DWARF gives wherever libdwfl lays it out.
#include "lines/check_table.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <new>

#include "lines/object_file.h"

Tcheck_table_reader::Tcheck_table_reader(const Tobject_file& object) : object_(object) {
  for (const Tobject_section& s : object.sections()) {
    if (s.alloc && s.file_bytes && s.size != 0) placed_.push_back({s.vma, s.size, s.index});
  }
  std::stable_sort(placed_.begin(), placed_.end(),
                   [](const Tplaced& a, const Tplaced& b) { return a.address < b.address; });
  std::vector<Tline_table::Tcode_section> code;
  for (const Tplaced& p : placed_) {
    const Tobject_section& s = object.sections()[p.index];
    // objdump prints a relocatable object's addresses from 0 in each section.
    if (s.code) code.push_back({s.index, s.name, object.relocatable() ? 0 : s.addr, s.size});
  }
  table_ = std::make_unique<Tline_table>(code);
  place_ = [this](uint64_t address) { return place_of(address); };
}

std::optional<Tsection_offset> Tcheck_table_reader::place_of(uint64_t address) const {
  return place_among(placed_, address);
}

void Tcheck_table_reader::units_found(size_t n) {
  units_.resize(n);
  failed_.assign(n, 0);
  stmt_list_.assign(n, 0);
  no_memory_.assign(n, 0);
}

void Tcheck_table_reader::unit_read(Dwarf* dwarf, size_t index, uint64_t die_offset) {
  // libdw keeps each unit's lines as long as its handle lives, and the object's own handle
  // lives as long as the engine: its thread reads with a handle of the reader's instead.
  if (dwarf == object_.dwarf()) {
    if (own_ == nullptr)
      own_ = throwing_on_oom(dwarf_begin_elf(dwarf_getelf(dwarf), DWARF_C_READ, nullptr));
    if (own_ == nullptr) {
      failed_[index] = 1;
      return;
    }
    dwarf = own_;
  }
  try {
    Dwarf_Die die;
    if (dwarf_offdie(dwarf, die_offset, &die) == nullptr) {
      failed_[index] = 1;
      return;
    }
    // A line table the engine did not decode cannot be checked to move with its sections.
    stmt_list_[index] = static_cast<char>(dwarf_hasattr(&die, DW_AT_stmt_list) != 0);
    table_->read_unit(die, place_, units_[index]);
  } catch (const std::bad_alloc&) {  // the handle may be left half changed: the engine stops
    units_[index] = {};
    no_memory_[index] = 1;
    throw;
  }
}

// The engine's DWARF is relocated at bfd's layout, the line check's at libdwfl's default, which
// starts 64 KiB on. Both place the sections alike, so a row's offset in its section is the same
// in both where its address came from a relocation against its section; an address the object
// holds as it is (code the linker dropped, a sequence that never sets its address) would not
// move and could land elsewhere.
bool Tcheck_table_reader::addresses_move(const std::vector<Tdwarf_unit>& units) const {
  if (!object_.relocatable()) return true;  // laid out at its own addresses by both
  if (!object_.aligned_alike()) return false;
  const std::vector<uint64_t> moving = object_.section_addresses(".debug_line");
  for (size_t i = 0; i < units.size(); ++i) {
    const Tdwarf_unit& u = units[i];
    if (!u.table) {
      if (stmt_list_[i] != 0) return false;
      continue;
    }
    if (u.table->rows_before_address) return false;
    for (const uint64_t at : u.table->address_operands) {
      if (!std::binary_search(moving.begin(), moving.end(), at)) return false;
    }
  }
  return true;
}

Tcheck_table_reader::~Tcheck_table_reader() { end_own(); }

void Tcheck_table_reader::end_own() {
  if (own_ != nullptr) dwarf_end(own_);
  own_ = nullptr;
}

Tcheck_table Tcheck_table_reader::finish(const std::vector<Tdwarf_unit>& units) {
  end_own();
  Tcheck_table out;
  if (units.size() > units_.size()) return out;
  for (size_t i = 0; i < units.size(); ++i) {
    if (failed_[i] != 0) return out;
    if (no_memory_[i] != 0) {
      out.read = out.out_of_memory = true;
      return out;
    }
  }
  // libdw's units must be the engine's, one for one.
  size_t n = 0;
  Dwarf_CU* unit = nullptr;
  Dwarf_Die die;
  Dwarf_Die subdie;
  Dwarf_Half version = 0;
  uint8_t type = 0;
  while (dwarf_get_units(object_.dwarf(), unit, &unit, &version, &type, &die, &subdie) == 0) {
    if (n >= units.size() || type != DW_UT_compile || dwarf_dieoffset(&die) != units[n].die_offset)
      return out;
    ++n;
  }
  if (n != units.size() || !addresses_move(units)) return out;
  try {
    table_->reserve_rows(units_);
    for (size_t i = 0; i < units.size(); ++i) {
      table_->add_unit(units_[i]);
      units_[i] = {};
    }
    table_->sort_rows();
  } catch (const std::bad_alloc&) {
    out.read = out.out_of_memory = true;
    return out;
  }
  out.read = true;
  out.table = std::move(table_);
  return out;
}
