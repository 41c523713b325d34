// Memory: MemAvailable and the limits of the cgroups srcmix runs in.
#include "run/memory.h"

#include <sys/sysinfo.h>

#include <algorithm>

#include "io/cgroups.h"
#include "io/system_text.h"

namespace {

std::optional<Tcgroup_memory> cgroup_memory(const Tcgroup_dir& dir) {
  const std::optional<uint64_t> limit =
      number_of(read_text(dir.path + (dir.v2 ? "/memory.max" : "/memory.limit_in_bytes")));
  const std::optional<uint64_t> usage =
      number_of(read_text(dir.path + (dir.v2 ? "/memory.current" : "/memory.usage_in_bytes")));
  if (!limit || !usage) return std::nullopt;  // "max", or no such file
  return Tcgroup_memory{*limit, *usage};
}

}  // namespace

std::optional<uint64_t> memory_bound(const Tmemory_figures& figures) {
  std::optional<uint64_t> bound = figures.mem_available;
  for (const Tcgroup_memory& c : figures.cgroups) {
    const uint64_t left = c.usage < c.limit ? c.limit - c.usage : 0;
    bound = bound ? std::min(*bound, left) : left;
  }
  return bound;
}

std::optional<uint64_t> mem_available_of(std::string_view meminfo) {
  for (std::string_view line : split(meminfo, '\n')) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    line.remove_prefix(13);
    if (line.size() < 3 || line.substr(line.size() - 3) != " kB") return std::nullopt;
    const std::optional<uint64_t> kib = number_of(line.substr(0, line.size() - 3));
    if (!kib || *kib > UINT64_MAX >> 10) return std::nullopt;
    return *kib << 10;
  }
  return std::nullopt;
}

Tmemory_figures memory_figures() {
  Tmemory_figures figures;
  figures.mem_available = mem_available_of(read_text("/proc/meminfo"));
  // Without /proc (a mount namespace), the kernel's free and buffer memory: less than
  // MemAvailable, never more, so the bound still holds.
  struct sysinfo info {};
  if (!figures.mem_available && ::sysinfo(&info) == 0) {
    figures.mem_available = (uint64_t{info.freeram} + info.bufferram) * info.mem_unit;
  }
  for (const Tcgroup_dir& dir : own_cgroup_dirs("memory")) {
    if (const std::optional<Tcgroup_memory> c = cgroup_memory(dir)) figures.cgroups.push_back(*c);
  }
  return figures;
}

std::optional<uint64_t> available_memory() { return memory_bound(memory_figures()); }

namespace {

// Measured on the bench objects and others (gcc and clang, -O0 and -O2, DWARF 4 and 5, ld -r
// joins, a linked program), the line check's table read with the engine's DWARF: this estimate
// was 1.23 (a C file at -O0, whose line programs are the densest) to 2.09 times (the linked
// test program) the engine's own peak.
constexpr uint64_t engine_base = uint64_t{4} << 20;
constexpr uint64_t engine_per_debug_byte = 1;
constexpr uint64_t engine_per_line_byte = 84;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_times(uint64_t a, uint64_t factor) {
  return a > UINT64_MAX / factor ? UINT64_MAX : a * factor;
}

}  // namespace

uint64_t engine_peak(const Tdebug_sizes& sizes) {
  return saturating_add(engine_base,
                        saturating_add(saturating_times(sizes.debug, engine_per_debug_byte),
                                       saturating_times(sizes.line, engine_per_line_byte)));
}

bool engine_fits(uint64_t peak, std::optional<uint64_t> available) {
  return !available || peak <= *available / 2;
}

std::optional<uint64_t> memory_beside_engine(std::optional<uint64_t> available, uint64_t peak) {
  if (!available) return std::nullopt;
  const uint64_t twice = saturating_times(peak, 2);
  return twice < *available ? *available - twice : 0;
}
