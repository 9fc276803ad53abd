#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace process {

// How many CPUs this process may keep busy at once: those in its affinity mask, or fewer
// where a CPU quota of its cgroup allows less (the quota rounded up), under cgroup v2 or
// under v1's cpu controller, whichever sets one; at least 1. Read anew at each call, so that
// a caller confined by taskset or a container sees its own share and not the host's.
unsigned UsableCpuCount();

// The parts of that count, apart so that tests can give them a tree of their own.

// How many CPUs the affinity mask of this thread holds; nullopt when it cannot be read.
std::optional<unsigned> AffinityCpuCount();

// The tightest CPU quota that `cgroup` and its ancestors up to `root` (both directories of
// one cgroup hierarchy, `root` its mount point, which counts too) set, in whole CPUs rounded
// up; nullopt where none of them sets one.
// A level of cgroup v2 says it in `cpu.max` ("QUOTA PERIOD", or "max PERIOD" for none), one
// of v1's cpu controller in `cpu.cfs_quota_us` (-1 for none) and `cpu.cfs_period_us`.
std::optional<unsigned> CgroupCpuQuota(const std::filesystem::path& cgroup, const std::filesystem::path& root);

// The hierarchies that can hold a CPU quota: cgroup v2's, and v1's with the cpu controller
// (which a hybrid system mounts beside a v2 hierarchy without it).
enum class CgroupHierarchy { kUnified, kCpuController };

// Where this process's cgroup in `hierarchy` lies in the file system, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: its directory and the hierarchy's mount
// point; nullopt when the process is in no such hierarchy that is mounted here.
struct CgroupPlace {
  std::filesystem::path cgroup;
  std::filesystem::path root;
};
std::optional<CgroupPlace> FindCgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                                      CgroupHierarchy hierarchy = CgroupHierarchy::kUnified);

}  // namespace process
