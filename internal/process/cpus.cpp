#include "internal/process/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace process {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string_view> SplitBy(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<unsigned long long> Number(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel writes a space, tab, newline or backslash in a mountinfo path as an octal escape.
std::string Unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto code = field.substr(i + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        text += static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0'));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

std::optional<unsigned> WholeCpus(unsigned long long quota, unsigned long long period) {
  if (period == 0) return std::nullopt;
  return static_cast<unsigned>(std::max<unsigned long long>(1, (quota + period - 1) / period));
}

// "max 100000" sets no quota; "150000 100000" allows 1.5 CPUs, so 2.
std::optional<unsigned> QuotaIn(std::string_view cpu_max) {
  const auto words = SplitBy(cpu_max.substr(0, cpu_max.find('\n')), ' ');
  if (words.size() != 2 || words[0] == "max") return std::nullopt;
  const auto quota = Number(words[0]);
  const auto period = Number(words[1]);
  if (!quota || !period) return std::nullopt;
  return WholeCpus(*quota, *period);
}

// cgroup v1: the quota alone in its file, "-1" for none.
std::optional<unsigned> QuotaIn(std::string_view cfs_quota, std::string_view cfs_period) {
  const auto quota = Number(cfs_quota.substr(0, cfs_quota.find('\n')));
  const auto period = Number(cfs_period.substr(0, cfs_period.find('\n')));
  if (!quota || !period) return std::nullopt;
  return WholeCpus(*quota, *period);
}

bool Lists(std::string_view comma_separated, std::string_view word) {
  const auto words = SplitBy(comma_separated, ',');
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The path of this process's cgroup in `hierarchy`, from /proc/self/cgroup: "0::/path" for
// v2, "ID:CONTROLLERS:/path" for v1, where CONTROLLERS may name several ("cpu,cpuacct").
std::optional<std::string_view> CgroupPath(std::string_view proc_cgroup, CgroupHierarchy hierarchy) {
  for (const auto line : SplitBy(proc_cgroup, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto id = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = hierarchy == CgroupHierarchy::kUnified ? id == "0" && controllers.empty()
                                                               : id != "0" && Lists(controllers, "cpu");
    if (wanted) return line.substr(second + 1);
  }
  return std::nullopt;
}

// Whether the part of a mountinfo line after " - " ("TYPE SOURCE OPTIONS") mounts `hierarchy`.
bool Mounts(std::string_view filesystem, CgroupHierarchy hierarchy) {
  const auto words = SplitBy(filesystem, ' ');
  if (hierarchy == CgroupHierarchy::kUnified) return !words.empty() && words[0] == "cgroup2";
  return words.size() >= 3 && words[0] == "cgroup" && Lists(words[2], "cpu");
}

}  // namespace

std::optional<unsigned> AffinityCpuCount() {
  // A host may have more CPUs than a cpu_set_t holds: grow the set until the kernel's fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const auto free_set = [](cpu_set_t* set) { CPU_FREE(set); };
    const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(cpus), free_set);
    if (!set) return std::nullopt;
    if (::sched_getaffinity(0, size, set.get()) == 0) return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<unsigned> CgroupCpuQuota(const std::filesystem::path& cgroup, const std::filesystem::path& root) {
  std::optional<unsigned> tightest;
  // The mount point is read too: a container's own cgroup is often all of the hierarchy it
  // sees mounted (a cgroup namespace, or v1's mount of the container's part), and it is
  // where the container's quota lies. The true root of a hierarchy sets none.
  const auto top = root.lexically_normal();
  for (auto dir = cgroup.lexically_normal();; dir = dir.parent_path()) {
    auto quota = QuotaIn(ReadFile(dir / "cpu.max"));
    if (!quota) quota = QuotaIn(ReadFile(dir / "cpu.cfs_quota_us"), ReadFile(dir / "cpu.cfs_period_us"));
    if (quota && (!tightest || *quota < *tightest)) tightest = quota;
    if (dir == top || !dir.has_relative_path() || dir == dir.parent_path()) break;
  }
  return tightest;
}

std::optional<CgroupPlace> FindCgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                                      CgroupHierarchy hierarchy) {
  const auto path = CgroupPath(proc_cgroup, hierarchy);
  if (!path || !path->starts_with('/')) return std::nullopt;
  // "36 25 0:30 / /sys/fs/cgroup rw,... - cgroup2 cgroup2 rw": the fourth field is the part
  // of the hierarchy mounted, the fifth where; the type, source and options follow the " - "
  // ("cgroup cgroup rw,cpu,cpuacct" for v1's cpu controller).
  for (const auto line : SplitBy(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos || !Mounts(line.substr(dash + 3), hierarchy)) continue;
    const auto fields = SplitBy(line.substr(0, dash), ' ');
    if (fields.size() < 5) continue;
    const std::filesystem::path mounted = Unescape(fields[3]);
    const std::filesystem::path at = Unescape(fields[4]);
    const auto relative = std::filesystem::path(std::string(*path)).lexically_relative(mounted);
    if (relative.empty() || *relative.begin() == "..") continue;  // this mount does not show our cgroup
    return CgroupPlace{relative == "." ? at : at / relative, at};
  }
  return std::nullopt;
}

unsigned UsableCpuCount() {
  unsigned count = AffinityCpuCount().value_or(1);
  const std::string proc_cgroup = ReadFile("/proc/self/cgroup");
  const std::string mountinfo = ReadFile("/proc/self/mountinfo");
  for (const auto hierarchy : {CgroupHierarchy::kUnified, CgroupHierarchy::kCpuController}) {
    if (const auto place = FindCgroup(proc_cgroup, mountinfo, hierarchy)) {
      if (const auto quota = CgroupCpuQuota(place->cgroup, place->root)) count = std::min(count, *quota);
    }
  }
  return std::max(1u, count);
}

}  // namespace process
