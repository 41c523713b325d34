// Cgroups: the directories of a process's cgroups, from /proc/self/cgroup and mountinfo.
#include "io/cgroups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case feeds literal texts to cgroup_dirs, so the result does not depend on the cgroups of
// the machine running the test.
TEST(Cgroups, OwnCgroupAndThoseAboveItInEachHierarchy) {
  // The unified mount stands last, yet its directory is expected first: v2 directories precede v1
  // ones whatever the mount order. The tmpfs and cpu lines must add nothing for "memory".
  const std::string hybrid_mounts =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // The optional field shared:4 shifts what follows it, so the type can only be found by splitting
  // at " - ".
  const std::string v2_mount =
      "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const struct {
    const char* name;
    std::string cgroup, mountinfo;
    // Order counts: from the process's own cgroup up to the mount point. With root /docker/ab12,
    // the path /docker/ab12/x leaves /x, giving two directories; /docker/ab123 shares the prefix
    // but not a whole component, giving none.
    std::vector<Tcgroup_dir> dirs;
  } cases[] = {
      {"v1 memory beside an empty v2",
       "9:name=systemd:/\n4:memory:/api/6bb5\n1:cpu:/\n0::/\n",
       hybrid_mounts,
       {{"/sys/fs/cgroup/unified", true},
        {"/sys/fs/cgroup/memory/api/6bb5", false},
        {"/sys/fs/cgroup/memory/api", false},
        {"/sys/fs/cgroup/memory", false}}},
      {"v2 alone",
       "0::/user.slice/user-1000.slice/session-2.scope\n",
       v2_mount,
       {{"/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope", true},
        {"/sys/fs/cgroup/user.slice/user-1000.slice", true},
        {"/sys/fs/cgroup/user.slice", true},
        {"/sys/fs/cgroup", true}}},
      {"a container's own namespace", "0::/\n", v2_mount, {{"/sys/fs/cgroup", true}}},
      {"a v1 controller among others, mounted from below its root",
       "5:cpu,memory:/docker/ab12/x\n",
       "40 32 0:40 /docker/ab12 /sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n",
       {{"/sys/fs/cgroup/memory/x", false}, {"/sys/fs/cgroup/memory", false}}},
      {"a mount that does not show the cgroup",
       "0::/docker/ab123\n",
       "40 32 0:40 /docker/ab12 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {}},
      {"no cgroups", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares paths and v2 flags alike; a mismatch does not stop the later cases.
    EXPECT_EQ(cgroup_dirs(c.cgroup, c.mountinfo, "memory"), c.dirs);
  }
}

// Controllers match as whole names between commas, so cpuset does not count as cpu.
TEST(Cgroups, TheCpuControllersCgroupsInEachHierarchy) {
  const std::string mounts =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "34 32 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
  // The comma in the mount point stays part of the path. No v2 entry appears, as the cgroup text
  // has no "0::" line.
  const std::vector<Tcgroup_dir> dirs = {{"/sys/fs/cgroup/cpu,cpuacct/ci/job7", false},
                                         {"/sys/fs/cgroup/cpu,cpuacct/ci", false},
                                         {"/sys/fs/cgroup/cpu,cpuacct", false}};
  EXPECT_EQ(cgroup_dirs("6:cpuset:/\n3:cpu,cpuacct:/ci/job7\n2:memory:/m\n", mounts, "cpu"), dirs);
}

}  // namespace
