/*
 * Turns a requested thread count into the number to use and, when none is asked for, works out how
 * many CPUs the process may occupy. Two independent limits meet in allowed_cpus: the scheduler's
 * affinity mask and the cgroup quota. The quota path first finds the process's cgroup, then goes
 * through the mounts to see where that hierarchy is visible, and reads the limit files from the
 * cgroup upwards. Throughout the quota and mask functions 0 means "no limit known", so a failed
 * read never lowers the result.
 */
#include "parallel/thread_count.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zaltruvmix::parallel {

namespace {

// A file read whole; a missing or unreadable one reads as empty.
std::string read_file(const std::string& path) {
    // Files under /proc report a size of zero, so the length is learned only by reading until
    // fread returns nothing.
    std::string text;
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
    return text;
}

// Yields one part more than there are separators, empty ones included: "a,,b" gives "a", "", "b",
// and an empty text gives a single empty part. Callers therefore check the number or content of
// the parts, not whether there are parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash, else it is copied as it stands. "a\040b"
        // reads 040 in base 8 as 32, a space, and gives "a b".
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7') {
            out.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Text after the digits is ignored, which lets the newline that ends a cgroup file through.
// Without leading digits, as in "max" or an empty file, it returns false and leaves value
// untouched.
bool parse_integer(const std::string& text, int64_t& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin) return false;
    value = v;
    return true;
}

// Quota of one cgroup directory, 0 for none.
int directory_quota(const std::string& directory, bool version2) {
    int64_t quota = -1, period = 0;
    if (version2) {
        // "max 100000" or "200000 100000".
        const std::vector<std::string> fields = split(read_file(directory + "/cpu.max"), ' ');
        // An unlimited "max" fails to parse and so comes out as no quota. A missing file splits
        // into one empty field and stops at the size check.
        if (fields.size() < 2 || !parse_integer(fields[0], quota) || !parse_integer(fields[1], period)) return 0;
    } else if (!parse_integer(read_file(directory + "/cpu.cfs_quota_us"), quota) ||
               !parse_integer(read_file(directory + "/cpu.cfs_period_us"), period)) {
        return 0;
    }
    return quota_cpus(quota, period);
}

// The tightest quota from a cgroup's directory up to its mount point.
int hierarchy_quota(const std::string& mount_point, const std::string& mount_root, const std::string& cgroup,
                    bool version2) {
    // The process's path is relative to the hierarchy's root; the mount shows
    // the hierarchy from mount_root down.
    std::string relative = cgroup;
    // With a root of "/" nothing may be cut off, since the leading slash of the cgroup path is
    // what joins it to the mount point.
    if (mount_root != "/") {
        if (cgroup.compare(0, mount_root.size(), mount_root) != 0) return directory_quota(mount_point, version2);
        relative = cgroup.substr(mount_root.size());
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    int tightest = 0;
    for (;;) {
        // The directory is read before the test for an empty path, so the mount point itself
        // counts too. For a mount at /m and a cgroup /a/b the order is /m/a/b, /m/a, /m.
        const int q = directory_quota(mount_point + relative, version2);
        if (q > 0 && (tightest == 0 || q < tightest)) tightest = q;
        if (relative.empty()) return tightest;
        const size_t parent = relative.rfind('/');
        // Each round removes the last component, or everything if no slash is left, so the loop
        // ends.
        relative.erase(parent == std::string::npos ? 0 : parent);
    }
}

// Whole names are compared because "cpuacct" and "cpuset" also begin with "cpu". It serves both
// the controller field of the cgroup file and the super-options of a mount, such as
// "rw,cpu,cpuacct".
bool lists_cpu_controller(const std::string& list) {
    for (const std::string& name : split(list, ','))
        if (name == "cpu") return true;
    return false;
}

}  // namespace

int quota_cpus(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return 0;
    // Rounding up through the remainder avoids the sum quota + period - 1, which could overflow.
    // 150000 over 100000 gives 1 + 1 = 2 CPUs.
    const int64_t cpus = quota / period + (quota % period != 0);
    return cpus > 0x7fffffff ? 0x7fffffff : static_cast<int>(cpus);
}

int cgroup_cpu_quota(const std::string& mountinfo_path, const std::string& cgroup_path) {
    // The process's cgroup in each hierarchy: "0::/path" for version 2,
    // "N:cpu,cpuacct:/path" for a version 1 hierarchy.
    std::string v2_cgroup, v1_cgroup;
    bool in_v2 = false, in_v1 = false;
    for (const std::string& line : split(read_file(cgroup_path), '\n')) {
        // Only the first two colons separate fields, so a cgroup path that contains a colon stays
        // whole.
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            in_v2 = true;
            v2_cgroup = line.substr(b + 1);
        } else if (lists_cpu_controller(controllers)) {
            in_v1 = true;
            v1_cgroup = line.substr(b + 1);
        }
    }
    int tightest = 0;
    // "id parent major:minor root mount-point options [tags] - type source super-options"
    for (const std::string& line : split(read_file(mountinfo_path), '\n')) {
        // The number of optional tags varies, so the type is found by its place after the lone
        // "-". In "36 25 0:31 / /m rw - cgroup2 none rw" the dash is field 6 and the type field 7.
        const std::vector<std::string> fields = split(line, ' ');
        size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // Guarantees that fields 3 and 4, the root and mount point, come before the dash and that
        // a type and source follow it. A line without a dash fails the second test.
        if (dash < 5 || dash + 3 > fields.size()) continue;
        const std::string& type = fields[dash + 1];
        int q = 0;
        if (type == "cgroup2" && in_v2) {
            q = hierarchy_quota(unescape(fields[4]), unescape(fields[3]), v2_cgroup, true);
        } else if (type == "cgroup" && in_v1 && lists_cpu_controller(fields.back())) {
            q = hierarchy_quota(unescape(fields[4]), unescape(fields[3]), v1_cgroup, false);
        }
        if (q > 0 && (tightest == 0 || q < tightest)) tightest = q;
    }
    return tightest;
}

// The kernel answers EINVAL when the mask offered is narrower than its own, so the width doubles
// until the call succeeds or the limit is passed.
int affinity_cpus() {
    // The mask may be wider than cpu_set_t on machines with many CPUs.
    for (int width = CPU_SETSIZE; width <= (1 << 20); width *= 2) {
        cpu_set_t* set = CPU_ALLOC(width);
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(width);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) return count;
        if (errno != EINVAL) return 0;
    }
    return 0;
}

int allowed_cpus() {
    int cpus = affinity_cpus();
    try {
        const int quota = cgroup_cpu_quota("/proc/self/mountinfo", "/proc/self/cgroup");
        // An unknown mask must not win as the smaller number, hence the test for 0. A mask of 8
        // with a quota of 3 gives 3, and a mask of 0 with a quota of 3 also gives 3.
        if (quota > 0 && (cpus == 0 || quota < cpus)) cpus = quota;
    } catch (...) {
        // Without memory to read the files, the mask alone decides.
    }
    return cpus > 0 ? cpus : 1;
}

// A positive request is not capped by the mask or the quota, so a caller can ask for more threads
// than there are CPUs.
std::optional<int> resolve_thread_count(int32_t requested) {
    if (requested < 0) return std::nullopt;
    if (requested == 0) return allowed_cpus();
    return requested;
}

}  // namespace zaltruvmix::parallel
