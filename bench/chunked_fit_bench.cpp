// A fit over chunks (zaltruvmix_chunks.h), its client and chunks in this
// process, against the sequential and the threaded driver of the same build:
// wall time per iteration (the difference between the least of kRounds fits
// of kLong and of kShort iterations, so that set-up, the start and the
// first passes without guesses drop out), its ratio to the driver's measured
// in the same rounds in turn, the refinement rounds a pass needs, and the
// bytes that would travel between a client and its chunks per iteration. The chunks of a round run one after another, or on as many
// threads as chunks up to the cores this process may use; their passes are
// linked by the chain's refinement rounds, or by the chunks themselves in
// row order ("linked"). Every chunked fit is checked against the sequential
// fit's doubles in the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chunked_driver.hpp"
#include "fit_case.hpp"
#include "fit_size.hpp"
#include "quietly.hpp"
#include "ratio_reporter.hpp"
#include "threaded_driver.hpp"

namespace {

using Size = bench::FitSize;

const Size kSizes[] = {
    {"1e5x3x5_constrained", 100000, 3, 5, 1, 0},
    {"2e5x3x3_constrained", 200000, 3, 3, 1, 0},
};
constexpr int32_t kShort = 4, kLong = 20, kRounds = 3;

using bench::threaded;
using bench::threads_of_next_fit;

struct Runner {
    int64_t chunks;   // 0: a driver of zaltruvmix.h
    int32_t threads;  // of the threaded driver or of the chunks; 0 with chunks 0: the sequential driver
    bool linked = false;  // the chunks link the passes (zaltruvmix_chunk_link)
};

// Sets the drivers' options for runner r and returns its driver.
auto prepare(const Size& size, Runner r) {
    std::vector<int64_t> rows(static_cast<size_t>(r.chunks), size.n_obs / std::max<int64_t>(r.chunks, 1));
    if (r.chunks > 0) rows.back() += size.n_obs - rows.back() * r.chunks;
    support::next_chunking = rows;
    support::chunked_options.threads = r.threads;
    support::chunked_options.links = r.linked;
    threads_of_next_fit = r.threads;
    return r.chunks > 0 ? support::chunked_fit<ZALTRUVMIX_E_FIRST> : r.threads > 0 ? threaded : em_zalt_ruv_new;
}

// The runner's time per iteration, and (counter "vs_baseline") the
// baseline's over the runner's, the two measured round by round in turn,
// so that the ratio sees the same machine.
void fit(benchmark::State& state, Size size, Runner runner, Runner baseline) {
    support::Problem p = bench::problem_of(size);
    support::Outcome o, other, sequential;
    auto seconds_of = [&](int32_t iterations, Runner r, support::Outcome& out) {
        auto driver = prepare(size, r);
        p.max_iter = iterations;
        const auto started = std::chrono::steady_clock::now();
        quietly([&] { support::call(driver, p, out); });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    const bool paired = runner.chunks > 0;
    for (auto _ : state) {
        // The least of each length over rounds: on a shared machine the
        // other processes only ever add time.
        double least[2][2] = {{INFINITY, INFINITY}, {INFINITY, INFINITY}};  // [runner, baseline][short, long]
        for (int32_t round = 0; round < kRounds; ++round) {
            least[0][0] = std::min(least[0][0], seconds_of(kShort, runner, o));
            support::chunked_counts = {};
            least[0][1] = std::min(least[0][1], seconds_of(kLong, runner, o));
            if (!paired) continue;
            least[1][0] = std::min(least[1][0], seconds_of(kShort, baseline, other));
            least[1][1] = std::min(least[1][1], seconds_of(kLong, baseline, other));
        }
        const double mine = (least[0][1] - least[0][0]) / (kLong - kShort);
        state.SetIterationTime(mine);
        if (paired) state.counters["vs_baseline"] = (least[1][1] - least[1][0]) / (kLong - kShort) / mine;
    }
    seconds_of(kLong, {0, 0}, sequential);
    support::chunked_options = {};
    if (!support::chunked_failures.empty()) return state.SkipWithError(support::chunked_failures.front().c_str());
    if (support::first_difference(o.z, sequential.z) != -1 || support::bits(o.loglik) != support::bits(sequential.loglik))
        return state.SkipWithError("not the sequential driver's bits");
    if (!paired) return;
    const support::ChunkedCounts& k = support::chunked_counts;
    state.counters["rounds_per_pass"] = static_cast<double>(k.passes + k.batches) / static_cast<double>(k.passes);
    state.counters["kB_per_iteration"] = static_cast<double>(k.bytes_in + k.bytes_out) / 1000.0 / kLong;
}

std::string name_of(const Size& s, Runner r) {
    const std::string threads = "/threads:" + std::to_string(r.threads);
    if (r.chunks == 0) return std::string(s.name) + (r.threads > 0 ? "/threaded" + threads : "/sequential");
    return std::string(s.name) + "/chunks:" + std::to_string(r.chunks) + threads + (r.linked ? "/linked" : "");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int32_t cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> registered;
    auto add = [&](const Size& s, Runner r, Runner baseline) {
        const std::string name = name_of(s, r);
        if (registered.insert(name).second)
            benchmark::RegisterBenchmark(name.c_str(), fit, s, r, baseline)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(1);
        return name + "/iterations:1/manual_time";
    };
    for (const Size& s : kSizes) {
        const Runner sequential{0, 0};
        const std::string sequential_name = add(s, sequential, sequential);
        for (int64_t n : {1, 4, 16, 64}) {
            // On one core, against the sequential driver; on as many cores as
            // chunks, against the threaded driver on those cores.
            for (bool linked : {false, true}) {
                pairs.emplace_back(sequential_name, add(s, {n, 1, linked}, sequential));
                if (n == 1) continue;
                const int32_t t = static_cast<int32_t>(std::min<int64_t>(n, cores));
                const Runner threads{0, t};
                pairs.emplace_back(add(s, threads, threads), add(s, {n, t, linked}, threads));
            }
        }
    }
    bench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
