// The exact replay of a left fold against the plain loop, on the terms of E
// at 10^5 observations, 3 levels and 5 variables: rows of probabilities.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/ordered_arithmetic.hpp"
#include "parallel/fold_replay.hpp"
#include "parallel/thread_count.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace zaltruvmix::parallel;

constexpr size_t kRows = 100000, kRowLength = 243;

// Built on the first call and then shared, so every benchmark folds the same terms from the same
// generator seed.
const std::vector<double>& rows_of_probabilities() {
    static const std::vector<double> terms = [] {
        std::vector<double> t(kRows * kRowLength);
        std::mt19937_64 generator(5);
        // The exponentials range from about 4e-18 to 1, so terms of very different size meet in
        // one sum.
        std::uniform_real_distribution<double> exponent(-40.0, 0.0);
        for (size_t r = 0; r < kRows; ++r) {
            double total = 0.0;
            for (size_t c = 0; c < kRowLength; ++c) total += t[r * kRowLength + c] = std::exp(exponent(generator));
            // Dividing by the row's total makes each row add up to about one, which the guess in
            // replay_guessed depends on.
            for (size_t c = 0; c < kRowLength; ++c) t[r * kRowLength + c] /= total;
        }
        return t;
    }();
    return terms;
}

void plain(benchmark::State& state) {
    const std::vector<double>& t = rows_of_probabilities();
    for (auto _ : state) benchmark::DoNotOptimize(plain_fold(0.0, Terms{t.data(), t.size(), 1}));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// The share of chunks that fall back to the plain loop, on one thread.
double fallback_share(const std::vector<double>& t, size_t length) {
    // s is the true running sum. guess is the cheap estimate of it, from which the binade for each
    // summary is taken.
    double s = 0.0, guess = 0.0;
    size_t fallbacks = 0, chunks = 0;
    for (size_t begin = 0; begin < t.size(); begin += length, ++chunks) {
        const Terms chunk{t.data() + begin, std::min(length, t.size() - begin), 1};
        // Takes guess before this chunk's estimate is added, because the summary needs the sum at
        // the chunk's start.
        const ChunkSummary summary = summarise(chunk, binade_of(guess));
        guess += estimate_sum(chunk);
        // An empty result means the summary could not stand in for the loop at this s. The test
        // comes before s moves on, as it needs the sum in front of the chunk.
        fallbacks += !fold_by_summary(s, summary).has_value();
        s = continue_fold(s, summary, chunk);
    }
    // With 4096 terms a chunk there are 5933 chunks, the last one of 2528 terms. Thirty fallbacks
    // would give a share of about 0.005.
    return static_cast<double>(fallbacks) / static_cast<double>(chunks);
}

void replay(benchmark::State& state, int threads, size_t length) {
    const std::vector<double>& t = rows_of_probabilities();
    // The reference sum is taken once, outside the timed loop.
    const double expected = plain_fold(0.0, Terms{t.data(), t.size(), 1});
    for (auto _ : state) {
        const double s = replay_fold(0.0, Terms{t.data(), t.size(), 1}, length, threads);
        // Compares bytes, which is stricter than ==: 0.0 and -0.0 would compare equal there.
        if (std::memcmp(&s, &expected, sizeof s) != 0) state.SkipWithError("not the plain loop's bits");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
    // Walks the terms again on one thread after timing has ended, so it adds nothing to the
    // measured time.
    state.counters["fallback_share"] = fallback_share(t, length);
}

// One pass over the terms: each row adds about one, so the running sum at a
// chunk's start is guessed from its position.
void replay_guessed(benchmark::State& state, int threads, size_t length) {
    const std::vector<double>& t = rows_of_probabilities();
    const double expected = plain_fold(0.0, Terms{t.data(), t.size(), 1});
    // Sized for one entry per chunk and reused by every pass, which keeps its allocation out of
    // the loop.
    ReplayScratch scratch(chunk_count(t.size(), length));
    for (auto _ : state) {
        double s = 0.0;
        auto body = [&](Worker& w) {
            // Chunk c starts at term c * length, that is after c * length / 243 rows. Chunk 10
            // starts at term 40960, so its guess is about 168.6.
            const double r = replay_fold_guessed(w, 0.0, Terms{t.data(), t.size(), 1}, length, scratch, [&](size_t c) {
                return static_cast<double>(c * length) / static_cast<double>(kRowLength);
            });
            // The workers share s, so only worker 0 stores its result. The others would race with
            // it.
            if (w.index() == 0) s = r;
        };
        Team::run(threads, body);
        if (std::memcmp(&s, &expected, sizeof s) != 0) state.SkipWithError("not the plain loop's bits");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// What a team costs: starting and joining it, and one barrier of it.
void team_start(benchmark::State& state, int threads) {
    // An empty body leaves just the cost of starting and joining the threads.
    auto nothing = [](Worker&) {};
    for (auto _ : state) benchmark::DoNotOptimize(Team::run(threads, nothing));
}

void team_barrier(benchmark::State& state, int threads) {
    // A thousand barriers per team spread the cost of starting it thinly. Items are counted in
    // barriers, so the item rate reads as barriers per second.
    constexpr int kRounds = 1000;
    auto rounds = [](Worker& w) {
        for (int r = 0; r < kRounds; ++r) w.sync();
    };
    for (auto _ : state) Team::run(threads, rounds);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds);
}

// The first four counts are used whatever the machine allows. With 16 CPUs allowed the list
// becomes 1, 2, 4, 8, 16; with 6 it stays at four entries.
std::vector<int> thread_counts() {
    std::vector<int> counts = {1, 2, 4, 8};
    const int all = allowed_cpus();
    if (all > 8) counts.push_back(all);
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Real time is used because the CPU time of the main thread would miss the work of the other
    // workers.
    benchmark::RegisterBenchmark("fold/plain", plain)->Unit(benchmark::kMillisecond)->UseRealTime();
    std::vector<std::pair<std::string, std::string>> pairs;
    using Replay = void (*)(benchmark::State&, int, size_t);
    const std::pair<const char*, Replay> variants[] = {{"fold/replay", replay}, {"fold/replay_one_pass", replay_guessed}};
    for (const auto& [variant, run] : variants)
        for (const int threads : thread_counts()) {
            const std::string name = std::string(variant) + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), run, threads, size_t{4096})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            // UseRealTime appends "/real_time" to the reported name, so both names carry it here,
            // as in "fold/replay/threads:4/real_time".
            pairs.emplace_back("fold/plain/real_time", name + "/real_time");
        }
    for (const int threads : thread_counts()) {
        benchmark::RegisterBenchmark(("team/start_and_join/threads:" + std::to_string(threads)).c_str(), team_start,
                                     threads)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("team/1000_barriers/threads:" + std::to_string(threads)).c_str(), team_barrier,
                                     threads)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    bench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
