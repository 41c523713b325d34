// Cgroups: the directories of the cgroups srcmix runs in, for the limits they set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A directory of a cgroup's files, and whether it is of cgroup v2 (memory.max, cpu.max) or of a
// v1 controller's hierarchy (memory.limit_in_bytes, cpu.cfs_quota_us).
struct Tcgroup_dir {
  std::string path;
  bool v2 = false;
  bool operator==(const Tcgroup_dir&) const = default;
};

// The directories of the process's cgroup and of those above it up to the mount, for one
// controller ("memory", "cpu"), from the texts of /proc/self/cgroup and /proc/self/mountinfo:
// v2 first, then the v1 hierarchy that holds the controller.
std::vector<Tcgroup_dir> cgroup_dirs(std::string_view cgroup, std::string_view mountinfo,
                                     std::string_view controller);

// The same for this process, read now.
std::vector<Tcgroup_dir> own_cgroup_dirs(std::string_view controller);
