// Memory: how much srcmix and its objdumps may still take, from the system and its cgroups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a memory cgroup allows: its limit and what its processes use now.
struct Tcgroup_memory {
  uint64_t limit = 0;
  uint64_t usage = 0;
};

// The figures a bound is made of.
struct Tmemory_figures {
  std::optional<uint64_t> mem_available;  // /proc/meminfo's MemAvailable, or free memory
  std::vector<Tcgroup_memory> cgroups;    // srcmix's own cgroup and those above it, with limits
};

// The least of MemAvailable and what each cgroup's limit leaves; nullopt when nothing is known,
// never when something is known to be exhausted.
std::optional<uint64_t> memory_bound(const Tmemory_figures& figures);

// MemAvailable from the text of /proc/meminfo, in bytes.
std::optional<uint64_t> mem_available_of(std::string_view meminfo);

// A directory of a memory cgroup's files, and whether it is of cgroup v2 (memory.max and
// memory.current) or v1 (memory.limit_in_bytes and memory.usage_in_bytes).
struct Tcgroup_dir {
  std::string path;
  bool v2 = false;
  bool operator==(const Tcgroup_dir&) const = default;
};

// The directories of the process's memory cgroup and of those above it up to the mount, from
// the texts of /proc/self/cgroup and /proc/self/mountinfo: v2 first, then v1's memory
// controller.
std::vector<Tcgroup_dir> memory_cgroup_dirs(std::string_view cgroup, std::string_view mountinfo);

// This process's figures, read now.
Tmemory_figures memory_figures();

// The memory srcmix may take now: memory_bound(memory_figures()).
std::optional<uint64_t> available_memory();
