/*
 * Works out how many bytes a fit may take and words the refusal when its estimate is larger. A
 * limit the user gives wins outright; otherwise the smaller of two system figures counts. A figure
 * that cannot be read stays empty rather than zero, and an empty limit refuses nothing.
 */
#include "memory_check.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

namespace zaltruvmix::cli {
namespace {

// The system's available memory, or less under a control group's limit.
std::optional<uint64_t> available_memory() {
    std::optional<uint64_t> avail;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        uint64_t kb = 0;
        meminfo >> kb;
        if (key == "MemAvailable:") avail = kb * 1024;
        // Skips the unit after the number, which would otherwise be read as the next key.
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    std::ifstream max_file("/sys/fs/cgroup/memory.max"), current_file("/sys/fs/cgroup/memory.current");
    uint64_t max = 0, current = 0;
    // Without a limit memory.max holds the word "max", so the extraction fails and the system's
    // figure stands.
    if (max_file >> max && current_file >> current) {
        const uint64_t room = max > current ? max - current : 0;
        avail = avail ? std::min(*avail, room) : room;
    }
    return avail;
}

// What the address space may still grow by under RLIMIT_AS.
std::optional<uint64_t> address_space_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    uint64_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    if (!(statm >> pages)) return std::nullopt;
    // The first field of statm is the virtual size in pages, the quantity RLIMIT_AS bounds.
    const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

}  // namespace

std::optional<uint64_t> parse_size(const std::string& s) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(s, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string unit = s.substr(used);
    // Suffixes come off from the end: "64KiB" loses "B", then "i", and leaves "K".
    if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b')) unit.pop_back();
    if (!unit.empty() && unit.back() == 'i') unit.pop_back();
    double scale = 1;
    if (unit.size() > 1) return std::nullopt;
    if (!unit.empty()) {
        const std::string units = "KMGT";
        const size_t at = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0]))));
        if (at == std::string::npos) return std::nullopt;
        // "M" is at index 1, so its scale is 1024^2 = 1048576.
        scale = std::pow(1024.0, static_cast<double>(at + 1));
    }
    // The negated comparison also rejects NaN. The bound lies just under 2^64, beyond which the
    // cast would be undefined.
    if (!(v >= 0) || !std::isfinite(v * scale) || v * scale > 1.8e19) return std::nullopt;
    return static_cast<uint64_t>(v * scale);
}

std::string size_text(double bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // 1536 is divided once and gives "1.5 KiB"; the cap on u keeps the index inside units.
    int u = 0;
    while (bytes >= 1024.0 && u < 6) bytes /= 1024.0, ++u;
    char buf[64];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

MemoryLimit memory_limit(std::optional<uint64_t> max_memory) {
    if (max_memory) return {max_memory, "the limit of --max-memory"};
    const std::optional<uint64_t> avail = available_memory(), room = address_space_room();
    // An unknown figure gives way to the known one.
    if (room && (!avail || *room < *avail)) return {room, "the room left under the address-space limit (ulimit -v)"};
    return {avail, "the available memory"};
}

std::optional<std::string> memory_refusal(const zaltruvmix_estimate& e, uint64_t own, const MemoryLimit& limit) {
    // Added as doubles, since a sum of two uint64_t could wrap round and pass as small.
    const double total = static_cast<double>(e.bytes) + static_cast<double>(own);
    if (!limit.bytes || total <= static_cast<double>(*limit.bytes)) return std::nullopt;
    // The last part is what remains of the total, so it includes own.
    return "the fit needs about " + size_text(total) + " (responsibilities " +
           size_text(static_cast<double>(e.responsibility_bytes)) + ", linking tables " +
           size_text(static_cast<double>(e.table_bytes)) + ", working storage and results " +
           size_text(total - static_cast<double>(e.responsibility_bytes) - static_cast<double>(e.table_bytes)) +
           "), more than " + limit.what + " (" + size_text(static_cast<double>(*limit.bytes)) + ")";
}

}  // namespace zaltruvmix::cli
