// Memory: the bound from MemAvailable and cgroup limits, and where the limits are found.
#include "run/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc/jobs.h"

namespace {

// Checks the memory arithmetic on made-up figures, so the results do not depend on the machine.
// The first tests cover the bound from MemAvailable and cgroups, and the parsing of meminfo text.
// The later ones take the engine's estimated peak and follow it through engine_fits and
// memory_beside_engine into jobs_that_fit, where the engine's share lowers the number of objdumps.
constexpr uint64_t mib = uint64_t{1} << 20;
constexpr uint64_t gib = uint64_t{1} << 30;
constexpr uint64_t v1_unlimited = 9223372036854771712u;  // what v1 shows without a limit

TEST(MemoryBound, TheLeastOfWhatIsKnown) {
  const struct {
    const char* name;
    Tmemory_figures figures;
    // Nullopt means that nothing is known, 0 that memory is known to be used up. The two must stay
    // apart, because an unknown bound lets the engine run and a bound of 0 does not.
    std::optional<uint64_t> bound;
  } cases[] = {
      {"nothing known", {std::nullopt, {}}, std::nullopt},
      {"MemAvailable alone", {8 * gib, {}}, 8 * gib},
      {"no memory available", {0, {}}, 0},
      {"a cgroup leaves less", {8 * gib, {{4 * gib, gib}}}, 3 * gib},
      {"a cgroup leaves more", {2 * gib, {{16 * gib, gib}}}, 2 * gib},
      {"a cgroup used up", {8 * gib, {{4 * gib, 4 * gib}}}, 0},
      {"a cgroup over its limit", {8 * gib, {{4 * gib, 5 * gib}}}, 0},
      {"a cgroup without MemAvailable", {std::nullopt, {{2 * gib, gib / 2}}}, 3 * gib / 2},
      {"v1 without a limit", {8 * gib, {{v1_unlimited, 200 << 20}}}, 8 * gib},
      {"the cgroup above is tighter", {8 * gib, {{6 * gib, gib}, {4 * gib, 3 * gib}}}, gib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_bound(c.figures), c.bound);
  }
}

TEST(MemAvailable, ReadFromMeminfoInKib) {
  const struct {
    const char* text;
    // Nullopt where the line is missing, has no number or lacks the " kB" ending; "0 kB" is a
    // known figure.
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:   23639312 kB\n",
       uint64_t{23639312} << 10},
      {"MemAvailable:       0 kB\n", 0},
      {"MemAvailable:       1 kB\n", 1024},
      {"MemTotal:       24000000 kB\n", std::nullopt},
      {"MemAvailable:   lots kB\n", std::nullopt},
      {"MemAvailable:   12\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mem_available_of(c.text), c.bytes);
  }
}

TEST(EngineMemory, GrowsWithTheSectionsAndMostWithTheLinePrograms) {
  EXPECT_EQ(engine_peak({0, 0}), 4 * mib);
  EXPECT_EQ(engine_peak({mib, 0}), 5 * mib);
  // 4 MiB of base, 1 for the debug bytes and 84 for the line bytes, which count in both sizes.
  EXPECT_EQ(engine_peak({mib, mib}), 89 * mib);
  EXPECT_EQ(engine_peak({UINT64_MAX, 0}), UINT64_MAX);
  // A third of the range times 84 would wrap to a smaller number, and a huge object would seem to
  // fit.
  EXPECT_EQ(engine_peak({0, UINT64_MAX / 3}), UINT64_MAX);
}

// An ld -r object of 100 MiB whose DWARF the engine holds in 388 MiB, under cgroup limits that
// leave this much: the engine and the objdumps share one half of it.
TEST(EngineMemory, TheEngineComesOutOfTheObjdumpsHalf) {
  // 4 + 48 + 4 * 84 = 388 MiB.
  const uint64_t peak = engine_peak({48 * mib, 4 * mib});
  ASSERT_EQ(peak, 388 * mib);
  const uint64_t object = 100 * mib;
  const struct {
    const char* name;
    Tmemory_figures figures;
    bool fits;
    // With 4 GiB left, the objdumps' half is 2048 MiB without the engine and (4096 - 776) / 2 =
    // 1660 MiB beside it, hence six and five. One objdump is expected even when nothing is left
    // for it.
    unsigned with_engine, without;  // objdumps at once
  } cases[] = {
      {"nothing known", {std::nullopt, {}}, true, most_jobs, most_jobs},
      {"room for six, five beside the engine", {8 * gib, {{5 * gib, gib}}}, true, 5, 6},
      {"the engine and one objdump", {8 * gib, {{2 * gib, gib}}}, true, 1, 1},
      {"just the engine", {776 * mib, {}}, true, 1, 1},
      {"not the engine", {775 * mib, {}}, false, 1, 1},
      {"nothing left", {8 * gib, {{gib, gib}}}, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<uint64_t> available = memory_bound(c.figures);
    // The limit is inclusive: half of 776 MiB is exactly the peak, half of 775 MiB is just under
    // it.
    EXPECT_EQ(engine_fits(peak, available), c.fits);
    EXPECT_EQ(jobs_that_fit(object, available), c.without);
    // An engine that does not fit has no plan beside it, so with_engine is not compared for those
    // rows.
    if (c.fits) {
      EXPECT_EQ(jobs_that_fit(object, memory_beside_engine(available, peak)), c.with_engine);
    }
  }
  EXPECT_EQ(memory_beside_engine(std::nullopt, peak), std::nullopt);
  // The peak is taken off twice because the objdumps get half of the result: 1024 - 776 = 248 MiB,
  // of which half is 512 - 388 = 124.
  EXPECT_EQ(memory_beside_engine(gib, peak), gib - 2 * peak);
  // Doubling this peak saturates, and the result stops at 0 instead of wrapping to a huge amount.
  EXPECT_EQ(memory_beside_engine(gib, UINT64_MAX), 0u);
}

}  // namespace
