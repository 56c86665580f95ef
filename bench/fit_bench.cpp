// Fitting drivers: the library against the literal algorithm, the cost per
// (observation x configuration) as the problem grows, and the trace formatter
// against printf, line by line and in the fit's runs of detail lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "em_fit/trace.hpp"
#include "fit_case.hpp"
#include "quietly.hpp"
#include "ratio_reporter.hpp"

namespace {

// The outcome leaves the lambda through the captured reference, since the call hands nothing back.
// The time of quietly itself is part of whatever a caller measures around this function.
support::Outcome run_quietly(support::Driver driver, const support::Problem& p) {
    support::Outcome o;
    quietly([&] { o = support::run(driver, p); });
    return o;
}

// Zero tolerance keeps a fit from stopping early, so the iteration count is the one asked for. The
// first argument to make_problem stays 7, so two problems of one shape differ only in max_iter,
// which scaling relies on when it subtracts their times.
support::Problem constrained_problem(int32_t n_obs, int32_t n_level, int32_t n_var, int32_t iterations) {
    auto p = support::make_problem(7, n_obs, n_level, n_var);
    p.constrain = 1;
    p.tol = 0;
    p.max_iter = iterations;
    return p;
}

// (a), (b): 200 observations, 3 levels, 5 variables, 3 iterations.
template <bool literal, bool m_first>
void driver_vs_literal(benchmark::State& state) {
    // Built outside the timed loop, with the same arguments for the literal and the library
    // variant, so both fit the same data.
    auto p = constrained_problem(200, 3, 5, 3);
    // The M-first drivers are given responsibilities to start from, here the z that an E-first fit
    // of one iteration leaves. The inner lambda changes a copy, so p keeps its three iterations
    // for the timed fits.
    if (m_first) p.z = support::run(em_zalt_ruv_new, [&] { auto q = p; q.max_iter = 1; return q; }()).z;
    support::Driver d = m_first ? (literal ? ref::em_zalt_ruv_new_me : em_zalt_ruv_new_me)
                                : (literal ? ref::em_zalt_ruv_new : em_zalt_ruv_new);
    // The problem goes in by const reference, so each pass starts from the same input. Using
    // loglik keeps the compiler from dropping the fit.
    for (auto _ : state) benchmark::DoNotOptimize(run_quietly(d, p).loglik);
}
// A fixed count of two bounds the time spent in the literal algorithm. It also adds
// "/iterations:2" to the reported name, which the pairs in main have to spell out.
BENCHMARK(driver_vs_literal<true, false>)->Name("e_first/literal")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(driver_vs_literal<false, false>)->Name("e_first/library")->Unit(benchmark::kMillisecond);
BENCHMARK(driver_vs_literal<true, true>)->Name("m_first/literal")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(driver_vs_literal<false, true>)->Name("m_first/library")->Unit(benchmark::kMillisecond);

// (c): time per iteration per (observation x configuration), constrained.
// Ten iterations less one: the fixed cost of the starting evaluation cancels.
void scaling(benchmark::State& state) {
    // The ranges come in the order in which scaling_sizes passes them: observations, levels,
    // variables.
    const auto n_obs = static_cast<int32_t>(state.range(0)), n_level = static_cast<int32_t>(state.range(1)),
               n_var = static_cast<int32_t>(state.range(2));
    // One iteration against four on the same data: the difference of the two times holds three
    // iterations, hence the division by 3.0 below. Change one of these counts and that divisor
    // must follow.
    auto p1 = constrained_problem(n_obs, n_level, n_var, 1), p4 = constrained_problem(n_obs, n_level, n_var, 4);
    double per_entry = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        run_quietly(em_zalt_ruv_new, p1);
        const auto t1 = std::chrono::steady_clock::now();
        run_quietly(em_zalt_ruv_new, p4);
        const auto t2 = std::chrono::steady_clock::now();
        // For example, 0.5 s for the short fit and 1.4 s for the long one give (1.4 - 0.5) / 3 =
        // 0.3 s per iteration.
        const double iteration = (std::chrono::duration<double>(t2 - t1).count() -
                                  std::chrono::duration<double>(t1 - t0).count()) / 3.0;
        // An entry is one observation under one configuration. An iteration of 8 ms over 1000
        // observations and 8 configurations comes to 1e-6 s per entry, reported as 1000 ns.
        per_entry = iteration / (static_cast<double>(n_obs) * static_cast<double>(p1.t.n_config));
        // Reports the derived time in place of the loop's wall time, which would cover both whole
        // fits. It takes effect through UseManualTime in the registration.
        state.SetIterationTime(iteration);
    }
    state.counters["ns_per_obs_config"] = per_entry * 1e9;
    state.counters["n_config"] = static_cast<double>(p1.t.n_config);
}
void scaling_sizes(benchmark::internal::Benchmark* b) {
    const std::pair<int, int> shapes[] = {{2, 3}, {3, 2}, {2, 6}, {4, 3}, {3, 4}, {2, 8}, {3, 5}, {2, 10}, {3, 8}};
    for (int n_obs : {1000, 10000, 100000})
        for (auto [l, v] : shapes) {
            // The limit of 1e8 entries drops only the two largest shapes at 100000 observations:
            // 2^10 gives 1.024e8 and 3^8 gives 6.561e8. At 10000 observations 3^8 gives 6.561e7
            // and stays.
            const double entries = static_cast<double>(n_obs) * std::pow(l, v);
            if (entries <= 1e8) b->Args({n_obs, l, v});
        }
}
// With one iteration per size, the counters set after the loop describe the only pass made.
BENCHMARK(scaling)->Name("scaling/iteration")->Apply(scaling_sizes)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond)->ArgNames({"n_obs", "L", "n_var"});

