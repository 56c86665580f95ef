// The host side of a fit: starting values, random starts, classification and
// the parameter count follow docs/host-conventions.md; the trace reader and
// the fit runner agree with what the library does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fit_runner.hpp"
#include "model.hpp"
#include "trace_reader.hpp"

namespace zc = zaltruvmix::cli;

namespace {

// Checks the host-side code against values worked out by hand, a replayed random stream, or a
// second run of the same fit. Small data sets go through link for the model's tables and then into
// default_start or random_start; the fit tests hand that start to run_fit through one helper,
// which records the trace text and the finished iterations. Observations are stored row by row,
// but means and variances run variable by variable with the levels inside. Doubles are compared by
// bit pattern where NaN, the sign of zero or exact agreement matters.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Two variables: the first spread out, the second constant.
zc::Data small_data() { return {4, 2, {4, 7, 1, 7, 3, 7, 2, 7}}; }

// Well separated clusters in two variables.
zc::Data clustered(int32_t n) {
    zc::Data d{n, 2, {}};
    zc::SplitMix64 rng(7);
    for (int32_t i = 0; i < n; ++i) {
        // The clusters sit at (0, 0), (6, 12) and (12, 12), with noise from 0 to 1.998 on each
        // coordinate, so they cannot overlap.
        const double centre = (i % 3) * 6.0;
        for (int j = 0; j < 2; ++j)
            d.x.push_back(centre + static_cast<double>(rng.next() % 1000) / 500.0 + (j == 1 && i % 3 == 1 ? 6 : 0));
    }
    return d;
}

TEST(HostConventions, DefaultStartUsesQuantilesPooledVarianceAndEqualWeights) {
    const zc::Data d = small_data();
    const zc::Tables t = zc::link(2, 2);
    const zc::Parameters p = zc::default_start(d, t);
    // Sorted first column 1 2 3 4: quantile indices 4/4 = 1 and 12/4 = 3.
    EXPECT_EQ(p.mu, (std::vector<double>{2, 4, 7, 7}));
    // Mean 2.5, mean squared deviation 1.25, divided by L * L = 4; a constant column gets 1.
    EXPECT_EQ(p.sigma2, (std::vector<double>{0.3125, 0.3125, 1.0, 1.0}));
    EXPECT_EQ(p.pi, (std::vector<double>{0.25, 0.25}));
    EXPECT_EQ(p.alpha, (std::vector<double>{0.25}));
}

TEST(HostConventions, SplitMix64MatchesItsPublishedSequence) {
    zc::SplitMix64 rng(1234567);
    const uint64_t expected[] = {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                                 4593380528125082431ULL, 16408922859458223821ULL};
    for (uint64_t e : expected) EXPECT_EQ(rng.next(), e);
}

TEST(HostConventions, RandomStartsDrawSortedMeansFromTheDataAndContinueTheStream) {
    const zc::Data d = clustered(30);
    const zc::Tables t = zc::link(3, 2);
    // Both generators share a seed: random_start advances rng, while replay repeats its draws
    // independently below.
    zc::SplitMix64 rng(42), replay(42);
    const zc::Parameters first = zc::random_start(d, t, rng);
    const zc::Parameters second = zc::random_start(d, t, rng);
    // The draws by hand: variable by variable, level by level, then sorted.
    std::vector<double> mu;
    for (int j = 0; j < 2; ++j) {
        std::vector<double> drawn;
        // Rows are drawn with replacement, so two levels may get the same value. A start takes 2 *
        // 3 = 6 draws, and another loop order would assign them to different variables.
        for (int l = 0; l < 3; ++l) drawn.push_back(d.x[static_cast<size_t>((replay.next() % 30) * 2 + j)]);
        std::sort(drawn.begin(), drawn.end());
        mu.insert(mu.end(), drawn.begin(), drawn.end());
    }
    EXPECT_EQ(first.mu, mu);
    // The second start must use draws 7 to 12; a generator passed by value would repeat the first
    // start.
    EXPECT_NE(second.mu, first.mu);
    const zc::Parameters defaults = zc::default_start(d, t);
    EXPECT_EQ(first.sigma2, defaults.sigma2);
    EXPECT_EQ(first.pi, defaults.pi);
    EXPECT_EQ(first.alpha, defaults.alpha);
}

TEST(HostConventions, ClassificationTakesTheLowestCodeOfTheLargestEntryAndSkipsNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> row;
        int32_t code;
    };
    // Comparisons with NaN are false, so a search that began at entry 0 and moved on only for a
    // larger value would stay at 0 in the third row, where 2 is expected. With nothing but NaN the
    // code is 0.
    const Case cases[] = {
        {{0.1, 0.6, 0.3}, 1},
        {{0.4, 0.2, 0.4}, 0},
        {{nan, 0.2, 0.7}, 2},
        {{0.2, nan, 0.1}, 0},
        {{nan, nan, nan}, 0},
    };
    for (const Case& c : cases) {
        const zc::Classification k = zc::classify(c.row.data(), 3);
        EXPECT_EQ(k.code, c.code);
        // In the last row the probability is itself NaN, which never equals itself, so the bits
        // are compared.
        EXPECT_EQ(bits(k.probability), bits(c.row[static_cast<size_t>(c.code)]));
    }
}

