// Cuts: the places where a part may start, the objdump command that shows a part, and what a
// part needs before crowded code.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shard/code_model.h"
#include "shard/hazards.h"
#include "shard/position.h"

// A place where a shard's own part may begin, and where its objdump starts to get there.
struct Tcandidate {
  Tposition keep;
  Tposition warm;             // the block before, the section before, or keep itself
  bool at_section = false;    // keep starts a section: the cutter looks for its title
  bool warm_section = false;  // the warm-up is the whole section before
  uint64_t prefix_stop = 0;   // not 0: the warm-up is the first section up to here
  bool allowed = false;
  double warm_work = 0;  // of objdump's lookups, to get from its start to keep
};

// Every place a part may start, in order, each with its warm-up, whether the hazards allow it
// and the work its warm-up takes; a relocatable object's parts may also warm up on a prefix.
std::vector<Tcandidate> candidates_of(const Tcode& code, const Thazards& hazards, bool relocatable);

// One objdump command: it starts at warm, keeps from keep, ends where the next part keeps.
struct Tpiece {
  Tposition warm, keep, end;
  uint64_t prefix_stop = 0;  // the warm-up is the first section up to here
};

// The code ranks an objdump of the part names with -j, and its address range; a prefix takes
// rank 0 before the others.
struct Tcommand {
  uint32_t first_rank, last_rank;
  std::optional<uint64_t> start, stop;
  bool prefix = false;
};

// The command that shows piece p.
Tcommand command_for(const Tcode& code, const Tpiece& p);

// objdump shows of each section what lies in [start, stop): true when that is exactly the
// part's code, its warm-up included, in every section it names: a start inside the first
// section must lie at or below every later one, a stop inside the last at or above the end of
// every earlier one (in a relocatable object, whose sections all start at 0, a range therefore
// stays in one section, and a stop must pass the sections before it).
bool representable(const Tcode& code, const Tpiece& p);

// What a part needs to read every unit before crowded code: nothing, or an instruction that
// objdump must list for it.
struct Tfull_read {
  std::optional<Tposition> must_list;
};

// A part that holds code where bfd's range table may miss depends on how many units bfd read:
// it must first make bfd read them all, as one run has by then. nullopt when it cannot.
std::optional<Tfull_read> full_read_before_crowding(const Thazards& h, const Tpiece& p);

// The part that keeps from candidate `from` (the code's start when none) up to end.
Tpiece part_between(const Tcode& code, const std::vector<Tcandidate>& all,
                    std::optional<size_t> from, Tposition end);

// A part's warm-up must lie in the kept text of the part before, where the seam check finds
// the same code to compare it with.
bool warms_from_before(const Tcode& code, const std::vector<Tcandidate>& all,
                       std::optional<size_t> before, size_t cut);