// (d): the unconstrained trace of a fit with 10^4 observations, 2 levels and 6
// variables, one iteration, written to /dev/null: the library's formatter
// against printf, on the same lines.
struct TraceLines {
    // Entry i here and entry i of values describe the same line, so the two vectors must grow
    // together.
    std::vector<std::string> formats;
    // Integers are kept as doubles too, and the writers narrow them again where the format has %d.
    std::vector<std::vector<double>> values;
};

// Replays the lines of a captured trace: the values are read back from the
// fit's own arrays, so both formatters see real magnitudes.
TraceLines trace_of_fit() {
    auto p = support::make_problem(3, 10000, 2, 6);
    p.max_iter = 1;
    const auto o = support::run(em_zalt_ruv_new, p);
    TraceLines t;
    std::istringstream in(o.trace);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> jitter(0.0, 1e-9);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<double> v;
        std::string fmt;
        for (std::string f; fields >> f;) {
            // A decimal point is what tells a %lf field from a %d field, as printf writes one for
            // each finite %lf.
            const bool integer = f.find('.') == std::string::npos && f != "sumpialpha";
            if (f == "sumpialpha") {
                // The word goes into the format but adds no value, so the number after it is v[0]
                // and not v[1].
                fmt += "sumpialpha ";
                continue;
            }
            // Text of a double loses digits; add a tiny jitter so that values
            // carry full-length mantissas, as in a real fit.
            v.push_back(integer ? std::stod(f) : std::stod(f) * (1.0 + jitter(rng)));
            fmt += integer ? "%d " : "%lf ";
        }
        // Each field added a space after itself. The last one stays only if the captured line
        // ended in a space, so "1 2 1 0.5 0.25" becomes "%d %d %d %lf %lf\n", while "1 0.5 0.25 "
        // becomes "%d %lf %lf \n".
        if (line.back() != ' ') fmt.pop_back();
        t.formats.push_back(fmt + "\n");
        t.values.push_back(v);
    }
    return t;
}

