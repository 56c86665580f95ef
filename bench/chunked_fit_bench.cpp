// A fit over chunks (zaltruvmix_chunks.h), its client and chunks run in this
// process one after another, against the sequential driver of the same
// build: what the chunk passes and the chaining cost beyond the fit itself,
// the rounds of refinements a pass needs, and the bytes that would travel
// between a client and its chunks per iteration. Every chunked fit is
// checked against the sequential fit's doubles in the run.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "chunked_driver.hpp"
#include "fit_case.hpp"
#include "fit_size.hpp"
#include "quietly.hpp"
#include "ratio_reporter.hpp"

namespace {

using Size = bench::FitSize;

const Size kSizes[] = {
    {"1e5x3x5_constrained", 100000, 3, 5, 1, 4},
    {"2e5x3x3_constrained", 200000, 3, 3, 1, 4},
};

// n_chunks = 0: the sequential driver.
void fit(benchmark::State& state, Size size, int64_t n_chunks) {
    const support::Problem p = bench::problem_of(size);
    support::Outcome o, sequential;
    if (n_chunks > 0) quietly([&] { support::call(em_zalt_ruv_new, p, sequential); });
    std::vector<int64_t> rows(static_cast<size_t>(n_chunks), size.n_obs / std::max<int64_t>(n_chunks, 1));
    if (n_chunks > 0) rows.back() += size.n_obs - rows.back() * n_chunks;
    support::next_chunking = rows;
    for (auto _ : state) {
        support::chunked_counts = {};
        quietly([&] { support::call(n_chunks > 0 ? support::chunked_fit<ZALTRUVMIX_E_FIRST> : em_zalt_ruv_new, p, o); });
    }
    if (n_chunks == 0) return;
    if (!support::chunked_failures.empty()) return state.SkipWithError(support::chunked_failures.front().c_str());
    if (support::first_difference(o.z, sequential.z) != -1 || support::bits(o.loglik) != support::bits(sequential.loglik))
        return state.SkipWithError("not the sequential driver's bits");
    const support::ChunkedCounts& k = support::chunked_counts;
    state.counters["rounds_per_pass"] = static_cast<double>(k.batches) / static_cast<double>(k.passes);
    state.counters["kB_per_iteration"] =
        static_cast<double>(k.bytes_in + k.bytes_out) / 1000.0 / static_cast<double>(size.max_iter);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Size& s : kSizes) {
        const std::string base = std::string(s.name) + "/sequential";
        benchmark::RegisterBenchmark(base.c_str(), fit, s, 0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
        for (int64_t n : {1, 4, 16, 64}) {
            const std::string name = std::string(s.name) + "/chunks:" + std::to_string(n);
            benchmark::RegisterBenchmark(name.c_str(), fit, s, n)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
            pairs.emplace_back(base + "/iterations:2/real_time", name + "/iterations:2/real_time");
        }
    }
    bench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
