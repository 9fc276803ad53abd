#include "internal/process/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A cgroup v2 tree in a temporary directory: the root and two levels below it.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cgroup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(Leaf());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Middle() const { return root_ / "system.slice"; }
  fs::path Leaf() const { return Middle() / "app.service"; }
  static void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

  fs::path root_;
};

TEST_F(CgroupTree, TheTightestQuotaOnTheWayUpRoundedUp) {
  const struct {
    const char* middle;  // nullptr: no cpu.max at that level
    const char* leaf;
    std::optional<unsigned> cpus;
  } cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"max 100000\n", "max 100000\n", std::nullopt},
      {nullptr, "200000 100000\n", 2u},
      {nullptr, "150000 100000\n", 2u},  // a part of a CPU still needs a loop
      {nullptr, "5000 100000\n", 1u},
      {"100000 100000\n", "400000 100000\n", 1u},  // the parent's quota binds its children
      {"300000 100000\n", "max 100000\n", 3u},
      {"garbage\n", "100000 0\n", std::nullopt},  // unreadable values set nothing
  };
  for (const auto& c : cases) {
    fs::remove(Middle() / "cpu.max");
    fs::remove(Leaf() / "cpu.max");
    if (c.middle != nullptr) Write(Middle() / "cpu.max", c.middle);
    if (c.leaf != nullptr) Write(Leaf() / "cpu.max", c.leaf);
    EXPECT_EQ(process::CgroupCpuQuota(Leaf(), root_), c.cpus)
        << (c.middle ? c.middle : "-") << " / " << (c.leaf ? c.leaf : "-");
  }
}

