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

// "max 100000" sets no quota; "150000 100000" allows 1.5 CPUs, so 2.
std::optional<unsigned> QuotaIn(std::string_view cpu_max) {
  const auto words = SplitBy(cpu_max.substr(0, cpu_max.find('\n')), ' ');
  if (words.size() != 2 || words[0] == "max") return std::nullopt;
  const auto quota = Number(words[0]);
  const auto period = Number(words[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<unsigned>(std::max<unsigned long long>(1, (*quota + *period - 1) / *period));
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
  // The root of a hierarchy has no cpu.max; every level below it may set one.
  for (auto dir = cgroup.lexically_normal(); dir != root.lexically_normal() && dir.has_relative_path();
       dir = dir.parent_path()) {
    if (const auto quota = QuotaIn(ReadFile(dir / "cpu.max")); quota && (!tightest || *quota < *tightest)) {
      tightest = quota;
    }
    if (dir == dir.parent_path()) break;
  }
  return tightest;
}

std::optional<CgroupPlace> FindCgroup(std::string_view proc_cgroup, std::string_view mountinfo) {
  // The v2 hierarchy's line is "0::/path".
  std::optional<std::string_view> path;
  for (const auto line : SplitBy(proc_cgroup, '\n')) {
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (!path || !path->starts_with('/')) return std::nullopt;
  // "36 25 0:30 / /sys/fs/cgroup rw,... - cgroup2 cgroup2 rw": the fourth field is the part
  // of the hierarchy mounted, the fifth where; the type follows the " - ".
  for (const auto line : SplitBy(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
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
  if (const auto place = FindCgroup(ReadFile("/proc/self/cgroup"), ReadFile("/proc/self/mountinfo"))) {
    if (const auto quota = CgroupCpuQuota(place->cgroup, place->root)) count = std::min(count, *quota);
  }
  return std::max(1u, count);
}

}  // namespace process
