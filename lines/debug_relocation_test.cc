// Debug relocation: when slices of relocation entries may be applied at once.
#include "lines/debug_relocation.h"

#include <gtest/gtest.h>

namespace {

TEST(DebugRelocation, SlicesAreAppliedAtOnceOnlyWhereTheyKeepApart) {
  // slices_apart compares these descriptors by address and never reads their contents, so zeroed
  // ones are enough to stand for distinct sections.
  Elf_Data rela_a{};
  Elf_Data rela_b{};
  Elf_Data info{};
  Elf_Data line{};
  // A slice of section a (or b) aimed at a target, ordered or not, writing [low, high) or
  // nothing.
  const auto slice = [](Elf_Data* rela, Elf_Data* target, bool ordered, uint64_t low,
                        uint64_t high) {
    // first and last stay 0, since slices_apart looks only at the written bytes, not at the entry
    // numbers.
    Trelocation_slice s{rela, target};
    s.valid = true;
    s.ordered = ordered;
    // An empty span such as 0, 0 counts as no write, so it leaves the end reached so far at 800
    // and a later slice starting at 400 is still caught.
    s.writes = high > low;
    s.low = low;
    s.high = high;
    return s;
  };
  const struct {
    const char* name;
    std::vector<Trelocation_slice> slices;
    // Ends are exclusive: after a slice ending at 800, a start of 800 passes and 796 fails.
    bool apart;
  } cases[] = {
      {"none", {}, true},
      {"one section, slice after slice",
       {slice(&rela_a, &info, true, 0, 800), slice(&rela_a, &info, true, 800, 1600)},
       true},
      {"two sections, each from its start",
       {slice(&rela_a, &info, true, 0, 800), slice(&rela_b, &line, true, 0, 400)},
       true},
      {"entries out of order in a slice", {slice(&rela_a, &info, false, 0, 800)}, false},
      {"a slice writing over the one before",
       {slice(&rela_a, &info, true, 0, 800), slice(&rela_a, &info, true, 796, 1600)},
       false},
      {"over an earlier slice, past one that writes nothing",
       {slice(&rela_a, &info, true, 0, 800), slice(&rela_a, &info, true, 0, 0),
        slice(&rela_a, &info, true, 400, 1600)},
       false},
      {"two relocation sections aimed at one section",
       {slice(&rela_a, &info, true, 0, 800), slice(&rela_b, &info, true, 800, 1600)},
       false},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace tells which one failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slices_apart(c.slices), c.apart);
  }
}

}  // namespace
