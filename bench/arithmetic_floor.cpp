// What the exact algorithm cannot go below on this machine, one thread, on
// each lane-vector path the processor has: the throughput of the operations a
// cell needs at that path's width, the latency of E's chain of adds, and the
// bandwidth that writing and reading z takes; then the floor of each
// benchmark size.
//
// Operations per (observation x configuration), for L levels and n variables,
// each lane doing one observation (P = L^n configurations):
//   divisions       n L / P (the exponents of the normal factors)
//                   + (L + L^2 + ... + L^n) / P (prefix products of the component densities)
//                   + 1 (density ratio)
//   multiplications 2 n L / P (exponents) + (L + ... + L^n) / P (prefix products) + 1 (pattern term)
//                   + 1 (weight) + n (mean numerators) + 2n (variance numerators)
//   additions       1 (pattern part) + n (mean numerators) + 2 (masses) + n (variance numerators)
//                   + 1 (pattern mass) + 1 (E)
//   E               one add that depends on the one before (the total runs over all cells in order)
//   z               8 bytes written (plus 8 read for ownership) and 8 read again for the variances
// A division, multiplication or addition costs the same per instruction at
// some widths and not at others: each is measured at each width.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/exp_log.hpp"
#include "common/instruction_sets.hpp"
#include "common/lanes.hpp"
#include "common/ordered_arithmetic.hpp"

namespace {

using zaltruvmix::ordered::Pair;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ns per instruction on registers of R doubles over eight independent chains.
// Inlined into the functions below, so that it runs with their instruction set.
template <int32_t R, char op>
[[gnu::always_inline]] inline double per_instruction() {
    using zaltruvmix::lanes::Register;
    Register<R> v[8], y;
    for (int k = 0; k < R; ++k) {
        for (int i = 0; i < 8; ++i) v[i][k] = 1.0 + (i * R + k) * 1e-4;
        y[k] = k % 2 == 0 ? 1.0000001 : 0.9999999;
    }
    const int64_t n = 20000000;
    const double t0 = now();
    for (int64_t k = 0; k < n; ++k)
        for (int i = 0; i < 8; ++i) {
            if constexpr (op == '/') v[i] = v[i] / y;
            if constexpr (op == '*') v[i] = zaltruvmix::lanes::mul_registers(v[i], y);
            if constexpr (op == '+') v[i] = zaltruvmix::lanes::add_registers(v[i], y);
        }
    const double t = now() - t0;
    double sink = 0;
    for (int i = 0; i < 8; ++i) sink += v[i][0];
    if (sink == 12345.0) std::puts("");
    return t / (8.0 * static_cast<double>(n)) * 1e9;
}

struct Throughput {
    double div, mul, add;  // ns per instruction
};

template <int32_t R>
[[gnu::always_inline]] inline Throughput throughput() {
    return {per_instruction<R, '/'>(), per_instruction<R, '*'>(), per_instruction<R, '+'>()};
}

Throughput sse2_throughput() { return throughput<2>(); }
ZALTRUVMIX_BEGIN_TARGET(ZALTRUVMIX_AVX2)
Throughput avx2_throughput() { return throughput<4>(); }
ZALTRUVMIX_END_TARGET
ZALTRUVMIX_BEGIN_TARGET(ZALTRUVMIX_AVX512)
Throughput avx512_throughput() { return throughput<8>(); }
ZALTRUVMIX_END_TARGET

double add_latency() {
    double s = 0.0;
    const double y = 1e-9;
    const int64_t n = 100000000;
    const double t0 = now();
    for (int64_t k = 0; k < n; ++k) s = zaltruvmix::ordered::add(s, y);
    const double t = now() - t0;
    if (s == 12345.0) std::puts("");
    return t / static_cast<double>(n) * 1e9;
}

// ns per 8 bytes written with ordinary stores, then read again.
std::pair<double, double> memory() {
    std::vector<double> a(size_t{64} << 20);  // 512 MB
    std::fill(a.begin(), a.end(), 1.0);       // pages present
    double best_write = 1e300, best_read = 1e300;
    for (int r = 0; r < 3; ++r) {
        double t0 = now();
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i);
        best_write = std::min(best_write, now() - t0);
        t0 = now();
        double s[4] = {0, 0, 0, 0};  // four chains, so that the adds keep up
        for (size_t i = 0; i < a.size(); i += 4)
            for (int k = 0; k < 4; ++k) s[k] = s[k] + a[i + k];
        best_read = std::min(best_read, now() - t0);
        if (s[0] + s[1] + s[2] + s[3] == 1.0) std::puts("");
    }
    const auto n = static_cast<double>(a.size());
    return {best_write / n * 1e9, best_read / n * 1e9};
}

