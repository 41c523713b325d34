// Parts: what objdump runs on for an input, in parts at once or in one run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/fd.h"
#include "io/object_dwarf.h"
#include "proc/pool.h"
#include "shard/archive.h"
#include "shard/plan.h"

// The parts of one input: code ranges of an ELF object, or groups of an archive's members
// after a part that gives the archive's first line; none for one run.
struct Tplan {
  std::vector<Tpart> parts;
  unsigned most_at_once = 1;             // objdumps at once: the jobs, as many as memory holds
  std::vector<Tarchive_member> members;  // an archive's, when its parts are groups of them
  Tfd archive;                           // open while the groups are copied out
  std::unique_ptr<Tobject_dwarf> dwarf;  // the object's DWARF, when the plan read it
};

// The plan for input with at most `jobs` objdumps at once: none for one job, an input that is
// neither an ELF object nor an archive of them, too little code, no memory for two objdumps,
// or commands too long to start. Every objdump that lists code gets the display options after
// -drl. before_long_plan is called when the plan is to read the object's DWARF, which takes long.
// Without lines every objdump lists -dr, and the plan reads no DWARF: parts may start at any
// function symbol, whatever bfd's lookups would have done.
Tplan plan_parts(const std::string& input, unsigned jobs,
                 const std::vector<std::string>& options = {},
                 const std::function<void()>& before_long_plan = {},
                 Tlisting listing = Tlisting::with_lines);
