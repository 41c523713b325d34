// Objects with hand-made DWARF, written as assembler: entries nested as deep as asked, and line
// tables of as many rows as asked, beside code of a given size.
#pragma once

#include <cstddef>
#include <string>

struct Tdwarf_asm {
  size_t functions = 4;  // in .text, each of function_bytes
  size_t function_bytes = 64;
  size_t depth = 0;        // lexical blocks nested below the unit, each in the one before
  size_t rows = 0;         // of the unit's line table, all at the code's first address
  bool open_list = false;  // the unit's list of entries left without its closing null entry
};

// The assembler text of one unit so described.
std::string dwarf_asm(const Tdwarf_asm& unit);

// Assembles dwarf_asm(unit) into dir/name; false when that cannot be done here.
bool assemble_dwarf(const Tdwarf_asm& unit, const std::string& dir, const std::string& name);
