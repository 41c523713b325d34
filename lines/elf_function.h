// ELF function fallback: the symbol bfd names for an address that its DWARF names no function
// for, with bfd's one-entry cache, which lets a symbol whose size spans later ones answer for them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lines/object_file.h"

// What bfd's _bfd_elf_find_function answers.
struct Telf_function {
  const Tobject_symbol* symbol = nullptr;  // nullptr: none
  const char* file = nullptr;              // the STT_FILE symbol before it, where bfd takes one
};

class Telf_function_finder {
 public:
  explicit Telf_function_finder(const std::vector<Tobject_symbol>& symbols);
  // The function symbol for offset in section: the last one at or before it, of two at one
  // address the larger, of two of one size the first; the cached answer while offset stays
  // inside the symbol found last.
  Telf_function find(uint32_t section, uint64_t offset);

 private:
  struct Tcandidate {
    uint64_t value;
    Telf_function answer;
  };
  Telf_function search(uint32_t section, uint64_t offset) const;

  // Per section, bfd's winner at each symbol address, by address.
  std::unordered_map<uint32_t, std::vector<Tcandidate>> by_section_;
  bool cached_ = false;
  uint32_t section_ = 0;
  Telf_function answer_;
};
