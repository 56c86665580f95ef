// Writes src/common/exp_log_check_inputs.hpp, the inputs on which a fit
// compares the vector exp and log with the C library before using them:
//
//     g++ -O2 -std=c++20 -ffp-contract=off -Isrc scripts/exp_log_check_inputs.cpp -o /tmp/check_inputs
//     /tmp/check_inputs > src/common/exp_log_check_inputs.hpp
//
// The vector routines commit to the correctly rounded result wherever the
// exact value is farther than their margin from a rounding boundary, and agree
// with the C library only where the library rounds correctly too. The inputs
// that tell a less accurate library apart are therefore the committed ones
// closest to a boundary: found here by a seeded search over every binade of
// the arguments, keeping those whose value lies between one and two margins
// from a boundary. Then the edges of the vector ranges and special values.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "common/exp_log_kernel.hpp"

namespace {

using namespace zaltruvmix::exp_log_kernel;

// Distance of hi + lo from the nearest rounding boundary, in ulps of y.
double boundary_distance(double hi, double lo, double y) {
    int e;
    std::frexp(y, &e);
    return 0.5 - std::fabs(((hi - y) + lo) / std::ldexp(1.0, e - 53));
}

template <class Kernel>
bool near_boundary(Kernel kernel, double x, double margin) {
    const Vec<2>::F v = {x, x};
    const Result<2> r = kernel(v);
    if (r.to_scalar[0]) return false;
    const double d = boundary_distance(r.hi[0], r.lo[0], r.hi[0] + r.lo[0]);
    return d < 2 * margin;
}

// `per_range` inputs near a boundary from each range [lo, hi) of arguments,
// drawn uniformly in value.
template <class Kernel>
std::vector<double> search(Kernel kernel, double margin, const std::vector<std::pair<double, double>>& ranges,
                           int per_range, std::mt19937_64& random) {
    std::vector<double> found;
    for (const auto& [lo, hi] : ranges) {
        int kept = 0;
        while (kept < per_range) {
            const double u = static_cast<double>(random() >> 11) * 0x1p-53;
            const double x = lo + (hi - lo) * u;
            if (near_boundary(kernel, x, margin)) {
                found.push_back(x);
                ++kept;
            }
        }
    }
    return found;
}

// Hexadecimal floating point; infinities and NaNs (sign and payload) as bits.
void print(const char* name, const std::vector<double>& v) {
    std::printf("inline constexpr double %s[%zu] = {\n", name, v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        std::printf("%s", i % 4 == 0 ? "    " : " ");
        if (std::isfinite(v[i])) {
            std::printf("%a,", v[i]);
        } else {
            uint64_t b;
            std::memcpy(&b, &v[i], sizeof b);
            std::printf("std::bit_cast<double>(uint64_t{0x%016llx}),", static_cast<unsigned long long>(b));
        }
        if (i % 4 == 3) std::printf("\n");
    }
    std::printf("%s};\n", v.size() % 4 ? "\n" : "");
}

}  // namespace

int main() {
    std::mt19937_64 random(20261223);
    const auto exp_kernel = [](Vec<2>::F v) { return exp_vector<2>(v); };
    const auto log_kernel = [](Vec<2>::F v) { return log_vector<2>(v); };

    // exp: both signs of every scale from 2^-50 to the ends of the range.
    std::vector<std::pair<double, double>> exp_ranges;
    for (int e = -50; e <= 9; e += 3) {
        const double a = std::ldexp(1.0, e), b = std::min(std::ldexp(1.0, e + 3), 707.0);
        if (a >= b) break;
        exp_ranges.push_back({a, b});
        exp_ranges.push_back({-b, -a});
    }
    exp_ranges.push_back({700.0, 709.0});
    exp_ranges.push_back({-707.0, -700.0});
    std::vector<double> exp_inputs = search(exp_kernel, kExpMargin, exp_ranges, 4, random);
    for (double x : {kExpLowest, std::nextafter(kExpLowest, 0.0), kExpHighest, std::nextafter(kExpHighest, 0.0),
                     kSmallestNormal, -kSmallestNormal, 0x1p-53, -0x1p-54, 0x1p-30, -0x1p-30, 1.0, -1.0, 0.5,
                     709.782712893384, 709.7827128933841, -708.3964185322641, -708.3964185322642, -720.0, -745.0,
                     -745.1332191019411, -745.1332191019412, -750.0, 0x1p-1074, -0x1p-1074, 0.0, -0.0, 1e308,
                     -1e308, HUGE_VAL, -HUGE_VAL})
        exp_inputs.push_back(x);

    // log: near 1 at every scale with enough doubles to search, then every few binades of the whole range.
    std::vector<std::pair<double, double>> log_ranges;
    for (int e = -42; e <= -2; e += 4) {
        log_ranges.push_back({1.0 + std::ldexp(1.0, e), 1.0 + std::ldexp(1.0, e + 1)});
        log_ranges.push_back({1.0 - std::ldexp(1.0, e + 1), 1.0 - std::ldexp(1.0, e)});
    }
    for (int e = -1022; e < 1023; e += 64) log_ranges.push_back({std::ldexp(1.0, e), std::ldexp(1.0, e + 1)});
    log_ranges.push_back({0.5, 2.0});
    std::vector<double> log_inputs = search(log_kernel, kLogMargin, log_ranges, 4, random);
    double offset;
    const uint64_t offset_bits = zaltruvmix::exp_log_tables::kLogOffset;
    std::memcpy(&offset, &offset_bits, sizeof offset);
    for (double x : {kSmallestNormal, std::nextafter(kSmallestNormal, 1.0), kLargest, std::nextafter(kLargest, 0.0),
                     1.0, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0), 2.0, 0.5, offset,
                     std::nextafter(offset, 0.0), 2 * offset, std::nextafter(2 * offset, 0.0), 0x1p-1074, 0x1p-1060,
                     0.0, -0.0, -1.0, -kSmallestNormal, HUGE_VAL, -HUGE_VAL})
        log_inputs.push_back(x);
    // NaNs of both signs, with and without a payload: the library's bits pass
    // through.
    uint64_t nan_bits[] = {0x7ff8000000000000, 0xfff8000000000000, 0x7ff8000000012345, 0xfff0000000000001};
    for (uint64_t b : nan_bits) {
        double x;
        std::memcpy(&x, &b, sizeof x);
        exp_inputs.push_back(x);
        log_inputs.push_back(x);
    }

    std::printf("// Generated by scripts/exp_log_check_inputs.cpp; do not edit.\n#pragma once\n#include <bit>\n");
    std::printf("#include <cstdint>\n\n");
    std::printf("namespace zaltruvmix::exp_log_check_inputs {\n\n");
    print("kExp", exp_inputs);
    std::printf("\n");
    print("kLog", log_inputs);
    std::printf("\n}  // namespace zaltruvmix::exp_log_check_inputs\n");
}
