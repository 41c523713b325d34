// Shard plan: objdump's work on one object cut into parts of similar work, one command each,
// cut only where a part prints what one run would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shard/elf.h"
#include "shard/hazards.h"
#include "shard/seam.h"

// What every objdump of a plan looks up: -drl's lines, whose lookups carry bfd's state from one
// instruction to the next, or none for -dr alone (srcmix's line engine then adds the lines).
enum class Tline_lookups { objdump, none };

// One objdump command of a plan: code sections, maybe cut by an address range, and where its
// own part of the listing begins. The range starts one block early (its warm-up) or the
// command takes the section before as its warm-up.
struct Tshard {
  std::vector<std::string> sections;  // for -j, in file order
  std::optional<uint64_t> start;      // --start-address: the warm-up block
  std::optional<uint64_t> stop;       // --stop-address: where the next shard's part begins
  Tcut cut;
  uint64_t bytes = 0;  // code bytes of its own part
  double work = 0;     // objdump's modelled work on it, its warm-up included
};

// Cuts the object's code into about `parts` shards of similar work, in file order, at section
// starts and at function symbols, none of less than smallest_shard bytes where that can be
// helped. A cut never starts where the hazards forbid, every part that holds crowded code
// first makes bfd read every unit, and each command shows exactly its own code and warm-up
// (in a relocatable object, whose sections all start at 0, an address range cuts every
// section it names). Empty when one run is as good: one part, too little code, or code
// sections whose names -j cannot tell apart, or a slowest part of more than three quarters of the
// work.
// Without lookups, a part's work is its bytes and no part warms up on the first section.
std::vector<Tshard> plan_shards(const Telf& elf, const Thazards& hazards, unsigned parts,
                                uint64_t smallest_shard,
                                Tline_lookups lookups = Tline_lookups::objdump);

// The words after "objdump" for a shard of input, the display options right after -drl (-dr
// without lookups).
std::vector<std::string> objdump_words(const Tshard& s, const std::string& input,
                                       const std::vector<std::string>& options = {},
                                       Tline_lookups lookups = Tline_lookups::objdump);
