// How many threads a call runs on.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace zaltruvmix::parallel {

// A count >= 1 as asked; 0 for the CPUs this process may use; nothing for a
// negative count, which is out of domain.
std::optional<int> resolve_thread_count(int32_t requested);

// The CPUs this process may use: the smaller of its affinity mask's count and
// its cgroup CPU quota, at least 1.
int allowed_cpus();

// CPUs in the affinity mask, or 0 when it cannot be read.
int affinity_cpus();

// The tightest CPU quota, rounded up to whole CPUs, of the cgroup this
// process is in and of every cgroup above it, in the version 2 hierarchy
// (cpu.max) and in a version 1 hierarchy that holds the cpu controller
// (cpu.cfs_quota_us over cpu.cfs_period_us). 0 when none sets a quota or
// nothing can be read. The two files are /proc/self/mountinfo and
// /proc/self/cgroup in the library; tests give files of their own.
int cgroup_cpu_quota(const std::string& mountinfo_path, const std::string& cgroup_path);

// Whole CPUs of a quota over a period, rounded up; 0 for no quota (a
// negative or absent quota, or a period that is not positive).
int quota_cpus(int64_t quota, int64_t period);

}  // namespace zaltruvmix::parallel
