// Line programs as bytes: a program as compilers write it is framed; one whose lengths or header
// bfd reads otherwise than libdw is not.
#include "io/line_program.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A version 4 line program of one file with these opcodes, after the header's fields from
// minimum_instruction_length up to the standard opcodes' lengths.
std::string program(const std::string& fields, const std::string& opcodes, uint16_t version = 4) {
  // Explicit lengths keep the embedded zero bytes: the first zero ends an empty directory table,
  // then come the name's terminator, three zero fields (directory, time, size) and the zero that
  // ends the file table.
  std::string header = fields + std::string("\0", 1) + std::string("a.c\0\0\0\0\0", 8);
  std::string after_length;
  after_length += static_cast<char>(version & 0xff);
  after_length += static_cast<char>(version >> 8);
  // The header length counts only what follows it, least significant byte first, so opcodes stay
  // out of it.
  for (int i = 0; i < 4; ++i) after_length += static_cast<char>((header.size() >> (8 * i)) & 0xff);
  after_length += header + opcodes;
  std::string unit;
  // The unit length leaves out its own four bytes.
  for (int i = 0; i < 4; ++i) unit += static_cast<char>((after_length.size() >> (8 * i)) & 0xff);
  return unit + after_length;
}

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text += static_cast<char>(v);
  return text;
}

// The cases below patch this by index: 1 is the operations per instruction, 4 the line range, 7
// the operand count of advance_pc. Opcode base 13 calls for the twelve counts at the end.
const std::string standard_fields =
    bytes({1, 1, 1, -5, 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1});
// Length 9 is the opcode byte plus an eight-byte address, here 0x10000.
const std::string set_address = bytes({0, 9, 2, 0, 0, 1, 0, 0, 0, 0, 0});
// Special opcode 0x4b is 75 - 13 = 62: address up 62 / 14 = 4, line up 62 % 14 - 5 = 1. The
// operand 0x84 0x01 is 4 + 128 = 132.
const std::string rows = bytes({0x13, 2, 0x84, 0x01, 0x4b, 9, 4, 0});  // advance_pc, fixed_advance
const std::string end_sequence = bytes({0, 1, 1});

TEST(LineProgramFramed, OnlyWhereEveryReaderTakesTheSameOpcodes) {
  std::string two_operations = standard_fields;
  two_operations[1] = 2;
  std::string no_line_range = standard_fields;
  no_line_range[4] = 0;
  // A reader that trusts this count takes the operand's bytes as opcodes.
  std::string advance_pc_without_operand = standard_fields;
  advance_pc_without_operand[7] = 0;
  const struct {
    const char* name;
    std::string program;
    bool framed;
  } cases[] = {
      {"as compilers write it", program(standard_fields, set_address + rows + end_sequence), true},
      {"two sequences",
       program(standard_fields, set_address + rows + end_sequence + set_address + end_sequence),
       true},
      {"a set_address longer than its address",
       program(standard_fields, bytes({0, 10, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + end_sequence),
       false},
      {"an extended opcode bfd does not know",
       program(standard_fields, set_address + bytes({0, 2, 0x80, 0}) + end_sequence), false},
      {"two operations per instruction", program(two_operations, set_address + end_sequence),
       false},
      {"a line range of 0", program(no_line_range, set_address + end_sequence), false},
      {"advance_pc given no operand in the header",
       program(advance_pc_without_operand, set_address + rows + end_sequence), false},
      {"the last opcode cut short", program(standard_fields, set_address + bytes({2, 0x84})),
       false},
      {"version 6", program(standard_fields, set_address + end_sequence, 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_program_framed(c.program, 0, 8), c.framed);
    // The same program after another unit's bytes.
    EXPECT_EQ(line_program_framed("xyz" + c.program, 3, 8), c.framed);
  }
  // The program is 40 bytes long, so offset 1000 lies past its end.
  EXPECT_FALSE(line_program_framed(program(standard_fields, end_sequence), 1000, 8));
}

}  // namespace
