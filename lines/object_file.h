// Object file: one ELF object's sections, symbols and DWARF, its addresses laid out as bfd lays
// out a relocatable object's sections, so that DWARF addresses are the ones objdump looks up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lines/byte_reader.h"

struct Dwfl;
struct Dwarf;
struct Elf;

// A section header as objdump sees the section.
struct Tobject_section {
  uint32_t index = 0;
  std::string name;
  uint64_t addr = 0;  // sh_addr, the address the listing prints from
  uint64_t size = 0;
  uint64_t vma = 0;  // bfd's address: sh_addr, or a relocatable object's placement
  bool alloc = false;
  bool file_bytes = true;  // not SHT_NOBITS: its size is bytes of the file
  bool code = false;       // SHF_EXECINSTR
};

// A symbol of .symtab as bfd reads it.
struct Tobject_symbol {
  const char* name = "";
  uint64_t value = 0;  // from its section's start
  uint32_t section = 0;
  uint64_t function_size = 0;  // bfd's maybe_function_sym: 0 where it may not be a function
  bool file = false;           // STT_FILE
  bool local = false;
};

// Makes libdw's running out of memory in dwarf's calls, which by default ends the process with
// libdw's own message, throw std::bad_alloc instead; a handle that threw is fit only to be ended.
// Returns dwarf.
Dwarf* throwing_on_oom(Dwarf* dwarf);

class Tobject_file {
 public:
  // The object in the file at path, or nullptr with why set: not an ELF object of a machine
  // the engine knows, no DWARF of its own, or DWARF elsewhere or in a layout bfd reads otherwise.
  // Up to `threads` relocate its DWARF.
  static std::unique_ptr<Tobject_file> open(const std::string& path, unsigned threads,
                                            std::string& why);
  ~Tobject_file();
  Tobject_file(const Tobject_file&) = delete;
  Tobject_file& operator=(const Tobject_file&) = delete;

  Dwarf* dwarf() const { return dwarf_; }
  bool aarch64() const { return aarch64_; }
  bool relocatable() const { return relocatable_; }
  // Whether every allocated section's alignment is a power of two of at most 64 KiB: then any
  // layout that starts at a multiple of 64 KiB and places the sections in turn at their
  // alignment places them as bfd does, shifted as one.
  bool aligned_alike() const { return aligned_alike_; }
  // The offsets in the named section of its 64-bit address relocations against symbols of
  // allocated sections, in order: the addresses that move with their sections.
  std::vector<uint64_t> section_addresses(const char* name) const;
  // A debug section's bytes, relocated and uncompressed; empty when absent.
  Tsection_bytes section(const char* name) const;
  // Every section header, by index.
  const std::vector<Tobject_section>& sections() const { return sections_; }
  // The symbols of .symtab in their order, the null symbol left out.
  const std::vector<Tobject_symbol>& symbols() const { return symbols_; }

 private:
  Tobject_file() = default;
  bool read_headers(std::string& why);
  bool read_symbols();
  bool open_dwarf(const std::string& path, unsigned threads, std::string& why);
  bool open_relocated(unsigned threads);

  int fd_ = -1;
  Elf* elf_ = nullptr;  // the file as it is, for headers and symbols
  Dwfl* dwfl_ = nullptr;
  Elf* relocated_ = nullptr;  // the DWARF's own copy where the engine relocated it, not libdwfl
  Dwarf* dwarf_ = nullptr;
  bool aarch64_ = false;
  bool relocatable_ = false;
  bool aligned_alike_ = true;
  std::vector<Tobject_section> sections_;
  std::vector<Tobject_symbol> symbols_;
};
