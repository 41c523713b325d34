// Cgroups: where /proc/self/cgroup and /proc/self/mountinfo put the process's cgroups.
#include "io/cgroups.h"

#include <algorithm>

#include "io/system_text.h"

namespace {

bool lists(std::string_view list, std::string_view name) {
  const std::vector<std::string_view> names = split(list, ',');
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The cgroup paths of /proc/self/cgroup: v2's ("0::PATH") and that of the v1 hierarchy whose
// controllers include this one.
void cgroup_paths(std::string_view cgroup, std::string_view controller, std::string& v2,
                  std::string& v1) {
  for (std::string_view line : split(cgroup, '\n')) {
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) v2 = path;
    if (lists(fields[1], controller)) v1 = path;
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

}  // namespace

std::vector<Tcgroup_dir> cgroup_dirs(std::string_view cgroup, std::string_view mountinfo,
                                     std::string_view controller) {
  std::string v2_path, v1_path;
  cgroup_paths(cgroup, controller, v2_path, v1_path);
  std::vector<Tcgroup_dir> v2_dirs, v1_dirs;
  for (std::string_view line : split(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> mount = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> kind = split(line.substr(dash + 3), ' ');
    if (mount.size() < 5 || kind.size() < 3) continue;
    if (kind[0] == "cgroup2" && !v2_path.empty() && v2_dirs.empty()) {
      add_dirs(mount[3], mount[4], v2_path, true, v2_dirs);
    } else if (kind[0] == "cgroup" && lists(kind[2], controller) && !v1_path.empty() &&
               v1_dirs.empty()) {
      add_dirs(mount[3], mount[4], v1_path, false, v1_dirs);
    }
  }
  v2_dirs.insert(v2_dirs.end(), v1_dirs.begin(), v1_dirs.end());
  return v2_dirs;
}

std::vector<Tcgroup_dir> own_cgroup_dirs(std::string_view controller) {
  return cgroup_dirs(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"), controller);
}
