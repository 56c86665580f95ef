// Thread counts: as asked, all allowed CPUs for 0, nothing for negatives;
// the allowed CPUs follow the affinity mask and the cgroup quotas, read from
// fixture trees laid out as the kernel lays them out.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "parallel/thread_count.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zaltruvmix::parallel;

// An empty result equals no number, so the equalities also check that a value came back. 64 is
// returned as asked, not capped at the allowed CPUs.
TEST(ThreadCount, Resolution) {
    EXPECT_EQ(resolve_thread_count(1), 1);
    EXPECT_EQ(resolve_thread_count(64), 64);
    EXPECT_EQ(resolve_thread_count(0), allowed_cpus());
    EXPECT_FALSE(resolve_thread_count(-1).has_value());
    EXPECT_FALSE(resolve_thread_count(INT32_MIN).has_value());
}

TEST(ThreadCount, AllowedCpusFollowTheMaskAndTheQuota) {
    const int mask = affinity_cpus();
    ASSERT_GE(mask, 1);
    const int quota = cgroup_cpu_quota("/proc/self/mountinfo", "/proc/self/cgroup");
    // A quota of 0 means no limit, so it must not win as the smaller number.
    EXPECT_EQ(allowed_cpus(), quota > 0 && quota < mask ? quota : mask);
    EXPECT_LE(mask, sysconf(_SC_NPROCESSORS_CONF));
}

TEST(ThreadCount, ANarrowedMaskNarrowsTheAllowedCpus) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "needs two CPUs in the mask";
    // The mask is a thread's own: narrow it on a thread of the test's.
    int narrowed_mask = 0, narrowed_allowed = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the lowest CPU of the original mask, since CPU 0 itself may not be in it.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &one);
                break;
            }
        // Returning early leaves both results at 0, so the checks after the join fail instead of
        // passing unnoticed.
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        narrowed_mask = affinity_cpus();
        narrowed_allowed = allowed_cpus();
    }).join();
    EXPECT_EQ(narrowed_mask, 1);
    EXPECT_EQ(narrowed_allowed, 1);
}

TEST(ThreadCount, QuotaInWholeCpus) {
    struct Case {
        int64_t quota, period;
        int cpus;
    };
    // Part of a CPU rounds up: 150000 / 100000 is 1.5 and gives 2, and 1 / 100000 still gives 1. A
    // negative or zero quota, or a zero period, gives 0, no limit.
    for (const Case c : {Case{-1, 100000, 0}, Case{200000, 100000, 2}, Case{150000, 100000, 2}, Case{50000, 100000, 1},
                         Case{1, 100000, 1}, Case{100000, 0, 0}, Case{0, 100000, 0}})
        EXPECT_EQ(quota_cpus(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

// A temporary tree with a mountinfo, a cgroup file and cgroup directories.
class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/cgroup-tree-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& relative, const std::string& text) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // Opening truncates, so a second write to the same path replaces the limit. The temporary
        // stream closes at the end of the statement, before quota() reads the file.
        std::ofstream(path) << text;
    }
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }
    int quota() const { return cgroup_cpu_quota(at("mountinfo"), at("cgroup")); }

    // A mountinfo line of the kernel's format.
    std::string mount(const std::string& root, const std::string& point, const std::string& type,
                      const std::string& super_options) const {
        // The root is the directory of the hierarchy that appears at the mount point; type, source
        // and super options follow the lone dash.
        return "30 23 0:26 " + root + " " + point + " rw,nosuid shared:4 - " + type + " cgroup " + super_options + "\n";
    }

    fs::path root_;
};

TEST_F(CgroupTree, Version2TakesTheTightestQuotaOnThePathUp) {
    const std::string v2 = at("unified");
    // The ext4 line comes first and has to be passed over.
    write("mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + mount("/", v2, "cgroup2", "rw"));
    write("cgroup", "0::/user/app\n");
    write("unified/cpu.max", "max 100000\n");
    write("unified/user/cpu.max", "300000 100000\n");
    write("unified/user/app/cpu.max", "max 100000\n");
    // Only the parent sets a limit here, 300000 / 100000 = 3; the leaf's own 1.5, rounded up to 2,
    // is tighter once written below.
    EXPECT_EQ(quota(), 3);
    write("unified/user/app/cpu.max", "150000 100000\n");
    EXPECT_EQ(quota(), 2);
}

TEST_F(CgroupTree, Version1CpuControllerUnderAMountedRoot) {
    // As in a container: the hierarchy is mounted from the container's cgroup.
    const std::string cpu = at("cpu,cpuacct");
    write("mountinfo", mount("/docker/abc", cpu, "cgroup", "rw,cpu,cpuacct") +
                           mount("/docker/abc", at("memory"), "cgroup", "rw,memory"));
    // The cgroup path equals the mount's root, so the limits lie directly in the mount point, not
    // under docker/abc inside it.
    write("cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n");
    write("cpu,cpuacct/cpu.cfs_quota_us", "250000\n");
    write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    write("memory/cpu.cfs_quota_us", "100000\n");  // not the cpu controller's
    write("memory/cpu.cfs_period_us", "100000\n");
    // 250000 / 100000 = 2.5 rounds up to 3; reading the memory hierarchy's files would have given
    // 1.
    EXPECT_EQ(quota(), 3);
    write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(quota(), 0);
}

TEST_F(CgroupTree, BothHierarchiesTheTighterWins) {
    // The kernel writes a space in a mount point as \040. The files below are created under the
    // name with a real space, so they are found only if the escape is decoded.
    write("mountinfo", mount("/", at("v1 cpu").replace(at("v1 cpu").find(' '), 1, "\\040"), "cgroup", "rw,cpu") +
                           mount("/", at("v2"), "cgroup2", "rw"));
    write("cgroup", "3:cpu:/a\n0::/b\n");
    write("v1 cpu/a/cpu.cfs_quota_us", "400000\n");
    write("v1 cpu/a/cpu.cfs_period_us", "100000\n");
    write("v2/b/cpu.max", "500000 100000\n");
    // Version 1 allows 4 CPUs and version 2 allows 5; after the next write version 2 allows 1 and
    // wins.
    EXPECT_EQ(quota(), 4);
    write("v2/b/cpu.max", "100000 100000\n");
    EXPECT_EQ(quota(), 1);
}

TEST_F(CgroupTree, MissingOrGarbledFilesMeanNoQuota) {
    EXPECT_EQ(quota(), 0);  // no files at all
    write("mountinfo", mount("/", at("v2"), "cgroup2", "rw") + "garbage line\n\n");
    write("cgroup", "0::/x\nnot a cgroup line\n");
    EXPECT_EQ(quota(), 0);  // no cpu.max anywhere
    write("v2/x/cpu.max", "lots\n");
    EXPECT_EQ(quota(), 0);
    // A quota without its period counts as garbled; no default period is filled in.
    write("v2/x/cpu.max", "200000\n");
    EXPECT_EQ(quota(), 0);
}

}  // namespace
