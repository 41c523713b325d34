// Object facts: what an input's own bytes say about it, for the words srcmix gives on an
// object it cannot annotate.
#pragma once

#include <cstdint>

struct Tobject_facts {
  bool bitcode = false;     // LLVM bitcode, bare or in its wrapper: no machine code
  bool elf = false;         // one ELF object, not an archive
  uint16_t machine = 0;     // e_machine
  bool wide = false;        // ELFCLASS64
  bool big_endian = false;  // ELFDATA2MSB
  bool code = false;        // a section of instructions with bytes in the file
  bool gcc_lto = false;     // sections of GCC's LTO bytecode
  bool line_table = false;  // a .debug_line section, compressed or not
  bool symbols = false;     // a symbol table: not stripped
};

// Reads the facts of path's headers with libelf. Only a regular file is opened, without
// blocking; anything else, or a file that cannot be read, gives no facts.
Tobject_facts read_object_facts(const char* path);
// The same for the file open at fd, read from its start whatever its offset.
Tobject_facts read_object_facts(int fd);