// A container sees its own cgroup as the whole hierarchy (a cgroup namespace, or v1's mount
// of its part): the quota at the mount point is the container's.
TEST_F(CgroupTree, AQuotaAtTheMountPointCounts) {
  Write(Leaf() / "cpu.max", "200000 100000\n");
  EXPECT_EQ(process::CgroupCpuQuota(Leaf(), Leaf()), 2u);
  fs::remove(Leaf() / "cpu.max");
  Write(Leaf() / "cpu.cfs_quota_us", "100000\n");
  Write(Leaf() / "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(process::CgroupCpuQuota(Leaf(), Leaf()), 1u);
  // Nothing above the mount point is read.
  Write(Middle() / "cpu.max", "100000 100000\n");
  fs::remove(Leaf() / "cpu.cfs_quota_us");
  EXPECT_EQ(process::CgroupCpuQuota(Leaf(), Leaf()), std::nullopt);
}

// cgroup v1's cpu controller: the quota and the period in files of their own.
TEST_F(CgroupTree, VersionOneQuotasReadAsVersionTwos) {
  const struct {
    const char* middle_quota;  // nullptr: no files at that level
    const char* leaf_quota;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"-1\n", "-1\n", std::nullopt},                            // what v1 writes for no quota
      {"-1\n", "150000\n", 2u},       {"100000\n", "-1\n", 1u},  // the parent's quota binds its children
      {nullptr, "5000\n", 1u},        {"300000\n", "200000\n", 2u}, {nullptr, "garbage\n", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& dir : {Middle(), Leaf()}) {
      fs::remove(dir / "cpu.cfs_quota_us");
      fs::remove(dir / "cpu.cfs_period_us");
    }
    if (c.middle_quota != nullptr) {
      Write(Middle() / "cpu.cfs_quota_us", c.middle_quota);
      Write(Middle() / "cpu.cfs_period_us", "100000\n");
    }
    Write(Leaf() / "cpu.cfs_quota_us", c.leaf_quota);
    Write(Leaf() / "cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(process::CgroupCpuQuota(Leaf(), root_), c.cpus)
        << (c.middle_quota ? c.middle_quota : "-") << " / " << c.leaf_quota;
  }
  Write(Leaf() / "cpu.cfs_quota_us", "50000\n");
  Write(Leaf() / "cpu.cfs_period_us", "0\n");
  EXPECT_EQ(process::CgroupCpuQuota(Leaf(), root_), std::nullopt);
}

TEST(FindCgroup, FromTheProcessFiles) {
  const std::string cgroup = "4:memory:/x\n0::/system.slice/app.service\n";
  const struct {
    std::string mountinfo;
    std::optional<fs::path> cgroup;
    std::string why;
  } cases[] = {
      {"25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup/system.slice/app.service",
       "a unified hierarchy"},
      {"30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
       "31 25 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/unified/system.slice/app.service", "a hybrid one, beside v1 controllers"},
      {"25 1 0:22 /system.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup/app.service",
       "a container's view, mounted from its own cgroup down"},
      {"25 1 0:22 /other /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", std::nullopt, "a mount that does not show it"},
      {"25 1 0:22 / /sys/fs/cgroup rw - cgroup cgroup rw,cpu\n", std::nullopt, "v1 only"},
      {"25 1 0:22 / /my\\040cgroups rw - cgroup2 cgroup2 rw\n", "/my cgroups/system.slice/app.service",
       "a mount point with a space"},
  };
  for (const auto& c : cases) {
    const auto place = process::FindCgroup(cgroup, c.mountinfo);
    ASSERT_EQ(place.has_value(), c.cgroup.has_value()) << c.why;
    if (place) {
      EXPECT_EQ(place->cgroup, *c.cgroup) << c.why;
    }
  }
  EXPECT_EQ(process::FindCgroup("0::/\n", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n")->cgroup,
            "/sys/fs/cgroup");
}

// A v1 host, or a hybrid one, where the cpu controller is not in the v2 hierarchy.
TEST(FindCgroup, TheCpuControllerOfVersionOne) {
  using process::CgroupHierarchy;
  const std::string mountinfo =
      "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "33 31 0:30 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  const struct {
    std::string proc_cgroup;
    std::string mountinfo;
    std::optional<fs::path> cgroup;
    std::string why;
  } cases[] = {
      {"3:cpuset:/\n2:cpu,cpuacct:/machine/ctr\n0::/\n", mountinfo, "/sys/fs/cgroup/cpu,cpuacct/machine/ctr",
       "controllers mounted together"},
      {"2:cpuacct,cpu:/ctr\n", mountinfo, "/sys/fs/cgroup/cpu,cpuacct/ctr", "in either order"},
      {"3:cpuset:/ctr\n0::/ctr\n", mountinfo, std::nullopt, "no cpu controller: cpuset is not it"},
      {"2:cpu,cpuacct:/machine/ctr\n", "32 31 0:29 /machine/ctr /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       "/sys/fs/cgroup/cpu", "a container's view, its own cgroup mounted"},
      {"2:cpu:/ctr\n", "41 31 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", std::nullopt, "v2 only"},
  };
  for (const auto& c : cases) {
    const auto place = process::FindCgroup(c.proc_cgroup, c.mountinfo, CgroupHierarchy::kCpuController);
    ASSERT_EQ(place.has_value(), c.cgroup.has_value()) << c.why;
    if (place) {
      EXPECT_EQ(place->cgroup, *c.cgroup) << c.why;
    }
  }
  // The v2 hierarchy of the same hybrid system is found apart.
  EXPECT_EQ(process::FindCgroup("2:cpu,cpuacct:/a\n0::/b\n", mountinfo, CgroupHierarchy::kUnified)->cgroup,
            "/sys/fs/cgroup/unified/b");
}

// The count follows this thread's affinity mask, as taskset sets it.
TEST(UsableCpuCount, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(process::AffinityCpuCount(), 1u);
    EXPECT_EQ(process::UsableCpuCount(), 1u);
  }).join();
  EXPECT_EQ(process::AffinityCpuCount(), static_cast<unsigned>(CPU_COUNT(&all)));
  EXPECT_GE(process::UsableCpuCount(), 1u);
  EXPECT_LE(process::UsableCpuCount(), static_cast<unsigned>(CPU_COUNT(&all)));
}

}  // namespace