// Picks the call by comparing the whole format string, trailing space included. The chain here and
// the one in write_with_library list the same seven formats, and a line of another format is
// written by neither, so a new kind of line needs a branch in both.
void write_with_printf(const TraceLines& t) {
    for (size_t i = 0; i < t.formats.size(); ++i) {
        const auto& f = t.formats[i];
        const auto& v = t.values[i];
        // %d reads an int from the variable arguments, so the stored double has to be converted
        // before the call.
        auto n = [&](size_t k) { return static_cast<int32_t>(v[k]); };
        if (f == "%d %lf %lf \n") std::printf(f.c_str(), n(0), v[1], v[2]);
        else if (f == "%lf \n") std::printf(f.c_str(), v[0]);
        else if (f == "%d \n") std::printf(f.c_str(), n(0));
        else if (f == "%d %lf \n") std::printf(f.c_str(), n(0), v[1]);
        else if (f == "sumpialpha %lf \n") std::printf(f.c_str(), v[0]);
        else if (f == "%d %d %d %lf %lf\n") std::printf(f.c_str(), n(0), n(1), n(2), v[3], v[4]);
        else if (f == "%d %d %lf %lf %lf \n") std::printf(f.c_str(), n(0), n(1), v[2], v[3], v[4]);
    }
}

// Builds each line field by field with a Line on the library's sink. The plain end() serves the
// formats with a space before the newline, and end(false) the detail lines, which have none.
void write_with_library(const TraceLines& t) {
    using zaltruvmix::trace::Line;
    for (size_t i = 0; i < t.formats.size(); ++i) {
        const auto& f = t.formats[i];
        const auto& v = t.values[i];
        auto n = [&](size_t k) { return static_cast<int32_t>(v[k]); };
        if (f == "%d %lf %lf \n") Line(zaltruvmix::em::stdout_sink()).i(n(0)).f(v[1]).f(v[2]).end();
        else if (f == "%lf \n") Line(zaltruvmix::em::stdout_sink()).f(v[0]).end();
        else if (f == "%d \n") Line(zaltruvmix::em::stdout_sink()).i(n(0)).end();
        else if (f == "%d %lf \n") Line(zaltruvmix::em::stdout_sink()).i(n(0)).f(v[1]).end();
        else if (f == "sumpialpha %lf \n") Line(zaltruvmix::em::stdout_sink()).text("sumpialpha").f(v[0]).end();
        else if (f == "%d %d %d %lf %lf\n") Line(zaltruvmix::em::stdout_sink()).i(n(0)).i(n(1)).i(n(2)).f(v[3]).f(v[4]).end(false);
        else if (f == "%d %d %lf %lf %lf \n") Line(zaltruvmix::em::stdout_sink()).i(n(0)).i(n(1)).f(v[2]).f(v[3]).f(v[4]).end();
    }
}

// Fits, parses and checks once, on the first call; later callers share the result. The benchmarks
// call it before their timed loops, so none of this is measured.
const TraceLines& lines() {
    static const TraceLines t = [] {
        TraceLines t = trace_of_fit();
        const std::string a = support::capture_stdout([&] { write_with_printf(t); });
        const std::string b = support::capture_stdout([&] { write_with_library(t); });
        // Times are worth comparing only for equal output, so a difference ends the program before
        // a formatter is timed.
        if (a != b) {
            std::fprintf(stderr, "formatter output differs from printf\n");
            std::exit(1);
        }
        std::fprintf(stderr, "trace of %zu lines, %zu bytes: library and printf bytes identical\n",
                     t.formats.size(), a.size());
        return t;
    }();
    return t;
}

template <bool library>
void trace_formatting(benchmark::State& state) {
    const auto& t = lines();
    // Each pass writes the complete trace, and the cost of quietly falls on both variants alike.
    for (auto _ : state) quietly([&] { library ? write_with_library(t) : write_with_printf(t); });
    state.counters["lines"] = static_cast<double>(t.formats.size());
}
BENCHMARK(trace_formatting<false>)->Name("trace/printf")->Unit(benchmark::kMillisecond);
BENCHMARK(trace_formatting<true>)->Name("trace/library")->Unit(benchmark::kMillisecond);

