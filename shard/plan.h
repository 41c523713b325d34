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

// What every objdump of a plan lists: -drl, whose line lookups carry bfd's state from one
// instruction to the next, or -dr alone, which carries none (srcmix then adds the lines).
enum class Tlisting { with_lines, without_lines };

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
// Without lines, a part's work is its bytes and no part takes the first section as its warm-up.
std::vector<Tshard> plan_shards(const Telf& elf, const Thazards& hazards, unsigned parts,
                                uint64_t smallest_shard, Tlisting listing = Tlisting::with_lines);

// The words after "objdump" for a shard of input, the display options right after -drl (or
// -dr).
std::vector<std::string> objdump_words(const Tshard& s, const std::string& input,
                                       const std::vector<std::string>& options = {},
                                       Tlisting listing = Tlisting::with_lines);
