// DIE walk: the debug information entries of one unit, one after another in the order of their
// bytes, as bfd reads them: no recursion, each entry read once, within bounds of depth and count.
#pragma once

#include <elfutils/libdw.h>

#include <cstdint>
#include <functional>

// How deep the lists of a unit may nest, and how many entries it may hold, before a walk gives
// up. Compilers nest a few dozen levels at most.
struct Twalk_bounds {
  uint32_t most_depth = 4096;
  uint64_t most_entries = uint64_t{1} << 32;
};

enum class Twalk_end {
  complete,   // every list of the unit closed by its null entry
  malformed,  // libdw could not read an entry, a list ran past the unit's end, or a sibling link
              // would have to be trusted to go on
  too_deep,
  too_long,
};

// Calls visit for every entry below the unit entry `unit`, whose unit ends at section offset
// `unit_end`, in the order of their offsets. Children are read where they stand, never reached
// through DW_AT_sibling, so that no entry is read twice and a link that points elsewhere than
// the entry's end changes nothing, as in bfd.
Twalk_end walk_unit(Dwarf* dwarf, Dwarf_Die& unit, uint64_t unit_end, const Twalk_bounds& bounds,
                    const std::function<void(Dwarf_Die&)>& visit);
// The same walk, visit also told each entry's depth: 1 for the unit entry's children.
Twalk_end walk_unit_depths(Dwarf* dwarf, Dwarf_Die& unit, uint64_t unit_end,
                           const Twalk_bounds& bounds,
                           const std::function<void(Dwarf_Die&, uint32_t)>& visit);
