#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace process {

// How many CPUs this process may keep busy at once: those in its affinity mask, or fewer
// where a cgroup v2 CPU quota allows less (the quota rounded up); at least 1. Read anew at
// each call, so that a caller confined by taskset or a container sees its own share and
// not the host's.
unsigned UsableCpuCount();

// The parts of that count, apart so that tests can give them a tree of their own.

// How many CPUs the affinity mask of this thread holds; nullopt when it cannot be read.
std::optional<unsigned> AffinityCpuCount();

// The tightest CPU quota that `cgroup` and its ancestors up to `root` (both directories of
// a cgroup v2 hierarchy) set in their `cpu.max`, in whole CPUs rounded up; nullopt where
// none of them sets one.
std::optional<unsigned> CgroupCpuQuota(const std::filesystem::path& cgroup, const std::filesystem::path& root);

// Where this process's cgroup lies in the file system, from the texts of /proc/self/cgroup
// and /proc/self/mountinfo: its directory and the hierarchy's mount point; nullopt when the
// process is in no cgroup v2 hierarchy that is mounted here.
struct CgroupPlace {
  std::filesystem::path cgroup;
  std::filesystem::path root;
};
std::optional<CgroupPlace> FindCgroup(std::string_view proc_cgroup, std::string_view mountinfo);

}  // namespace process