// The moment detail lines alone, as the fit writes them: a run of counted
// lines per variable and level, handed to standard output in runs of whole
// lines, against printf on each line.
struct DetailRun {
    // Shared by every line of the run, so they are stored once.
    int32_t variable, level;
    // terms[i] and masses[i] are the last two numbers of the line counted i + 1. The count itself
    // is not stored.
    std::vector<double> terms, masses;
};

std::vector<DetailRun> detail_runs(const TraceLines& t) {
    std::vector<DetailRun> runs;
    for (size_t i = 0; i < t.formats.size(); ++i) {
        // Among the formats the writers handle, only the detail lines have three integers and no
        // space at the end, so the format alone selects them.
        if (t.formats[i] != "%d %d %d %lf %lf\n") continue;
        const auto& v = t.values[i];
        const auto variable = static_cast<int32_t>(v[0]), level = static_cast<int32_t>(v[1]);
        // A count of 1 opens a new run: counts 1, 2, 3, 1, 2 give runs of three and two lines. The
        // first detail line must therefore count 1, or back() below would be called on an empty
        // vector.
        if (v[2] == 1.0) runs.push_back({variable, level, {}, {}});
        runs.back().terms.push_back(v[3]);
        runs.back().masses.push_back(v[4]);
    }
    return runs;
}

void write_details_with_printf(const std::vector<DetailRun>& runs) {
    for (const DetailRun& r : runs)
        for (size_t i = 0; i < r.terms.size(); ++i)
            std::printf("%d %d %d %lf %lf\n", r.variable, r.level, static_cast<int32_t>(i + 1), r.terms[i], r.masses[i]);
}

void write_details_with_library(const std::vector<DetailRun>& runs) {
    // One buffer serves all runs. Each CountedLines is destroyed at the end of its loop pass,
    // before the next one is given the same room.
    static char room[zaltruvmix::trace::kRunBytes];
    for (const DetailRun& r : runs) {
        zaltruvmix::trace::CountedLines lines(zaltruvmix::em::stdout_sink(), r.variable, r.level, false, room,
                                              sizeof room);
        for (size_t i = 0; i < r.terms.size(); ++i) lines.write(r.terms[i], r.masses[i]);
    }
}

// Starts from the lines that lines() has already checked, then makes a check of its own, because
// CountedLines is a different writer from the Line used there.
const std::vector<DetailRun>& details() {
    static const std::vector<DetailRun> runs = [] {
        std::vector<DetailRun> runs = detail_runs(lines());
        const std::string a = support::capture_stdout([&] { write_details_with_printf(runs); });
        const std::string b = support::capture_stdout([&] { write_details_with_library(runs); });
        if (a != b) {
            std::fprintf(stderr, "detail lines differ from printf\n");
            std::exit(1);
        }
        return runs;
    }();
    return runs;
}

template <bool library>
void detail_lines(benchmark::State& state) {
    const auto& runs = details();
    for (auto _ : state)
        quietly([&] { library ? write_details_with_library(runs) : write_details_with_printf(runs); });
    // Counted after the loop from the runs themselves, one line per term.
    size_t n = 0;
    for (const DetailRun& r : runs) n += r.terms.size();
    state.counters["lines"] = static_cast<double>(n);
}
BENCHMARK(detail_lines<false>)->Name("trace/details/printf")->Unit(benchmark::kMillisecond);
BENCHMARK(detail_lines<true>)->Name("trace/details/runs")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Each pair must match the reported names exactly, including the suffix that a fixed iteration
    // count adds.
    bench::RatioReporter reporter({{"e_first/literal/iterations:2", "e_first/library"},
                                   {"m_first/literal/iterations:2", "m_first/library"},
                                   {"trace/printf", "trace/library"},
                                   {"trace/details/printf", "trace/details/runs"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
