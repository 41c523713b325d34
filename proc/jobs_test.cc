// Jobs: the objdumps that fit into the memory known to be there.
#include "proc/jobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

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