// ns per call of the C library's exp or log on arguments like the drivers'.
template <class F>
double call_cost(F f, double from, double step) {
    const int64_t n = 20000000;
    double s = 0, x = from;
    const double t0 = now();
    for (int64_t k = 0; k < n; ++k, x += step) s += f(x);
    const double t = now() - t0;
    if (s == 12345.0) std::puts("");
    return t / static_cast<double>(n) * 1e9;
}

// ns per value of the library's exp or log, as a fit chooses them, on the
// same arguments in calls of 48 values (16 lanes by 3 levels, as the drivers
// make them at one variable).
double batch_cost(zaltruvmix::exp_log::Path widest, bool is_exp, double from, double step) {
    using namespace zaltruvmix::exp_log;
    const Routines routines = choose(c_library(), widest);
    const int64_t n = 20000000, batch = 48;
    double x[batch], y[batch], s = 0, v = from;
    const double t0 = now();
    for (int64_t k = 0; k < n; k += batch) {
        for (int64_t i = 0; i < batch; ++i, v += step) x[i] = v;
        (is_exp ? exp_each : log_each)(routines, x, y, batch);
        s += y[0];
    }
    const double t = now() - t0;
    if (s == 12345.0) std::puts("");
    return t / static_cast<double>(n) * 1e9;
}

// A lane-vector path: its width, the exp and log a fit on it uses, and its
// arithmetic.
struct Path {
    int32_t bits;
    zaltruvmix::exp_log::Path exp_log;
    Throughput (*measure)();
};

}  // namespace

int main() {
    using zaltruvmix::exp_log::Path;
    namespace isa = zaltruvmix::instruction_sets;
    std::vector<::Path> paths = {{128, Path::kScalar, sse2_throughput}};
    if (isa::has_avx2()) paths.push_back({256, Path::kAvx2, avx2_throughput});
    if (isa::has_avx512()) paths.push_back({512, Path::kAvx512, avx512_throughput});
    const double chain = add_latency();
    const auto [write, read] = memory();
    const double exp_cost = call_cost([](double v) { return std::exp(v); }, -20.0, 1e-6);
    const double log_cost = call_cost([](double v) { return std::log(v); }, 1e-3, 1e-7);
    std::printf("one thread, ns: addsd chain %.3f; z: write %.3f, read %.3f per double;\n"
                "the C library's exp %.2f, log %.2f per call\n",
                chain, write, read, exp_cost, log_cost);
    std::vector<Throughput> measured;
    std::vector<double> exp_costs, log_costs;
    for (const ::Path& p : paths) {
        measured.push_back(p.measure());
        exp_costs.push_back(batch_cost(p.exp_log, true, -20.0, 1e-6));
        log_costs.push_back(batch_cost(p.exp_log, false, 1e-3, 1e-7));
        std::printf("%d-bit: div %.3f, mul %.3f, add %.3f per instruction; exp %.2f, log %.2f per value\n", p.bits,
                    measured.back().div, measured.back().mul, measured.back().add, exp_costs.back(),
                    log_costs.back());
    }
    std::printf("\nns per cell\n%-8s %5s %7s %7s %7s %7s %7s %7s %8s\n", "L, n", "bits", "div", "mul", "add", "E",
                "exp+log", "z", "floor");
    const int sizes[][2] = {{3, 5}, {2, 6}, {3, 1}, {3, 8}};
    for (const auto& s : sizes) {
        const double L = s[0], n = s[1], P = std::pow(L, n);
        // Prefix products per cell: L + L^2 + ... + L^n over L^n.
        const double prefix = (1 - 1 / P) * L / (L - 1);
        const double exponents = n * L / P;
        const double patterns = n > 1 ? 1 : 0;  // one variable has none
        for (size_t k = 0; k < paths.size(); ++k) {
            const Throughput& t = measured[k];
            const double lanes = paths[k].bits / 64.0;
            const double t_div = (exponents + prefix + 1) / lanes * t.div,
                         t_mul = (2 * exponents + prefix + 2 * patterns + 3 * n + (patterns ? 0 : 1)) / lanes * t.mul,
                         t_add = (2 * n + 3 + 2 * patterns) / lanes * t.add, t_chain = chain, t_z = write + read;
            // exp once per (observation, variable, level), log once per
            // observation, the path's own.
            const double t_exp = exp_costs[k] * n * L / P + log_costs[k] / P;
            // The units work side by side; E's chain hides under them only
            // where interleaved, and z's traffic comes on top once the rows
            // leave the caches.
            const double arithmetic = std::max({t_div, t_mul, t_add, t_chain});
            std::printf("%-8s %5d %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f\n",
                        (std::to_string(s[0]) + ", " + std::to_string(s[1])).c_str(), paths[k].bits, t_div, t_mul,
                        t_add, t_chain, t_exp, t_z, arithmetic + t_exp + t_z);
        }
    }
    return 0;
}
