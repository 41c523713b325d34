// Parts: what objdump runs on for an input, in parts at once or in one run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/fd.h"
#include "io/object_dwarf.h"
#include "proc/pool.h"
#include "shard/archive.h"
#include "shard/elf.h"
#include "shard/plan.h"

// What planning an input starts from, read quickly: its archive members, or its ELF headers and
// symbols when it has code enough for parts and memory for two objdumps of it.
struct Tinput_layout {
  int fd = -1;  // the input's descriptor, not owned: read through, and the groups copied from it
  unsigned jobs = 1;
  std::optional<std::vector<Tarchive_member>> members;
  std::optional<Telf> elf;
  unsigned most_at_once = 1;       // for an ELF object: the jobs, as many as memory holds
  std::optional<uint64_t> memory;  // what the objdumps may take; unknown: no bound
  // Its plan reads the object's DWARF of its own, which takes long.
  bool plan_reads_dwarf = false;
  // For an archive: whether its members name alike anywhere, where that was read already.
  std::optional<bool> members_alike;
};

// The layout of the input open at fd for a plan of at most `jobs` objdumps at once, as many as
// fit into memory (available_memory(), or less where the line engine takes its share) with
// these lookups; nothing to plan for one job or an input that is neither an ELF object nor an
// archive of them.
Tinput_layout read_layout(int fd, unsigned jobs, std::optional<uint64_t> memory,
                          Tline_lookups lookups);

// The parts of one input: code ranges of an ELF object, or groups of an archive's members
// after a part that gives the archive's first line; none for one run.
struct Tplan {
  std::vector<Tpart> parts;
  unsigned most_at_once = 1;             // objdumps at once: the jobs, as many as memory holds
  std::vector<Tarchive_member> members;  // an archive's, when its parts are groups of them
  Tfd archive;                           // open while the groups are copied out
};

// The plan for input from its layout, an ELF object's read with its DWARF (none: nullptr): none
// for too little code, no memory for two objdumps, or commands too long to start. Every objdump
// that lists code gets the display options after -drl. Without lookups every objdump lists -dr
// and the DWARF is not needed: parts may start at any function symbol.
Tplan plan_parts(Tinput_layout layout, const std::string& input,
                 const std::vector<std::string>& options, const Tobject_dwarf* dwarf,
                 Tline_lookups lookups = Tline_lookups::objdump);
