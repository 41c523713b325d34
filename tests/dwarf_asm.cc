// Objects with hand-made DWARF: version 4 units, so that every form is a fixed size.
#include "tests/dwarf_asm.h"

#include "tests/test_util.h"

namespace {

// The labels .Ltext and .Ltext_end bracket the functions; info() and lines() take their addresses
// from them.
std::string code(const Tdwarf_asm& u) {
  std::string text = "\t.text\n.Ltext:\n";
  for (size_t i = 0; i < u.functions; ++i) {
    const std::string f = "f" + std::to_string(i);
    // One-byte nops and a one-byte ret fill the size: 64 gives 63 nops and the ret. A size of 0
    // would wrap around.
    text += "\t.globl " + f + "\n\t.type " + f + ",@function\n" + f + ":\n\t.fill " +
            std::to_string(u.function_bytes - 1) + ",1,0x90\n\tret\n\t.size " + f + ",.-" + f +
            "\n";
  }
  return text + ".Ltext_end:\n";
}

// 1: the unit (name, low_pc, high_pc, stmt_list); 2: a lexical block, which may hold others.
const char* const abbreviations =
    "\t.section .debug_abbrev,\"\",@progbits\n.Labbrev:\n"
    "\t.uleb128 1\n\t.uleb128 0x11\n\t.byte 1\n"
    "\t.uleb128 0x03\n\t.uleb128 0x08\n\t.uleb128 0x11\n\t.uleb128 0x01\n"
    "\t.uleb128 0x12\n\t.uleb128 0x07\n\t.uleb128 0x10\n\t.uleb128 0x17\n\t.byte 0,0\n"
    "\t.uleb128 2\n\t.uleb128 0x0b\n\t.byte 1\n\t.byte 0,0\n"
    "\t.byte 0\n";

std::string info(const Tdwarf_asm& u) {
  // The assembler works out the unit's length from the labels, so it stays right for any depth.
  // The high_pc is an 8-byte constant, hence a length and not an address.
  std::string text =
      "\t.section .debug_info,\"\",@progbits\n"
      "\t.long .Linfo_end-.Linfo_start\n.Linfo_start:\n\t.value 4\n\t.long .Labbrev\n\t.byte 8\n"
      "\t.uleb128 1\n\t.string \"deep.c\"\n\t.quad .Ltext\n\t.quad .Ltext_end-.Ltext\n"
      "\t.long .Lline\n";
  // Abbreviation 2 has no attributes, so a block is its code alone: depth 3 gives the bytes 2 2 2
  // 0 0 0.
  if (u.depth > 0) {
    // Each block's list holds the next block; the innermost's is empty.
    text += "\t.fill " + std::to_string(u.depth) + ",1,2\n\t.fill " + std::to_string(u.depth) +
            ",1,0\n";
  }
  // Closes the unit's own list; without it the entries run up to the unit's end.
  if (!u.open_list) text += "\t.byte 0\n";
  return text + ".Linfo_end:\n";
}

std::string lines(const Tdwarf_asm& u) {
  std::string text =
      "\t.section .debug_line,\"\",@progbits\n.Lline:\n"
      "\t.long .Lline_end-.Lline_start\n.Lline_start:\n\t.value 4\n"
      "\t.long .Lheader_end-.Lheader_start\n.Lheader_start:\n"
      "\t.byte 1,1,1,-5,14,13\n\t.byte 0,1,1,1,1,0,0,0,1,0,0,1\n"
      "\t.byte 0\n\t.string \"deep.c\"\n\t.uleb128 0,0,0\n\t.byte 0\n.Lheader_end:\n"
      "\t.byte 0\n\t.uleb128 9\n\t.byte 2\n\t.quad .Ltext\n";
  // A copy adds a row and moves neither address nor line.
  if (u.rows > 0) text += "\t.fill " + std::to_string(u.rows) + ",1,1\n";  // DW_LNS_copy
  // Advances one byte before the end of the sequence, which thus covers just the first byte of
  // .text.
  return text + "\t.byte 2\n\t.uleb128 1\n\t.byte 0\n\t.uleb128 1\n\t.byte 1\n.Lline_end:\n";
}

}  // namespace

std::string dwarf_asm(const Tdwarf_asm& unit) {
  return code(unit) + abbreviations + info(unit) + lines(unit);
}

// The source stays in dir as name.s.
bool assemble_dwarf(const Tdwarf_asm& unit, const std::string& dir, const std::string& name) {
  if (!on_path("as")) return false;
  write_file(dir + "/" + name + ".s", dwarf_asm(unit));
  return run_program({"as", name + ".s", "-o", name}, dir, {}).status == 0;
}
