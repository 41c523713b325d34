// Check table: the line check's table (libdw's line tables by code section) read from the
// engine's own relocated DWARF, unit by unit on the engine's threads, so the object's DWARF is
// read once for both.
#pragma once

#include <memory>
#include <vector>

#include "io/line_table.h"
#include "io/object_dwarf.h"
#include "lines/dwarf_units.h"

class Tobject_file;

// What the engine read for the line check.
struct Tcheck_table {
  bool read = false;           // false: not read, and the line check reads its own
  bool out_of_memory = false;  // the reading ran out of memory
  std::unique_ptr<Tline_table> table;
};

class Tcheck_table_reader final : public Tunit_hook {
 public:
  explicit Tcheck_table_reader(const Tobject_file& object);
  ~Tcheck_table_reader() override;
  Tcheck_table_reader(const Tcheck_table_reader&) = delete;
  Tcheck_table_reader& operator=(const Tcheck_table_reader&) = delete;
  void units_found(size_t n) override;
  void unit_read(Dwarf* dwarf, size_t index, uint64_t die_offset) override;
  // The table of the units read, once read_units is done with them; not read where it could
  // differ from the one the object's DWARF laid out by libdwfl's default gives.
  Tcheck_table finish(const std::vector<Tdwarf_unit>& units);

 private:
  struct Tplaced {
    uint64_t address;  // the section's vma
    uint64_t size;
    uint32_t index;
  };
  std::optional<Tsection_offset> place_of(uint64_t address) const;
  bool addresses_move(const std::vector<Tdwarf_unit>& units) const;
  void end_own();  // the reader's own handle, for the thread of the object's

  const Tobject_file& object_;
  std::vector<Tplaced> placed_;  // the sections with bytes in memory, by address
  Tline_table::Tplace place_;
  std::unique_ptr<Tline_table> table_;
  std::vector<Tline_table::Tunit_rows> units_;
  std::vector<char> failed_;  // a unit whose DIE libdw cannot give, or out of memory
  std::vector<char> no_memory_;
  std::vector<char> stmt_list_;  // the unit has a line table for libdw
  Dwarf* own_ = nullptr;
};
