// Shard plan: objdump's work on one object cut into parts of similar size, one command each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shard/elf.h"
#include "shard/seam.h"

// One objdump command of a plan: whole code sections, or a range of one section that starts
// one block early (its warm-up), and where its own part of the listing begins.
struct Tshard {
  std::vector<std::string> sections;  // for -j, in file order
  std::optional<uint64_t> start;      // --start-address: the warm-up block
  std::optional<uint64_t> stop;       // --stop-address: where the next shard's part begins
  Tcut cut;
  uint64_t bytes = 0;  // code bytes of its own part
};

// Cuts the object's code into shards of similar work, in file order, at section starts and at
// function symbols inside sections: at most jobs of them of smallest_shard bytes or more, and
// the small sections between them on their own. The first keep_whole_until code sections stay
// in the first shard. Empty when one run is as good: less than two shards' worth of code, or
// code sections whose names -j cannot tell apart.
std::vector<Tshard> plan_shards(const Telf& elf, unsigned jobs, uint64_t smallest_shard,
                                size_t keep_whole_until = 0);

// How many code sections, from the first, must stay in the first shard. In an object that ld -r
// joined from several, a COMDAT section is described by the debug information of every object
// that had a copy of it, and what objdump prints for it depends on all it looked up before; the
// first shard starts where one run does.
size_t sections_kept_whole(const Telf& elf);

// The words after "objdump" for a shard of input, the display options right after -drl.
std::vector<std::string> objdump_words(const Tshard& s, const std::string& input,
                                       const std::vector<std::string>& options = {});
