// CPUs: the quotas of cgroup v2 and v1 read from their files, and the CPUs they leave.
#include "io/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "io/cgroups.h"

namespace {

// Checks the CPU count at three levels: parsing the text of cgroup files into a quota, reducing a
// list of quotas and an affinity count to a number of CPUs, and the count the running process
// would use. The first two work on literal values and do not depend on the machine; the last
// narrows the affinity for a moment and puts it back.
TEST(CpuQuota, ReadFromCgroupFiles) {
  const struct {
    const char* text;
    std::optional<Tcpu_quota> quota;
  } v2[] = {
      {"200000 100000\n", Tcpu_quota{200000, 100000}},
      {"150000 100000", Tcpu_quota{150000, 100000}},
      {"max 100000\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"200000 0\n", std::nullopt},
      {"200000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : v2) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quota_of_cpu_max(c.text), c.quota);
  }
  EXPECT_EQ(quota_of_cfs("400000\n", "100000\n"), (Tcpu_quota{400000, 100000}));
  // In v1 a quota of -1 means no limit, as "max" does in v2.
  EXPECT_EQ(quota_of_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(quota_of_cfs("", ""), std::nullopt);  // no such files
}

// Each quota is time over period, rounded up, and the smallest wins: 800000/100000 and
// 300000/100000 give 8 and 3, so 3.
TEST(CpuQuota, TheTightestRoundedUpWithinTheAffinity) {
  const struct {
    const char* name;
    std::vector<Tcpu_quota> quotas;
    unsigned cpus, within;
  } cases[] = {
      {"none", {}, 15, 15},
      {"two CPUs of time", {{200000, 100000}}, 15, 2},
      {"one and a half", {{150000, 100000}}, 15, 2},
      {"a tenth", {{10000, 100000}}, 15, 1},
      {"more than the affinity", {{3200000, 100000}}, 4, 4},
      {"the cgroup above is tighter", {{800000, 100000}, {300000, 100000}}, 15, 3},
      {"a period of its own", {{50000, 10000}}, 15, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpus_within(c.quotas, c.cpus), c.within);
  }
}

// The bound a caller gives holds, and no count goes beyond the CPUs the process may run on.
TEST(CpuQuota, TheCountToUseIsWithinItsBoundAndTheAffinity) {
  EXPECT_EQ(cpus_to_use(1), 1u);
  // A bound of 0 still gives one CPU.
  EXPECT_EQ(cpus_to_use(0), 1u);
  EXPECT_GE(cpus_to_use(1000), 1u);
  EXPECT_LE(cpus_to_use(1000), affinity_cpus());
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The calls above ran under the full mask, so a 1 here needs the affinity read afresh. It is
  // compared only after the mask is restored.
  const unsigned pinned = cpus_to_use(1000);
  sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
