/*
 * Builds the failures thrown towards the C boundary and copies their text and place into the
 * caller's fixed-size report.
 */
#include "c_boundary/failure.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zaltruvmix::boundary {
namespace {

template <size_t N>
void copy_cut(char (&to)[N], const std::string& from) {
    // One byte is kept for the terminator, so a text of N bytes or more loses its tail.
    const size_t n = std::min(from.size(), N - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

}  // namespace

void invalid(const std::string& argument, const std::string& text, int64_t row, int64_t column) {
    throw Failure{ZALTRUVMIX_INVALID_INPUT, argument + ": " + text, argument, row, column};
}

void require(const void* pointer, const std::string& argument) {
    if (pointer == nullptr) invalid(argument, "is NULL");
}

void out_of_memory(const std::string& what, uint64_t bytes) {
    // No argument is to blame here, so its name stays empty and the row and column 0.
    throw Failure{ZALTRUVMIX_OUT_OF_MEMORY, what + " (" + bytes_text(bytes) + ") could not be had", "", 0, 0};
}

void write(zaltruvmix_report* report, const std::string& message, const std::string& argument, int64_t row,
           int64_t column) {
    // Without a report the caller of `guarded` still gets the status.
    if (report == nullptr) return;
    copy_cut(report->message, message);
    copy_cut(report->argument, argument);
    report->row = row;
    report->column = column;
}

std::string bytes_text(uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes);
    // Counts the divisions by 1024: 1610612736 takes three and prints as "1.5 GiB"; stopping at 6
    // keeps the index inside units.
    int u = 0;
    while (v >= 1024.0 && u < 6) v /= 1024.0, ++u;
    char buf[64];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

}  // namespace zaltruvmix::boundary
