// The DIE walk on units assembled here: each entry once, in order, and its bounds kept.
#include "io/die_walk.h"

#include <gtest/gtest.h>

#include <memory>

#include "io/object_dwarf.h"
#include "tests/dwarf_asm.h"
#include "tests/test_util.h"

namespace {

// Assembles small DWARF units, walks each with walk_unit and compares how the walk ended, how many
// entries it visited and whether their offsets rose. The helper builds the object in a temporary
// directory, opens it and gathers the outcome through the visit callback; a table of units and
// bounds then runs through it.
struct Twalked {
  Twalk_end end = Twalk_end::malformed;
  uint64_t entries = 0;
  bool in_order = true;
};

// Walks the one unit of an object assembled from `unit`; nullopt when it cannot be made here.
std::optional<Twalked> walk(const Tdwarf_asm& unit, const Twalk_bounds& bounds) {
  const Tdir dir;
  if (!assemble_dwarf(unit, dir.path, "x.o")) return std::nullopt;
  const std::unique_ptr<Tobject_dwarf> dwarf = Tobject_dwarf::open(dir.file("x.o"));
  EXPECT_TRUE(dwarf);
  if (!dwarf) return std::nullopt;
  Dwarf_Off next = 0;
  size_t header = 0;
  Dwarf_Die cu;
  // The unit starts at 0, so the header size is also the offset of the unit entry, and next
  // becomes the unit's end.
  EXPECT_EQ(dwarf_nextcu(dwarf->dwarf(), 0, &next, &header, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(dwarf_offdie(dwarf->dwarf(), header, &cu), nullptr);
  Twalked w;
  Dwarf_Off last = 0;
  w.end = walk_unit(dwarf->dwarf(), cu, next, bounds, [&](Dwarf_Die& die) {
    ++w.entries;
    // An equal offset also counts as out of order, so an entry visited twice is caught.
    if (dwarf_dieoffset(&die) <= last) w.in_order = false;
    last = dwarf_dieoffset(&die);
  });
  return w;
}

TEST(WalkUnit, ReadsEveryEntryOnceInOrderWithinItsBounds) {
  Twalk_bounds shallow;
  // The 100th block would lie at depth 100, so the walk stops after visiting 99.
  shallow.most_depth = 99;
  Twalk_bounds short_walk;
  // The count is checked before the visit: entry 51 ends the walk with 50 visited.
  short_walk.most_entries = 50;
  Tdwarf_asm open_list;
  open_list.depth = 3;
  open_list.open_list = true;
  const struct {
    const char* name;
    Tdwarf_asm unit;
    Twalk_bounds bounds;
    Twalk_end end;
    uint64_t entries;
  } cases[] = {
      {"no entries below the unit", Tdwarf_asm{}, {}, Twalk_end::complete, 0},
      {"100 nested blocks", Tdwarf_asm{.depth = 100}, {}, Twalk_end::complete, 100},
      {"nested deeper than the bound", Tdwarf_asm{.depth = 100}, shallow, Twalk_end::too_deep, 99},
      {"more entries than the bound", Tdwarf_asm{.depth = 100}, short_walk, Twalk_end::too_long,
       50},
      {"40,000 nested blocks, stopped at the default bound",
       Tdwarf_asm{.depth = 40000},
       {},
       Twalk_end::too_deep,
       4096},
      {"the unit's list not closed", open_list, {}, Twalk_end::malformed, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Twalked> w = walk(c.unit, c.bounds);
    // This ends the whole test as skipped, not just the one case.
    if (!w) GTEST_SKIP() << "no assembler";
    EXPECT_EQ(w->end, c.end);
    EXPECT_EQ(w->entries, c.entries);
    EXPECT_TRUE(w->in_order);
  }
}

}  // namespace
