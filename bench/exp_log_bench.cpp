// ns per call of the vector exp and log against the C library's, in one run:
// arguments like the drivers' (normal exponents in [-20, 0], mixture densities
// in [1e-6, 1]) and over their whole vector ranges. Every result is checked
// against the C library's bits as it is timed. "SSE2" is the same kernel two
// lanes wide on SSE2 alone, as this file is compiled, which the library does
// not use: it measured slower than the C library.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "common/exp_log.hpp"
#include "common/exp_log_kernel.hpp"

namespace {

using namespace zaltruvmix::exp_log;
namespace kernel = zaltruvmix::exp_log_kernel;

void exp_sse2(const double* x, double* y, int64_t n) {
    kernel::apply<2>([](auto v) { return kernel::exp_vector<2>(v); }, [](double v) { return std::exp(v); }, x, y, n);
}
void log_sse2(const double* x, double* y, int64_t n) {
    kernel::apply<2>([](auto v) { return kernel::log_vector<2>(v); }, [](double v) { return std::log(v); }, x, y, n);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Case {
    const char* name;
    bool is_exp;
    std::vector<double> x;
};

using Run = std::function<void(const double*, double*, int64_t)>;

// Least ns per value of each run over rounds of `repeat` passes through x,
// the runs taking turns within every round so that the load of a shared
// machine falls on all alike; every run's results checked against `want`.
std::vector<double> least_ns(const std::vector<double>& x, const std::vector<double>& want,
                             const std::vector<Run>& runs) {
    const int repeat = 200;
    std::vector<double> best(runs.size(), 1e300), y(x.size());
    for (int round = 0; round < 7; ++round)
        for (size_t r = 0; r < runs.size(); ++r) {
            const double t0 = now();
            for (int k = 0; k < repeat; ++k) runs[r](x.data(), y.data(), static_cast<int64_t>(x.size()));
            best[r] = std::min(best[r], now() - t0);
            if (std::memcmp(y.data(), want.data(), y.size() * sizeof(double)) != 0) {
                std::printf("run %zu: the results differ from the C library's\n", r);
                std::exit(1);
            }
        }
    for (double& b : best) b = b / (repeat * static_cast<double>(x.size())) * 1e9;
    return best;
}

}  // namespace

int main() {
    std::mt19937_64 random(1);
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(random() >> 11) * 0x1p-53); };
    const int n = 4096;
    std::vector<Case> cases = {{"exp, [-20, 0]", true, {}},
                               {"exp, [-707, 709]", true, {}},
                               {"log, [1e-6, 1]", false, {}},
                               {"log, every binade", false, {}}};
    for (int i = 0; i < n; ++i) {
        cases[0].x.push_back(uniform(-20.0, 0.0));
        cases[1].x.push_back(uniform(-707.0, 709.0));
        cases[2].x.push_back(std::exp(uniform(std::log(1e-6), 0.0)));
        cases[3].x.push_back(std::ldexp(uniform(1.0, 2.0), static_cast<int>(uniform(-1022.0, 1023.0))));
    }
    const Reference c = c_library();
    const Path vector_paths[] = {Path::kAvx2, Path::kAvx512};
    std::printf("%-20s %10s %10s %8s %10s %8s %10s %8s\n", "arguments", "C library", "SSE2", "ratio", "AVX2", "ratio",
                "AVX-512", "ratio");
    for (const Case& cs : cases) {
        std::vector<double> want(cs.x.size());
        for (size_t i = 0; i < cs.x.size(); ++i) want[i] = cs.is_exp ? std::exp(cs.x[i]) : std::log(cs.x[i]);
        std::vector<Run> runs = {[&](const double* x, double* out, int64_t m) {
                                     for (int64_t i = 0; i < m; ++i) out[i] = cs.is_exp ? std::exp(x[i]) : std::log(x[i]);
                                 },
                                 cs.is_exp ? exp_sse2 : log_sse2};
        for (Path path : vector_paths)
            if (available(path))
                runs.push_back([&, path](const double* x, double* out, int64_t m) {
                    (cs.is_exp ? exp_each : log_each)(Routines{path, c}, x, out, m);
                });
        const std::vector<double> ns = least_ns(cs.x, want, runs);
        const double library = ns[0];
        std::printf("%-20s %10.2f", cs.name, library);
        // A path the processor lacks shows as 0.
        for (size_t k = 1; k < 4; ++k) {
            const double t = k < ns.size() ? ns[k] : 0.0;
            std::printf(" %10.2f %7.2fx", t, t > 0 ? library / t : 0.0);
        }
        std::printf("\n");
    }
}
