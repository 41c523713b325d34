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

// This process's figures, read now.
Tmemory_figures memory_figures();

// The memory srcmix may take now: memory_bound(memory_figures()).
std::optional<uint64_t> available_memory();

// What an object's DWARF holds for the line engine, as its section headers give it.
struct Tdebug_sizes {
  uint64_t debug = 0;  // all .debug_* sections, uncompressed
  uint64_t line = 0;   // .debug_line, uncompressed, of them
};

// The most the line engine is expected to hold at once for DWARF of these sizes, the line
// check's table with it: the relocated sections and what is read from them, and the line
// programs' rows, decoded and in libdw's table (docs/design.md has the measurements).
// Saturates rather than wraps.
uint64_t engine_peak(const Tdebug_sizes& sizes);

// Whether an engine of this peak fits into half of the memory available (unknown: it fits), the
// half that objdumps are given too.
bool engine_fits(uint64_t peak, std::optional<uint64_t> available);

// The memory to plan the objdumps with beside an engine of this peak: jobs_that_fit gives them
// half of it, and the engine's peak comes out of that half. Unknown stays unknown.
std::optional<uint64_t> memory_beside_engine(std::optional<uint64_t> available, uint64_t peak);
