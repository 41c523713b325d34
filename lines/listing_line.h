// Listing lines: the kinds of line of an `objdump -dr` listing that the line engine acts on.
#pragma once

#include <cstdint>
#include <string_view>

enum class Tlisting_kind {
  other,        // blank lines, symbol headings, relocations, runs of zeros, continued bytes
  object,       // "NAME:     file format FORMAT": an object, or an archive's member, begins
  section,      // "Disassembly of section NAME:"
  instruction,  // "ADDR:\tBYTES\tTEXT": an instruction at ADDR
};

struct Tlisting_line {
  Tlisting_kind kind = Tlisting_kind::other;
  uint64_t address = 0;   // of an instruction
  std::string_view name;  // of a section
};

// What line is. With raw_bytes (objdump's default) an instruction line has an instruction
// after its bytes, and a line of bytes that continue the instruction before it has none;
// without, every addressed line is an instruction.
Tlisting_line classify(std::string_view line, bool raw_bytes = true);
