// The linking tables of one model size: the hash lookup of linking_matrix
// against the scan it replaced (kept in the library as its fallback), which
// compares each configuration's composition with every known pattern, and
// against the literal recursion of tests/reference.
#include <benchmark/benchmark.h>

#include "configuration_space/configuration_space.hpp"
#include "ratio_reporter.hpp"
#include "reference.hpp"
#include "test_support.hpp"

namespace {

// Chosen as a template argument, so the choice costs nothing inside the timed loop.
enum class Algorithm { lookup, scan, literal };

template <Algorithm algorithm>
void linking_tables(benchmark::State& state) {
    const auto n_level = static_cast<int32_t>(state.range(0)), n_var = static_cast<int32_t>(state.range(1));
    // Configurations number n_level to the power n_var: 10000 for 100 levels and 2 variables,
    // 59049 for 3 and 10. room is the number of patterns the tables must hold.
    const int64_t n_config = support::power(n_level, n_var), room = support::pattern_room(n_level, n_var);
    std::vector<int32_t> pattern_of(n_config), diag_mark(n_config), table(room * n_level), multiplicity(room),
        config(n_var);
    // Named constants because the routines take their arguments by address.
    const int32_t n_obs = 0, pos = 1;
    for (auto _ : state) {
        // Each pass must start from cleared tables, not from the previous pass's result. The
        // clearing is timed, equally for the three algorithms.
        std::fill(pattern_of.begin(), pattern_of.end(), 0);
        std::fill(diag_mark.begin(), diag_mark.end(), 0);
        int32_t n_pattern = 0;
        if constexpr (algorithm == Algorithm::literal)
            ref::linking_matrix(&n_obs, &n_level, &n_var, &pos, &n_pattern, multiplicity.data(), config.data(),
                                table.data(), pattern_of.data(), diag_mark.data());
        else
            zaltruvmix::link_configurations(
                algorithm == Algorithm::lookup ? zaltruvmix::PatternSearch::lookup : zaltruvmix::PatternSearch::scan,
                &n_obs, &n_level, &n_var, &pos, &n_pattern, multiplicity.data(), config.data(), table.data(),
                pattern_of.data(), diag_mark.data());
        // The tables were sized by room, so a search that merges or splits patterns shows up as a
        // different count.
        if (n_pattern != room) state.SkipWithError("wrong pattern count");
        benchmark::DoNotOptimize(pattern_of.data());
        // Makes the compiler treat the table writes as observed, so they cannot be removed.
        benchmark::ClobberMemory();
    }
    state.counters["configurations"] = static_cast<double>(n_config);
    state.counters["patterns"] = static_cast<double>(room);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({100, 2})->Args({6, 6})->Args({3, 10})->Args({12, 4})->Unit(benchmark::kMillisecond);
}

BENCHMARK(linking_tables<Algorithm::lookup>)->Name("linking_matrix/lookup")->Apply(sizes);
BENCHMARK(linking_tables<Algorithm::scan>)->Name("linking_matrix/scan")->Apply(sizes);
// The literal recursion runs at two of the four sizes, and the pairs in main name it for those two
// only.
BENCHMARK(linking_tables<Algorithm::literal>)->Name("linking_matrix/literal")->Args({100, 2})->Args({6, 6})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::pair<std::string, std::string>> pairs;
    // The benchmark library appends the arguments to the name, so Args({100, 2}) is reported as
    // "linking_matrix/scan/100/2". These strings must follow the lists in sizes and in the literal
    // registration.
    for (const char* size : {"100/2", "6/6", "3/10", "12/4"})
        pairs.emplace_back(std::string("linking_matrix/scan/") + size, std::string("linking_matrix/lookup/") + size);
    for (const char* size : {"100/2", "6/6"})
        pairs.emplace_back(std::string("linking_matrix/literal/") + size,
                           std::string("linking_matrix/lookup/") + size);
    bench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
