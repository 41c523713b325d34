// Line programs: one unit's .debug_line program decoded into the sequences and rows that
// objdump's -l looks addresses up in, kept as bfd 2.40 keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lines/byte_reader.h"

// An address range [low, high).
struct Taddress_range {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const Taddress_range&) const = default;
};

// One row of the line matrix as bfd stores it.
struct Tline_row {
  uint64_t address = 0;
  uint32_t line = 0;
  uint32_t discriminator = 0;
  int32_t name = -1;  // index into Tline_program::names; -1: no file name
  uint8_t op_index = 0;
  bool end_sequence = false;
};

// A sequence: its rows by address, the last one its end.
struct Tline_sequence {
  uint64_t low_pc = 0;
  std::vector<Tline_row> rows;
  uint64_t end() const { return rows.back().address; }
};

// One entry of the file table.
struct Tline_file {
  std::optional<std::string> name;
  uint64_t dir = 0;
};

// Where a lookup in a program ended: a sequence and a row of it.
struct Tline_hint {
  size_t sequence = 0;
  size_t row = 0;
};

// A decoded line program.
struct Tline_program {
  bool dwarf5 = false;  // entries 0 of the directory and file tables are used
  std::optional<std::string> comp_dir;
  std::vector<std::optional<std::string>> dirs;
  std::vector<Tline_file> files;
  std::vector<std::string> names;         // the rows' file names, each once
  std::vector<Tline_sequence> sequences;  // sorted and made searchable
  std::vector<Taddress_range> ended;      // each sequence's span, in the order its end was met
  // Where each DW_LNE_set_address's operand lies in .debug_line, and whether a row came before
  // any in its sequence: what a relocatable object's relocations must cover for its addresses
  // to move with their sections wherever the object is laid out.
  std::vector<uint64_t> address_operands;
  bool rows_before_address = false;
  // The sequences follow one another without overlap, each its rows in address order: then
  // each address has one row that the searches can end on, whatever path they take.
  bool ordered = false;

  // The name of file number n, joined as bfd joins it; "<unknown>" for none, and bad set
  // where bfd reports a bad file number.
  std::string file_name(uint64_t n, bool& bad) const;
  // Whether file_name(n) would not set bad.
  bool has_file(uint64_t n) const;
  // The row that holds address, or nullptr.
  const Tline_row* find(uint64_t address) const;
  // The same, tried first at the hint's row and the next (addresses are mostly looked up in
  // order), and the hint moved to where the search ended.
  const Tline_row* find(uint64_t address, Tline_hint& hint) const;
};

// What a unit tells its line program.
struct Tline_input {
  Tsection_bytes line, line_str, str;
  uint64_t offset = 0;  // DW_AT_stmt_list
  uint8_t addr_size = 8;
  uint8_t offset_size = 4;  // the unit's, which bfd also uses for the header's strings
  std::optional<std::string> comp_dir;
};

// Decodes the program at input.offset. False with why set where bfd would report a DWARF
// error or where its handling is not reproduced.
bool decode_line_program(const Tline_input& input, Tline_program& table, std::string& why);
