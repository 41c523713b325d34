// Notices: the words at the end of a run: what the listing showed from elsewhere or could not
// show, and one line for an object that srcmix cannot annotate, saying why and what to do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "annotate/tables.h"
#include "io/object_facts.h"

// What to tell after objdump failed on input: that it is LLVM bitcode, or an object of a machine
// that the objdump in use may not disassemble, with the cross objdump to set in OBJDUMP and
// whether that is on PATH. Empty when the facts explain nothing.
std::string advice_after_failure(const Tobject_facts& facts, const std::string& input,
                                 const std::string& objdump);

// What to tell after a run that showed no source: GCC's LTO bytecode without machine code, or
// no line information (a stripped file's debug file not found either: debug_found false).
// Empty when the facts explain nothing.
std::string advice_without_blocks(const Tobject_facts& facts, const std::string& input,
                                  bool debug_found);

// The objdump of Debian's cross binutils for an ELF machine ("aarch64-linux-gnu-objdump"), with
// its package and the machine's name; empty names for a machine of no such package.
struct Tcross_objdump {
  std::string machine;  // "AArch64"
  std::string program;  // "aarch64-linux-gnu-objdump"
  std::string package;  // "binutils-aarch64-linux-gnu"
};
Tcross_objdump cross_objdump_for(const Tobject_facts& facts);

// Whether the host's own objdump disassembles objects of this machine.
bool host_disassembles(uint16_t machine);

// The notices of a run whose listing is written, one line each: blocks shown from another file,
// sources not found with the setting that would find them, references past the ends of files;
// when the tables are verbose, a line for each case after each.
std::vector<std::string> notices_after_listing(Ttables& tables);

// What to tell after a run that showed no source, from input's facts, read through fd, its
// descriptor; its DWARF is looked for only where the file has no line table.
std::string advice_without_source(int fd, const std::string& input);
