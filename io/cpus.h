// CPUs: how many processors srcmix keeps busy at once: those it may run on, fewer where a
// cgroup's CPU quota gives it less time than that.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A cgroup's CPU bandwidth: quota microseconds of CPU time in each period.
struct Tcpu_quota {
  uint64_t quota = 0;
  uint64_t period = 0;
  bool operator==(const Tcpu_quota&) const = default;
};

// The quota of cgroup v2's cpu.max ("200000 100000"), or of v1's cpu.cfs_quota_us and
// cpu.cfs_period_us; nullopt where there is none ("max", -1) or the text is not one.
std::optional<Tcpu_quota> quota_of_cpu_max(std::string_view cpu_max);
std::optional<Tcpu_quota> quota_of_cfs(std::string_view quota_us, std::string_view period_us);

// The CPUs of the tightest quota, rounded up, at most cpus and at least 1.
unsigned cpus_within(const std::vector<Tcpu_quota>& quotas, unsigned cpus);

// The CPUs this process may run on, at least 1.
unsigned affinity_cpus();

// The CPUs this process may use now, at most `most`: those of its affinity, within the quotas
// of its cgroup and those above it.
unsigned cpus_to_use(unsigned most);
