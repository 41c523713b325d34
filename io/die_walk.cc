// DIE walk: libdw's steps to a first child and to a next sibling, taken only where libdw reads
// no more than the entry itself; a list's end is passed over byte by byte, as null entries are.
#include "io/die_walk.h"

#include <dwarf.h>

namespace {

// What follows an entry: another, the null entry that ends its list, or the unit's end.
enum class Tstep { entry, list_end, unit_end, failed };

// The step past die, which has no children to read (none, or an empty list): libdw passes over
// its attributes. It would follow a DW_AT_sibling instead, so such an entry is not passed over.
// At a list's end libdw leaves `next` at the null entry; where the unit's bytes run out first,
// it leaves `next` where it was.
Tstep step_over(Dwarf_Die& die, Dwarf_Die& next) {
  if (dwarf_hasattr(&die, DW_AT_sibling) != 0) return Tstep::failed;
  next = die;
  const int found = dwarf_siblingof(&die, &next);
  if (found < 0) return Tstep::failed;
  if (found == 0) return Tstep::entry;
  if (next.addr == nullptr) return Tstep::failed;
  return next.addr == die.addr ? Tstep::unit_end : Tstep::list_end;
}

}  // namespace

Twalk_end walk_unit(Dwarf* dwarf, Dwarf_Die& unit, uint64_t unit_end, const Twalk_bounds& bounds,
                    const std::function<void(Dwarf_Die&)>& visit) {
  return walk_unit_depths(dwarf, unit, unit_end, bounds,
                          [&visit](Dwarf_Die& die, uint32_t) { visit(die); });
}

Twalk_end walk_unit_depths(Dwarf* dwarf, Dwarf_Die& unit, uint64_t unit_end,
                           const Twalk_bounds& bounds,
                           const std::function<void(Dwarf_Die&, uint32_t)>& visit) {
  Dwarf_Die die;
  const int first = dwarf_child(&unit, &die);
  if (first < 0) return Twalk_end::malformed;
  if (first > 0) {
    // An empty list, or none: then no entry may follow, which bfd would read as children.
    if (dwarf_haschildren(&unit) > 0) return Twalk_end::complete;
    Dwarf_Die next;
    const Tstep after = step_over(unit, next);
    return after == Tstep::list_end || after == Tstep::unit_end ? Twalk_end::complete
                                                                : Twalk_end::malformed;
  }
  uint32_t depth = 1;
  uint64_t entries = 0;
  for (;;) {
    if (++entries > bounds.most_entries) return Twalk_end::too_long;
    const int has_children = dwarf_haschildren(&die);
    if (has_children < 0) return Twalk_end::malformed;
    visit(die, depth);
    const Dwarf_Off at = dwarf_dieoffset(&die);
    Dwarf_Die next;
    if (has_children > 0) {
      const int child = dwarf_child(&die, &next);
      if (child < 0) return Twalk_end::malformed;
      if (child == 0) {
        if (++depth > bounds.most_depth) return Twalk_end::too_deep;
        die = next;
        continue;
      }
    }
    const Tstep step = step_over(die, next);
    if (step == Tstep::failed || step == Tstep::unit_end) return Twalk_end::malformed;
    if (step == Tstep::entry) {
      if (dwarf_dieoffset(&next) <= at) return Twalk_end::malformed;
      die = next;
      continue;
    }
    // Null entries, each closing a list, up to the next entry.
    const auto* byte = static_cast<const unsigned char*>(next.addr);
    Dwarf_Off offset = dwarf_dieoffset(&next);
    do {
      if (--depth == 0) return Twalk_end::complete;
      ++byte;
      if (++offset >= unit_end) return Twalk_end::malformed;
    } while (*byte == 0);
    if (dwarf_offdie(dwarf, offset, &die) == nullptr) return Twalk_end::malformed;
  }
}
