// The kinds of objdump's listing lines that the engine acts on.
#include "lines/listing_line.h"

#include <gtest/gtest.h>

namespace {

// Rows run with raw_bytes at its default of true, so an instruction needs a second tab after its
// bytes. A row of continued bytes such as "  20:" expects address 0, not 0x20, because classify
// stores the address just for a line it accepts as an instruction.
TEST(ListingLine, KindsAndAddresses) {
  const struct {
    const char* line;
    Tlisting_kind kind;
    uint64_t address;
  } cases[] = {
      {"   4:\t48 81 ec a0 01 00 00 \tsub    $0x1a0,%rsp", Tlisting_kind::instruction, 4},
      {"  401a2f:\td503201f \tnop", Tlisting_kind::instruction, 0x401a2f},
      {"  20:\t03 00 00 00 ", Tlisting_kind::other, 0},  // bytes continued from the line before
      {"          2c:\t00 00 ", Tlisting_kind::other, 0},
      {"ffffffff81000010:\t90 \tnop", Tlisting_kind::instruction, 0xffffffff81000010},
      {"Disassembly of section", Tlisting_kind::other, 0},
      {"\t...", Tlisting_kind::other, 0},
      {"\t\t\t40: R_X86_64_PLT32\tg-0x4", Tlisting_kind::other, 0},
      {"0000000000000000 <f>:", Tlisting_kind::other, 0},
      {"f():", Tlisting_kind::other, 0},
      {"", Tlisting_kind::other, 0},
      {"prog.o:     file format elf64-x86-64", Tlisting_kind::object, 0},
      {"In archive lib.a:", Tlisting_kind::other, 0},
      {"Disassembly of section .text.startup:", Tlisting_kind::section, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Tlisting_line l = classify(c.line);
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.address, c.address);
  }
  // The table compares kind and address alone, so the name taken from a section heading is checked
  // here.
  EXPECT_EQ(classify("Disassembly of section .text.startup:").name, ".text.startup");
  // --no-show-raw-insn: the instruction alone, and no continued bytes.
  EXPECT_EQ(classify("   4:\tsub    $0x1a0,%rsp", false).kind, Tlisting_kind::instruction);
  // With raw bytes expected, "sub ..." stands where the bytes would be and no second tab follows,
  // so the same line counts as continued bytes.
  EXPECT_EQ(classify("   4:\tsub    $0x1a0,%rsp").kind, Tlisting_kind::other);
}

}  // namespace
