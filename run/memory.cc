// Memory: MemAvailable and the limits of the cgroups srcmix runs in.
#include "run/memory.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A whole decimal number, blanks and a line feed around it allowed (as files of /proc and
// /sys write them); nullopt for anything else, "max" included.
std::optional<uint64_t> number_of(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, last - first + 1);
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(at, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The cgroup paths of /proc/self/cgroup: v2's ("0::PATH") and that of v1's memory controller.
void cgroup_paths(std::string_view cgroup, std::string& v2, std::string& v1) {
  for (std::string_view line : split(cgroup, '\n')) {
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) v2 = path;
    const std::vector<std::string_view> controllers = split(fields[1], ',');
    if (std::find(controllers.begin(), controllers.end(), "memory") != controllers.end()) {
      v1 = path;
    }
  }
}

// The directory of path in the hierarchy mounted at mount_point from root, and those above it
// up to the mount point; none when the mount does not show path.
void add_dirs(std::string_view root, std::string_view mount_point, std::string_view path, bool v2,
              std::vector<Tcgroup_dir>& dirs) {
  const bool inside = path.substr(0, root.size()) == root &&
                      (path.size() == root.size() || path[root.size()] == '/');
  if (root != "/" && !inside) return;
  std::string_view below = root == "/" ? path : path.substr(root.size());
  for (;;) {
    while (!below.empty() && below.back() == '/') below.remove_suffix(1);
    dirs.push_back({std::string(mount_point) + std::string(below), v2});
    const size_t slash = below.rfind('/');
    if (below.empty() || slash == std::string_view::npos) return;
    below = below.substr(0, slash);
  }
}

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

std::vector<Tcgroup_dir> memory_cgroup_dirs(std::string_view cgroup, std::string_view mountinfo) {
  std::string v2_path, v1_path;
  cgroup_paths(cgroup, v2_path, v1_path);
  std::vector<Tcgroup_dir> v2_dirs, v1_dirs;
  for (std::string_view line : split(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> mount = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> kind = split(line.substr(dash + 3), ' ');
    if (mount.size() < 5 || kind.size() < 3) continue;
    const std::vector<std::string_view> options = split(kind[2], ',');
    const bool memory = std::find(options.begin(), options.end(), "memory") != options.end();
    if (kind[0] == "cgroup2" && !v2_path.empty() && v2_dirs.empty()) {
      add_dirs(mount[3], mount[4], v2_path, true, v2_dirs);
    } else if (kind[0] == "cgroup" && memory && !v1_path.empty() && v1_dirs.empty()) {
      add_dirs(mount[3], mount[4], v1_path, false, v1_dirs);
    }
  }
  v2_dirs.insert(v2_dirs.end(), v1_dirs.begin(), v1_dirs.end());
  return v2_dirs;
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
  for (const Tcgroup_dir& dir :
       memory_cgroup_dirs(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"))) {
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
