// ELF reader: the section headers and function symbols of an object, bounds-checked, no libelf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One section header, as the disassembler names and places it.
struct Telf_section {
  std::string name;        // from the section name string table
  uint32_t index;          // section header index
  uint32_t type;           // sh_type
  uint64_t flags;          // sh_flags
  uint64_t address;        // sh_addr
  uint64_t size;           // sh_size
  uint64_t alignment = 0;  // sh_addralign
  bool operator==(const Telf_section&) const = default;
};

// A symbol defined in a section of the object: a function (STT_FUNC or STT_GNU_IFUNC), or one
// that may name code.
struct Telf_symbol {
  uint32_t section;  // section header index
  uint64_t address;  // as objdump prints it: sh_addr + st_value when relocatable, else st_value
  uint64_t size;     // st_size; the largest of the symbols that share this address
  bool operator==(const Telf_symbol&) const = default;
};

// What the object says about its sections and functions, enough to split it into ranges.
struct Telf {
  bool relocatable = false;            // ET_REL
  std::vector<Telf_section> sections;  // every section in header order, index 0 left out
  std::vector<Telf_symbol> functions;  // from SHT_SYMTAB only, sorted by (section, address),
                                       // one per (section, address)
  // Symbols that may name code (functions and untyped labels), sorted by (section, address),
  // one per place: the largest, as bfd prefers it.
  std::vector<Telf_symbol> code_names;
  size_t file_symbols = 0;  // STT_FILE symbols: one for each object an ld -r joined
  bool operator==(const Telf&) const = default;
};

// Reads only path's headers, section names and symbol table, with pread; nullopt for anything
// but a regular, well-formed ELF file. Opens without blocking, so a FIFO or device is refused
// at once.
std::optional<Telf> read_elf(const char* path);
// The same for the file open at fd, read by offset: its own offset is left as it is.
std::optional<Telf> read_elf(int fd);

// Parses an ELF file held in memory; nullopt unless it is well-formed: ELF32 or ELF64 of either
// byte order, every header, table, name and section range inside the file, at most one
// symbol table, every code section's addresses below 2^64. Extended section numbering (counts in
// section 0) is followed, but functions whose section index would need SHT_SYMTAB_SHNDX are left
// out.
std::optional<Telf> read_elf_bytes(std::string_view bytes);

// The names of the symbols in the code sections of the file open at fd that may name code
// (functions and untyped labels), each once; nullopt for anything but a regular, well-formed ELF
// file. Read by offset: the descriptor's own offset is left as it is.
std::optional<std::vector<std::string>> read_code_symbol_names(int fd);

// True for a section holding instructions in the file: executable, not NOBITS, not empty.
bool is_code(const Telf_section& s);
