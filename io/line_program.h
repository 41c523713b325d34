// Line programs as bytes: whether a unit's line program in .debug_line is framed so that every
// reader takes the same opcodes from it. bfd passes over an extended opcode by what the opcode
// reads, not by the length it gives, and over a standard opcode by what the standard says, not
// by the header's table; a program whose lengths disagree with that is read one way by bfd and
// another by libdw.
#pragma once

#include <elfutils/libdw.h>

#include <cstdint>
#include <string_view>

// The bytes of the handle's .debug_line, as libdw reads them; empty when there are none.
std::string_view debug_line_bytes(Dwarf* dwarf);

// True when the line program at `offset` in `section`, for a unit of this address size, has a
// header bfd accepts (version 2 to 5, one operation per instruction, a line range, the standard
// opcodes' lengths as the standard gives them) and opcodes that end exactly where the program
// does, each extended one as long as it says.
bool line_program_framed(std::string_view section, uint64_t offset, uint8_t address_size);
