// Hazards: where objdump's function and place lines depend on what it looked up before, so
// that a part of the code started there could print what one run would not.
#pragma once

#include <cstdint>
#include <vector>

#include "shard/elf.h"
#include "shard/position.h"

class Tobject_dwarf;

// What a plan must respect. objdump's answers for an address come from bfd, whose state grows
// with every lookup: a function described without a linkage name (a C++ member of a class in an
// anonymous namespace) takes the name of the symbol met at its first lookup; a symbol whose size
// spans other symbols is cached and answers for them; and bfd's table of address ranges loses
// the last byte of a 256-byte bucket crowded with more than 16 ranges, once enough compile units
// are read. A part started elsewhere than one run begins without that state.
struct Thazards {
  // No part may start its first block (its warm-up) strictly after `from` and up to `to`: one
  // function's lookups, or one spanning symbol's cache, reach from before to after it.
  std::vector<Tstretch> no_start;
  // Code where bfd may miss a range depending on how many compile units it has read...
  std::vector<Tstretch> crowded;
  // ...which is the same in every run once a lookup has made it read them all: these block
  // starts are covered by no unit, or first by the last one; and these places, the padding
  // after a unit's code, are covered by none when objdump lists an instruction there.
  std::vector<Tposition> reads_all_units;
  std::vector<Tposition> reads_all_units_if_listed;
  // When false, nothing but one run is sure: a compile unit with line information but no
  // address ranges is searched by bfd in ways this model does not follow, and DWARF that libdw
  // cannot read, or that bfd reads otherwise (a unit whose lists are not closed, ranges past
  // their section, functions or line rows outside their unit's ranges), is not followed at all.
  bool modelled = true;
};

// The symbols that may name code whose range holds the start of another one of their section.
// bfd caches the symbol it last named a function by and answers from it for any address in its
// range, so within such a range the answer depends on what was looked up before.
std::vector<Telf_symbol> spanning_symbols(const Telf& elf);

// The hazards of an object. Without DWARF, only the symbols count.
Thazards find_hazards(const Telf& elf, const Tobject_dwarf* dwarf);

// True when no part may start its warm-up at p.
bool start_forbidden(const Thazards& h, Tposition p);
