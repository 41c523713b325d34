// Nearest line: bfd 2.40's answer for an address of a code section (file, function, line,
// discriminator, inlined-by chain), its history kept: the units read so far, the trie they
// built, the names functions took at their first lookup, the ELF symbol cache.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lines/dwarf_units.h"
#include "lines/elf_function.h"
#include "lines/unit_trie.h"

class Tobject_file;

// What bfd_find_nearest_line_discriminator gives objdump.
struct Tplace {
  bool found = false;  // false: objdump prints nothing for the address
  const char* file = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  uint32_t discriminator = 0;
};

// One level of the inlined-by chain: where the call is, and the caller.
struct Tcall_site {
  const char* file = nullptr;
  uint32_t line = 0;
  const char* function = nullptr;
};

// What the inlined-by chain of a lookup follows from: its innermost inlined call (unit and
// function; -1: none) and the count of names functions had taken by then, the only thing
// in a chain that changes. Two lookups with one key have one chain.
struct Tchain_key {
  int32_t unit = -1;
  int32_t function = -1;
  uint64_t names_taken = 0;
  bool operator==(const Tchain_key&) const = default;
};

class Tnearest_line {
 public:
  Tnearest_line(const Tobject_file& object, std::vector<Tdwarf_unit> units);
  // The answer for offset in the section of this header index; the lookups must come in
  // objdump's order, since each may change the answers of later ones.
  Tplace find(uint32_t section, uint64_t offset);
  // The inlined-by chain of the last lookup, innermost call first.
  void call_sites(std::vector<Tcall_site>& sites) const;
  Tchain_key chain_key() const { return {chain_unit_, chain_function_, names_taken_}; }

 private:
  struct Tunit_state {
    bool decoded = false;
    bool error = false;
    uint64_t tried = 0;  // the lookup that tried this unit last
    const Tline_program* table = nullptr;
    Tline_hint row;  // where the unit's last lookups ended, to start the next from
    size_t piece = 0;
  };
  int32_t parse_next();
  bool decode(uint32_t unit);
  bool find_in_unit(uint32_t unit, uint64_t address, Tplace& place, int32_t& function);
  void name_function(uint32_t section, uint64_t offset, uint32_t unit, int32_t function,
                     Tplace& place);

  const Tobject_file& object_;
  std::vector<Tdwarf_unit> units_;
  std::vector<Tunit_state> state_;
  size_t parsed_ = 0;                          // units parsed so far, in order
  bool stopped_ = false;                       // a unit failed to parse: bfd reads no more
  const Tline_program* zero_table_ = nullptr;  // the table at line offset 0, once read
  Tunit_trie trie_;
  Telf_function_finder elf_;
  uint64_t lookups_ = 0;      // lookups so far, each a new mark of the units tried
  uint64_t names_taken_ = 0;  // functions that took an ELF symbol's name at a lookup
  int32_t chain_unit_ = -1;
  int32_t chain_function_ = -1;
};
