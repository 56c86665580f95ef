// Console reporter that also prints speed ratios between benchmarks measured
// in the same run: each "fast" benchmark against its named baseline.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs of (baseline name, fast name), as Google Benchmark names runs.
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios measured in this run (baseline time / fast time):\n");
        for (const auto& [base, fast] : pairs_) {
            const auto b = seconds_.find(base), f = seconds_.find(fast);
            if (b == seconds_.end() || f == seconds_.end()) continue;
            std::printf("  %-55s %10.2fx  (vs %s)\n", fast.c_str(), b->second / f->second, base.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> seconds_;
};

}  // namespace bench
