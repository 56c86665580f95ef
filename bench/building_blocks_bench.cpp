// One row of responsibilities (nest_ez_k): the library against the literal
// recursion, which evaluates the whole mixture density at every configuration.
#include <benchmark/benchmark.h>

#include <random>

#include "ratio_reporter.hpp"
#include "reference.hpp"
#include "test_support.hpp"

namespace {

// Times one call per iteration on inputs built before the loop, so table set-up and random draws
// stay out of the measurement; main then pairs the two instantiations by name for the ratio.
template <bool literal>
void row_of_z(benchmark::State& state) {
    const auto n_level = static_cast<int32_t>(state.range(0)), n_var = static_cast<int32_t>(state.range(1));
    const auto t = support::tables(n_level, n_var);
    // The fixed seed and draw order give both instantiations identical inputs for the same sizes.
    std::mt19937_64 rng(1);
    const int32_t n_obs = 4, obs = 2, pos = 1;
    const auto x = support::uniform(rng, n_obs * n_var, -1, 3);
    const auto mu = support::uniform(rng, n_var * n_level, -1, 3);
    const auto sigma2 = support::uniform(rng, n_var * n_level, 0.5, 2);
    // At least one alpha, so data() points at an element even when n_pattern is 0.
    const std::vector<double> pi(n_level, 1.0 / t.n_config), alpha(std::max(t.n_pattern, 1), 1.0 / t.n_config);
    std::vector<double> z(n_obs * t.n_config);
    std::vector<int32_t> config(n_var, 0);
    auto* fn = literal ? ref::nest_ez_k : nest_ez_k;
    for (auto _ : state) {
        fn(&n_obs, &n_level, &n_var, &obs, &pos, &t.n_pattern, config.data(), t.pattern_of.data(), z.data(),
           pi.data(), alpha.data(), x.data(), mu.data(), sigma2.data());
        // Makes z's address escape, so that the clobber below forces its writes to count as
        // observed.
        benchmark::DoNotOptimize(z.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(row_of_z<true>)->Name("nest_ez_k/literal")->Args({3, 5})->Args({2, 8})->Unit(benchmark::kMicrosecond);
BENCHMARK(row_of_z<false>)->Name("nest_ez_k/library")->Args({3, 5})->Args({2, 8})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Names must match the registered name plus its arguments: Args({3, 5}) appends "/3/5".
    bench::RatioReporter reporter({{"nest_ez_k/literal/3/5", "nest_ez_k/library/3/5"},
                                   {"nest_ez_k/literal/2/8", "nest_ez_k/library/2/8"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
