// The threaded drivers against the sequential driver of the same build, on
// the sizes of the parallel-fitting issue; wall-clock time, the trace going to
// /dev/null. Every threaded fit is checked against the sequential fit's
// doubles in the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fit_case.hpp"
#include "fit_size.hpp"
#include "quietly.hpp"
#include "ratio_reporter.hpp"
#include "threaded_driver.hpp"

namespace {

using Size = bench::FitSize;

const Size kSizes[] = {
    {"1e5x3x5_constrained", 100000, 3, 5, 1, 2},
    {"1e6x3x1_constrained", 1000000, 3, 1, 1, 3},
    {"2e4x3x8_constrained", 20000, 3, 8, 1, 1},
    {"1e4x2x6_unconstrained", 10000, 2, 6, 0, 3},
};

using bench::threaded;
using bench::threads_of_next_fit;

// threads < 0: the sequential driver.
void fit(benchmark::State& state, Size size, int32_t threads) {
    const support::Problem p = bench::problem_of(size);
    support::Outcome o;
    support::Outcome sequential;
    if (threads >= 0) quietly([&] { support::call(em_zalt_ruv_new, p, sequential); });
    threads_of_next_fit = threads;
    for (auto _ : state) quietly([&] { support::call(threads >= 0 ? threaded : em_zalt_ruv_new, p, o); });
    if (threads >= 0 && (support::first_difference(o.z, sequential.z) != -1 ||
                        support::bits(o.loglik) != support::bits(sequential.loglik)))
        state.SkipWithError("not the sequential driver's bits");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // 0: every CPU this process may use.
    const std::vector<int32_t> counts = {2, 4, 8, 0};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Size& s : kSizes) {
        const std::string base = std::string(s.name) + "/sequential";
        benchmark::RegisterBenchmark(base.c_str(), fit, s, -1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
        for (int32_t t : counts) {
            const std::string name = std::string(s.name) + "/threads:" + (t ? std::to_string(t) : "all");
            benchmark::RegisterBenchmark(name.c_str(), fit, s, t)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
            pairs.emplace_back(base + "/iterations:2/real_time", name + "/iterations:2/real_time");
        }
    }
    bench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
