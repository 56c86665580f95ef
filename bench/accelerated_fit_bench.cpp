// Plain EM against accelerated EM (SQUAREM) through the host API, each fit
// run to convergence from the default start (the cap raised to 20000): iterations, time and final
// log-likelihood, with the exact mode's plain fit beside them. Every fit runs
// on one thread, as the stable mode does, but for the exact mode's fits of
// the simulated data on every CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "numeric_csv.hpp"
#include "ratio_reporter.hpp"
#include "zaltruvmix_host.h"

namespace {

using Data = support::NumericData;

Data simulated(int64_t n_obs, int32_t n_level, int32_t n_var) {
    uint64_t state = 11;
    auto uniform = [&] {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    };
    Data d{n_obs, n_var, {}};
    d.x.reserve(static_cast<size_t>(n_obs * n_var));
    for (int64_t i = 0; i < n_obs; ++i) {
        const bool diagonal = uniform() < 0.6;
        const int32_t shared = static_cast<int32_t>(uniform() * n_level);
        for (int32_t j = 0; j < n_var; ++j) {
            const int32_t level = diagonal ? shared : static_cast<int32_t>(uniform() * n_level);
            const double u1 = 1.0 - uniform(), u2 = uniform();
            d.x.push_back(level * 1.5 + std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
        }
    }
    return d;
}

const Data& data_set(int64_t which) {
    static const Data sets[] = {support::read_numeric_csv(ZALTRUVMIX_EXAMPLE_CSV), support::read_numeric_csv(ZALTRUVMIX_IRIS_CSV),
                                simulated(200000, 2, 4), simulated(20000, 3, 4)};
    return sets[which];
}

enum Mode { exact_plain, stable_plain, stable_accelerated, exact_plain_all_threads };

struct Case {
    const char* name;
    int64_t data;
    int32_t n_level;
};

void fit(benchmark::State& state, const Case& c, Mode mode, double tol) {
    const Data& d = data_set(c.data);
    const int32_t n_level = c.n_level;
    zaltruvmix_fit_settings s;
    zaltruvmix_default_settings(&s);
    s.n_level = n_level;
    s.tol = tol;
    s.max_iter = 20000;  // plain EM must reach the fixed point too, for the comparison
    s.threads = mode == exact_plain_all_threads ? 0 : 1;
    s.numerics = mode == exact_plain || mode == exact_plain_all_threads ? ZALTRUVMIX_EXACT : ZALTRUVMIX_STABLE;
    s.accelerate = mode == stable_accelerated ? 1 : 0;
    int32_t n_config = 0, n_pattern = 0;
    zaltruvmix_model_size(n_level, d.n_var, &n_config, &n_pattern, nullptr);
    std::vector<double> pi(n_level), alpha(std::max(n_pattern, 1)), mu(d.n_var * n_level), sigma2(mu.size());
    zaltruvmix_fit_result r{};
    r.parameters = {pi.data(), alpha.data(), mu.data(), sigma2.data()};
    for (auto _ : state) zaltruvmix_fit(d.x.data(), d.n_obs, d.n_var, &s, &r, nullptr);
    state.counters["iterations"] = r.iterations;
    state.counters["converged"] = r.status == ZALTRUVMIX_CONVERGED;
    state.counters["threads"] = r.threads;
    char label[64];
    std::snprintf(label, sizeof label, "loglik %.15g", r.loglik);
    state.SetLabel(label);
}

constexpr Case kCases[] = {
    {"faithful_2_levels", 0, 2},
    {"iris_2_levels", 1, 2},
    {"iris_3_levels", 1, 3},
    {"simulated_200000x4_2_levels", 2, 2},
    {"simulated_20000x4_3_levels", 3, 3},
};
constexpr const char* kModes[] = {"exact_plain", "stable_plain", "stable_accelerated", "exact_plain_all_threads"};

// The name Google Benchmark reports for a fit.
std::string name_of(const Case& c, double tol, int mode) {
    char t[16];
    std::snprintf(t, sizeof t, "%g", tol);
    return std::string(c.name) + "/tol_" + t + "/" + kModes[mode] + "/iterations:1";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // The default tolerance, and for the small data sets one at which both
    // fits reach the fixed point (on the simulated ones 1e-10 is below the
    // rounding of a log-likelihood near 10^6).
    for (const double tol : {1e-6, 1e-10})
        for (const Case& c : kCases)
            for (int mode = 0; mode < 4; ++mode) {
                if (tol < 1e-6 && c.data >= 2) continue;
                // The exact engine on every CPU, against one thread of the stable mode.
                if (mode == exact_plain_all_threads && c.data < 2) continue;
                // Iris at 3 levels degenerates in the exact mode: nothing to compare.
                const bool degenerates = c.data == 1 && c.n_level == 3;
                if (mode == exact_plain && degenerates) continue;
                const std::string name = name_of(c, tol, mode);
                benchmark::RegisterBenchmark(name.substr(0, name.size() - 13).c_str(),
                                             [c, mode, tol](benchmark::State& st) { fit(st, c, Mode(mode), tol); })
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1);
                if (mode == exact_plain_all_threads)
                    pairs.emplace_back(name, name_of(c, tol, stable_accelerated));
                if (mode != stable_accelerated) continue;
                pairs.emplace_back(name_of(c, tol, stable_plain), name);
                if (!degenerates) pairs.emplace_back(name_of(c, tol, exact_plain), name);
            }
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
