// CPUs: the affinity's count within the CPU quotas of srcmix's cgroups.
#include "io/cpus.h"

#include <sched.h>

#include <algorithm>

#include "io/cgroups.h"
#include "io/system_text.h"

namespace {

std::optional<Tcpu_quota> quota_of(const Tcgroup_dir& dir) {
  if (dir.v2) return quota_of_cpu_max(read_text(dir.path + "/cpu.max"));
  return quota_of_cfs(read_text(dir.path + "/cpu.cfs_quota_us"),
                      read_text(dir.path + "/cpu.cfs_period_us"));
}

}  // namespace

std::optional<Tcpu_quota> quota_of_cpu_max(std::string_view cpu_max) {
  const std::vector<std::string_view> fields = split(cpu_max, ' ');  // "QUOTA PERIOD\n"
  return fields.size() == 2 ? quota_of_cfs(fields[0], fields[1]) : std::nullopt;
}

std::optional<Tcpu_quota> quota_of_cfs(std::string_view quota_us, std::string_view period_us) {
  const std::optional<uint64_t> quota = number_of(quota_us);  // "-1" or "max": none
  const std::optional<uint64_t> period = number_of(period_us);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return Tcpu_quota{*quota, *period};
}

unsigned cpus_within(const std::vector<Tcpu_quota>& quotas, unsigned cpus) {
  for (const Tcpu_quota& q : quotas) {
    // A quota of 1.5 CPUs keeps two busy in turn: rounded up, as two jobs then share the time.
    const uint64_t whole = q.quota / q.period + (q.quota % q.period != 0 ? 1 : 0);
    cpus = static_cast<unsigned>(std::min<uint64_t>(cpus, whole));
  }
  return std::max(cpus, 1u);
}

unsigned affinity_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&cpus), 1));
}

unsigned cpus_to_use(unsigned most) {
  std::vector<Tcpu_quota> quotas;
  for (const Tcgroup_dir& dir : own_cgroup_dirs("cpu")) {
    if (const std::optional<Tcpu_quota> q = quota_of(dir)) quotas.push_back(*q);
  }
  return cpus_within(quotas, std::clamp(affinity_cpus(), 1u, std::max(most, 1u)));
}
