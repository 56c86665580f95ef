// What the exact algorithm cannot go below on this machine, one thread: the
// throughput of the operations a cell needs (SSE2 pairs, as the drivers run
// them), the latency of E's chain of adds, and the bandwidth that writing and
// reading z takes; then the floor of each benchmark size.
//
// Operations per (observation x configuration), for L levels and n variables,
// each lane doing one observation:
//   divisions       L/(L-1) (prefix products of the component densities) + 1 (density ratio)
//   multiplications L/(L-1) (prefix products) + 1 (pattern term) + 1 (weight) + n (mean numerators)
//                   + 2n (variance numerators)
//   additions       1 (pattern part) + n (mean numerators) + 2 (masses) + n (variance numerators)
//                   + 1 (pattern mass) + 1 (E)
//   E               one add that depends on the one before (the total runs over all cells in order)
//   z               8 bytes written (plus 8 read for ownership) and 8 read again for the variances
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/exp_log.hpp"
#include "common/ordered_arithmetic.hpp"

namespace {

using zaltruvmix::ordered::Pair;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ns per operation (one pair) over eight independent chains.
template <class Op>
double pair_throughput(Op op) {
    Pair v[8];
    for (int i = 0; i < 8; ++i) v[i] = Pair{1.0 + i * 1e-3, 1.0 - i * 1e-3};
    const Pair y{1.0000001, 0.9999999};
    const int64_t n = 20000000;
    const double t0 = now();
    for (int64_t k = 0; k < n; ++k)
        for (int i = 0; i < 8; ++i) v[i] = op(v[i], y);
    const double t = now() - t0;
    double sink = 0;
    for (int i = 0; i < 8; ++i) sink += v[i][0] + v[i][1];
    if (sink == 12345.0) std::puts("");
    return t / (8.0 * static_cast<double>(n)) * 1e9;
}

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
double batch_cost(bool is_exp, double from, double step) {
    using namespace zaltruvmix::exp_log;
    const Routines routines = choose();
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

}  // namespace

int main() {
    using zaltruvmix::ordered::add;
    using zaltruvmix::ordered::mul;
    const double div = pair_throughput([](Pair a, Pair b) { return a / b; });
    const double mult = pair_throughput([](Pair a, Pair b) { return mul(a, b); });
    const double sum = pair_throughput([](Pair a, Pair b) { return add(a, b); });
    const double chain = add_latency();
    const auto [write, read] = memory();
    const double exp_cost = call_cost([](double v) { return std::exp(v); }, -20.0, 1e-6);
    const double log_cost = call_cost([](double v) { return std::log(v); }, 1e-3, 1e-7);
    const double vector_exp_cost = batch_cost(true, -20.0, 1e-6);
    const double vector_log_cost = batch_cost(false, 1e-3, 1e-7);
    std::printf("one thread, ns: divpd %.3f, mulpd %.3f, addpd %.3f (per pair, independent); addsd chain %.3f;\n"
                "z: write %.3f, read %.3f per double; the C library's exp %.2f, log %.2f per call;\n"
                "the library's (%s) exp %.2f, log %.2f per value\n\n",
                div, mult, sum, chain, write, read, exp_cost, log_cost,
                zaltruvmix::exp_log::choose().path == zaltruvmix::exp_log::Path::kAvx2 ? "AVX2" : "the C library's",
                vector_exp_cost, vector_log_cost);
    std::printf("%-8s %7s %7s %7s %7s %7s %7s %8s\n", "L, n", "div", "mul", "add", "E", "exp+log", "z", "floor");
    const int sizes[][2] = {{3, 5}, {2, 6}, {3, 1}, {3, 8}};
    for (const auto& s : sizes) {
        const double L = s[0], n = s[1];
        // Prefix products per cell: L + L^2 + ... + L^n over L^n.
        const double prefix = (1 - std::pow(L, -n)) * L / (L - 1);
        const double patterns = n > 1 ? 1 : 0;  // one variable has none
        // Two lanes per instruction.
        const double t_div = (prefix + 1) / 2 * div,
                     t_mul = (prefix + 2 * patterns + 3 * n) / 2 * mult + (patterns ? 0 : mult / 2),
                     t_add = (2 * n + 3 + 2 * patterns) / 2 * sum, t_chain = chain, t_z = write + read;
        // exp once per (observation, variable, level), log once per observation,
        // the library's own.
        const double t_exp = vector_exp_cost * n * L / std::pow(L, n) + vector_log_cost / std::pow(L, n);
        // The units work side by side; E's chain hides under them only where
        // interleaved, and z's traffic comes on top once the rows leave the caches.
        const double arithmetic = std::max({t_div, t_mul, t_add, t_chain});
        std::printf("%-8s %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f\n",
                    (std::to_string(s[0]) + ", " + std::to_string(s[1])).c_str(), t_div, t_mul, t_add, t_chain,
                    t_exp, t_z, arithmetic + t_exp + t_z);
    }
    return 0;
}
