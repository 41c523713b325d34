// Jobs: the setting read whole, and the objdumps that fit into the memory known to be there.
#include "run/jobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Checks how the setting's text and the available memory become a number of jobs. Both tests walk
// a table of cases, each under a trace that shows its input on failure. The first also compares
// the reported reason, the second the bounds at 1 and at most_jobs.
TEST(JobsSetting, OnlyDigitsAreANumber) {
  const struct {
    const char* value;
    std::optional<unsigned> jobs;
  } cases[] = {
      {"4", 4},
      {"1", 1},
      {"32", 32},
      {"33", 32},
      {"99999999999999999999999", 32},
      {"007", 7},
      {" -1", std::nullopt},
      {"-1", std::nullopt},
      {"4 ", std::nullopt},
      {" 4", std::nullopt},
      {"+4", std::nullopt},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"4x", std::nullopt},
      {"\t4", std::nullopt},
      {"4\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    std::string why;
    EXPECT_EQ(jobs_from_setting(c.value, why), c.jobs);
    // An accepted value, even one lowered to 32, must leave no message; a rejected one is quoted
    // unchanged, blanks included.
    EXPECT_EQ(why, c.jobs ? ""
                          : std::string("ignoring SRCMIX_JOBS='") + c.value +
                                "': not a whole number from 1 on");
  }
  // An unset variable also gives nullopt, but silently.
  std::string why;
  EXPECT_EQ(jobs_from_setting(nullptr, why), std::nullopt);
  EXPECT_EQ(why, "");
}

// With 8 * 35 = 280 MiB available, half is 140 MiB, which holds 4 runs of 35 MiB. With 1000 * 35
// MiB, 500 would fit and most_jobs caps them.
TEST(JobsThatFit, NoMemoryIsOneJobAndUnknownMemoryNoBound) {
  constexpr uint64_t mib = uint64_t{1} << 20;
  const struct {
    uint64_t object_size;
    std::optional<uint64_t> available;
    unsigned jobs;
  } cases[] = {
      {mib, std::nullopt, most_jobs},
      {mib, 0, 1},
      {mib, 1024, 1},
      {mib, 2 * 35 * mib, 1},  // each objdump of a 1 MiB object takes 35 MiB, half of memory
      {mib, 8 * 35 * mib, 4},  // is theirs
      {mib, 1000 * 35 * mib, most_jobs},
      {100 * mib, 8 * 35 * mib, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available ? std::to_string(*c.available) : "unknown");
    EXPECT_EQ(jobs_that_fit(c.object_size, c.available), c.jobs);
  }
}

}  // namespace