TEST(HostConventions, ParameterCountDropsFixedComponents) {
    const zc::Tables t = zc::link(3, 2);  // 3 patterns
    // The weights sum to one, leaving 3 + 3 - 1 = 5 free; a mean and a variance for each of 2
    // variables and 3 levels add 12.
    EXPECT_EQ(zc::parameter_count(t, {}), (3 + 3 - 1) + 2 * 2 * 3);
    // A zero sign removes that component's mean and variance, so three zeros take 6 off. Any other
    // value here, -1 and 5 included, leaves its component counted.
    EXPECT_EQ(zc::parameter_count(t, {0, 1, -1, 0, 0, 5}), 17 - 6);
    // Minus twice the log-likelihood plus count times log(n): 20 + 4 * 4.605, about 38.42.
    EXPECT_EQ(zc::bic(-10.0, 4, 100), 20.0 + 4 * std::log(100.0));
}

// Each entry of blocks pairs a zero-based iteration with the log-likelihood summed from its trace
// block, empty when the trace is constrained.
struct FitRun {
    zc::FitResult result;
    std::string trace;
    std::vector<double> z;
    std::vector<std::pair<int64_t, std::optional<double>>> blocks;
};

FitRun fit(const zc::Data& d, int32_t levels, zc::FitSettings s) {
    const zc::Tables t = zc::link(levels, d.n_var);
    FitRun r;
    r.z.resize(static_cast<size_t>(d.n_obs) * static_cast<size_t>(t.n_config));
    zc::TraceSink sink;
    // Both callbacks write into the local r, so they are usable only while this function runs.
    sink.raw = [&](std::string_view b) { r.trace.append(b); };
    sink.finished = [&](int64_t i, std::optional<double> ll) { r.blocks.emplace_back(i, ll); };
    r.result = zc::run_fit(d, t, zc::default_start(d, t), s, r.z, sink);
    return r;
}

TEST(FitRunner, CountsIterationsOfBothTracesAndSumsEachBlocksLogDensities) {
    const zc::Data d = clustered(60);
    for (int32_t levels : {1, 3}) {
        for (bool constrained : {false, true}) {
            SCOPED_TRACE(std::to_string(levels) + (constrained ? " constrained" : " unconstrained"));
            zc::FitSettings s;
            s.tol = 0;  // never met: exactly max_iter iterations
            s.max_iter = 7;
            // One sign for each variable and level; none is zero, so no component is fixed.
            if (constrained) s.mean_sign.assign(static_cast<size_t>(2 * levels), 2);
            const FitRun r = fit(d, levels, s);
            EXPECT_EQ(r.result.iterations, 7);
            EXPECT_EQ(r.result.converged, 0);
            ASSERT_EQ(r.blocks.size(), 7u);
            EXPECT_EQ(r.blocks.back().first, 6);
            if (constrained) {
                EXPECT_FALSE(r.blocks.back().second);
            } else {
                ASSERT_TRUE(r.blocks.back().second);
                // Printed to six decimals: each of the n_obs terms is off by at most 5e-7.
                EXPECT_NEAR(*r.blocks.back().second, r.result.loglik, 60 * 5e-7);
            }
            // The sink receives the whole trace: its documented number of lines.
            const int64_t n = 60, L = levels, V = 2, P = levels == 1 ? 0 : 3, T = 7;
            // With 3 levels this gives 1 + 7 * 9 + 12 = 76 lines constrained and 60 + 7 * 801 + 10
            // = 5677 unconstrained. The unconstrained closing part counts 1 where the constrained
            // one counts P.
            const int64_t lines = constrained ? 1 + T * (3 + L + P) + L + P + V * L
                                              : n + T * (3 + L + P + n + 2 * V * L * (n + 1)) + L + 1 + V * L;
            EXPECT_EQ(std::count(r.trace.begin(), r.trace.end(), '\n'), lines);
        }
    }
}

TEST(FitRunner, TraceReaderFollowsAnyChunking) {
    const zc::Data d = clustered(20);
    zc::FitSettings s;
    s.max_iter = 50;
    const FitRun whole = fit(d, 2, s);
    EXPECT_EQ(whole.result.converged, 1);
    zc::TraceReader bytewise({20, 2, 2, 1, false}, nullptr, nullptr);
    // Each view covers one byte of a loop variable that is then overwritten, so the reader has to
    // keep partial lines itself.
    for (char c : whole.trace) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.iterations(), whole.result.iterations);
    EXPECT_EQ(static_cast<int64_t>(whole.blocks.size()), whole.result.iterations);
}

TEST(FitRunner, MFirstFromTheStartingResponsibilitiesIsTheEFirstFit) {
    const zc::Data d = clustered(45);
    zc::FitSettings s;
    s.max_iter = 100;
    const FitRun e = fit(d, 3, s);
    // The helper passes z filled with zeros in both runs, so run_fit has to derive the starting
    // responsibilities from the parameters for the two fits to agree.
    s.driver = zc::Driver::m_first;
    const FitRun m = fit(d, 3, s);
    EXPECT_EQ(bits(m.result.loglik), bits(e.result.loglik));
    EXPECT_EQ(m.result.iterations, e.result.iterations);
    EXPECT_EQ(m.result.converged, e.result.converged);
    const auto& pe = e.result.parameters;
    const auto& pm = m.result.parameters;
    // Pointers avoid copying the vectors; the first pair is spelled out so that the type of the
    // list can be deduced.
    for (auto [a, b] : {std::pair{&pe.pi, &pm.pi}, {&pe.alpha, &pm.alpha}, {&pe.mu, &pm.mu}, {&pe.sigma2, &pm.sigma2}}) {
        ASSERT_EQ(a->size(), b->size());
        for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ(bits((*a)[i]), bits((*b)[i])) << i;
    }
    EXPECT_EQ(m.trace, e.trace);
}

}  // namespace
