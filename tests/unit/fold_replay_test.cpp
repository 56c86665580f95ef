// The replayed fold gives the plain loop's bits, whatever the terms, the
// chunk length and the number of threads; and it does so mostly by its exact
// integer path, not by falling back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/ordered_arithmetic.hpp"
#include "parallel/fold_replay.hpp"
#include "test_support.hpp"

namespace {

using namespace zaltruvmix::parallel;
using support::bits;

// The oracle: s <- s + t, in order, from the given start.
double sequential(double start, const std::vector<double>& terms) {
    double s = start;
    for (double t : terms) s = zaltruvmix::ordered::add(s, t);
    return s;
}

Terms all_of(const std::vector<double>& v) { return Terms{v.data(), v.size(), 1}; }

double with_payload(bool negative, uint64_t payload) {
    const uint64_t b = (negative ? uint64_t{1} << 63 : 0) | (uint64_t{0x7ff} << 52) | (uint64_t{1} << 51) | payload;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kHalfGrid = std::ldexp(1.0, -53);  // half the grid of [1, 2)

struct Case {
    std::string name;
    double start;
    std::function<std::vector<double>(std::mt19937_64&)> terms;
};

std::vector<Case> cases() {
    auto uniform = [](std::mt19937_64& g, double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); };
    return {
        {"rows of probabilities", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t;
             for (int row = 0; row < 700; ++row) {
                 std::vector<double> r(27);
                 double total = 0.0;
                 for (double& v : r) total += v = std::exp(uniform(g, -30.0, 0.0));
                 for (double v : r) t.push_back(v / total);
             }
             return t;
         }},
        {"planted ties, both parities", 1.5,
         [&](std::mt19937_64& g) {
             // Odd multiples of half a grid step fall exactly between two
             // doubles; whole multiples move by whole steps.
             std::vector<double> t;
             for (int i = 0; i < 20000; ++i) {
                 const double k = static_cast<double>(std::uniform_int_distribution<int>(-40, 40)(g));
                 t.push_back((i % 3 == 0 ? 2.0 * k : 2.0 * k + 1.0) * kHalfGrid);
             }
             return t;
         }},
        {"planted ties on a negative sum", -1.25,
         [&](std::mt19937_64& g) {
             std::vector<double> t;
             for (int i = 0; i < 20000; ++i)
                 t.push_back((2.0 * std::uniform_int_distribution<int>(-40, 40)(g) + 1.0) * kHalfGrid);
             return t;
         }},
        {"ties at a grid of 2^20", 3.0 * std::ldexp(1.0, 71),
         [&](std::mt19937_64& g) {
             std::vector<double> t;
             for (int i = 0; i < 20000; ++i)
                 t.push_back(std::ldexp(1.0, 19) * (2.0 * std::uniform_int_distribution<int>(-9, 9)(g) + 1.0));
             return t;
         }},
        {"binade crossings upwards", 0.0, [&](std::mt19937_64& g) { return std::vector<double>(20000, uniform(g, 0.5, 1.5)); }},
        {"mixed signs around zero", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             std::normal_distribution<double> normal(0.0, 1.0);
             for (double& v : t) v = normal(g);
             return t;
         }},
        {"mixed signs with a drift", -300.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (double& v : t) v = uniform(g, -1.0, 1.1);
             return t;
         }},
        {"negative terms", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (double& v : t) v = -uniform(g, 0.0, 1.0);
             return t;
         }},
        {"negative zeros from +0.0", 0.0, [](std::mt19937_64&) { return std::vector<double>(5000, -0.0); }},
        {"negative zeros from -0.0", -0.0, [](std::mt19937_64&) { return std::vector<double>(5000, -0.0); }},
        {"zeros of both signs among values", 2.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (size_t i = 0; i < t.size(); ++i) t[i] = i % 4 == 0 ? uniform(g, 0.0, 1e-3) : (i % 4 == 1 ? -0.0 : 0.0);
             return t;
         }},
        {"a sum that returns to zero", 0.0,
         [](std::mt19937_64&) {
             std::vector<double> t;
             for (int i = 0; i < 5000; ++i) t.push_back(0.25);
             for (int i = 0; i < 5000; ++i) t.push_back(-0.25);
             for (int i = 0; i < 3000; ++i) t.push_back(-0.0);
             return t;
         }},
        {"subnormal terms", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (double& v : t) v = std::ldexp(uniform(g, -1.0, 1.0), -1060);
             return t;
         }},
        {"subnormal terms on a normal sum", 1.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (double& v : t) v = std::ldexp(uniform(g, -1.0, 1.0), -1050);
             return t;
         }},
        {"tiny magnitudes", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (size_t i = 0; i < t.size(); ++i) t[i] = std::ldexp(uniform(g, 0.0, 1.0), i < 10000 ? -990 : -930);
             return t;
         }},
        {"huge magnitudes up to overflow", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (double& v : t) v = uniform(g, -0.2, 1.0) * 1e305;
             return t;
         }},
        {"an infinity among terms", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (double& v : t) v = uniform(g, 0.0, 1.0);
             t[7777] = kInf;
             return t;
         }},
        {"infinities of both signs", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (double& v : t) v = uniform(g, 0.0, 1.0);
             t[5000] = -kInf;
             t[15000] = kInf;
             return t;
         }},
        {"signed NaNs with payloads", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             for (double& v : t) v = uniform(g, 0.0, 1.0);
             t[4321] = with_payload(true, 0x1234);
             t[9000] = with_payload(false, 0x77);
             return t;
         }},
        {"a NaN start", with_payload(true, 0x55),
         [&](std::mt19937_64& g) {
             std::vector<double> t(3000);
             for (double& v : t) v = uniform(g, 0.0, 1.0);
             t[100] = with_payload(false, 0x66);
             return t;
         }},
        {"an infinite start", -kInf, [&](std::mt19937_64&) { return std::vector<double>(3000, 1.0); }},
        {"random scales and starts", 0.0,
         [&](std::mt19937_64& g) {
             std::vector<double> t(20000);
             const int scale = std::uniform_int_distribution<int>(-1000, 1000)(g);
             for (double& v : t) v = std::ldexp(uniform(g, -1.0, 1.0), scale + std::uniform_int_distribution<int>(-60, 4)(g));
             return t;
         }},
    };
}

TEST(FoldReplay, PlainLoopBitsForEveryCaseChunkLengthAndThreadCount) {
    const size_t lengths[] = {1, 2, 3, 7, 64, 1000, 4096, 1 << 20};
    const int thread_counts[] = {1, 2, 3, 7};
    std::mt19937_64 generator(20261223);
    for (const Case& c : cases()) {
        const int trials = c.name == "random scales and starts" ? 20 : 2;
        for (int trial = 0; trial < trials; ++trial) {
            const std::vector<double> terms = c.terms(generator);
            double start = c.start;
            if (c.name == "random scales and starts") start = terms[0] * 1000.0;
            const uint64_t expected = bits(sequential(start, terms));
            for (size_t length : lengths)
                for (int threads : thread_counts)
                    ASSERT_EQ(bits(replay_fold(start, all_of(terms), length, threads)), expected)
                        << c.name << ", trial " << trial << ", chunks of " << length << ", " << threads << " threads";
        }
    }
}

// Step totals taken apart from the order (as lane vectors take them) on the
// grids guessed for a chunk continue the fold with the plain loop's bits
// wherever they hold, and hold for most short chunks of probabilities.
TEST(FoldReplay, StepTotalsOnTheGuessedGridsGiveThePlainLoopBits) {
    std::mt19937_64 generator(20261225);
    for (const Case& c : cases()) {
        const std::vector<double> terms = c.terms(generator);
        for (size_t length : {size_t{16}, size_t{500}, size_t{4096}}) {
            size_t held = 0, chunks = 0;
            double s = c.start;
            for (size_t first = 0; first < terms.size(); first += length, ++chunks) {
                const std::vector<double> chunk(terms.begin() + static_cast<std::ptrdiff_t>(first),
                                                terms.begin() + static_cast<std::ptrdiff_t>(std::min(first + length, terms.size())));
                const double end = sequential(s, chunk);
                // Guesses a little off the true sums, as a last pass gives them.
                double representative[2];
                const int grids = guessed_binades(s * 1.01, end * 0.99, representative);
                FoldSummary summary;
                const double limit = std::min(replay_detail::kTermLimit, 0x1p62 / static_cast<double>(chunk.size()));
                for (int g = 0; g < grids; ++g) {
                    const Binade binade = binade_of(representative[g]);
                    if (!binade.usable) continue;
                    const double scale = (binade.negative ? -1.0 : 1.0) * std::ldexp(1.0, 52 - binade.exponent);
                    StepTotals totals{binade, 0, 0};
                    bool usable = true;
                    for (double t : chunk) {
                        bool finite = std::fabs(t * scale) < limit;
                        const replay_detail::Step step = replay_detail::step_of(t, scale, finite);
                        usable = usable && finite && !step.tie;
                        (step.nearest > 0 ? totals.up : totals.down) += static_cast<uint64_t>(std::llabs(step.nearest));
                    }
                    if (usable) summary.on[g] = totals;
                }
                double replayed = s;
                if (fold_by_either_grid(replayed, summary)) {
                    ++held;
                    ASSERT_EQ(bits(replayed), bits(end)) << c.name << ", chunks of " << length << ", chunk " << chunks;
                }
                s = end;
            }
            // (Mixed signs bound the partial sums by the gross steps, which
            // holds only where those are small beside the running sum.)
            if (c.name == "rows of probabilities" && length <= 500)
                EXPECT_GT(held, chunks / 2) << c.name << ", chunks of " << length;
        }
    }
}

// Short random folds around binade edges: starts just inside the foot or the
// top of a binade, ties planted on the start's grid, steps of a few grid
// units to a few binades, zeros and the odd non-finite term, random chunk
// lengths.
TEST(FoldReplay, RandomFoldsAroundBinadeEdges) {
    std::mt19937_64 g(99);
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(g); };
    for (int trial = 0; trial < 400; ++trial) {
        const int k = pick(-950, 1000);
        const double grid = std::ldexp(1.0, k - 52);
        const double offset = static_cast<double>(pick(0, 64)) * grid;
        double start = pick(0, 1) ? std::ldexp(1.0, k) + offset : std::ldexp(2.0, k) - grid - offset;
        if (pick(0, 1)) start = -start;
        std::vector<double> terms(static_cast<size_t>(pick(1, 3000)));
        for (double& t : terms) {
            switch (pick(0, 9)) {
                case 0: t = pick(0, 1) ? 0.0 : -0.0; break;
                case 1: t = std::ldexp(static_cast<double>(pick(-3, 3)), k - 1 - pick(0, 3)); break;
                case 2: t = pick(0, 200) == 0 ? (pick(0, 1) ? kInf : std::nan("")) : grid; break;
                default: t = (2.0 * pick(-20, 20) + 1.0) * 0.5 * grid * (pick(0, 1) ? 1.0 : -1.0);
            }
        }
        const uint64_t expected = bits(sequential(start, terms));
        const size_t length = static_cast<size_t>(pick(1, 600));
        ASSERT_EQ(bits(replay_fold(start, all_of(terms), length, 1 + trial % 2)), expected)
            << "trial " << trial << ", start " << start << ", chunks of " << length;
    }
}

TEST(FoldReplay, StridedTermsAndNoTerms) {
    std::vector<double> grid(30000);
    std::mt19937_64 generator(7);
    for (double& v : grid) v = std::uniform_real_distribution<double>(0.0, 1.0)(generator);
    const Terms every_third{grid.data() + 1, grid.size() / 3, 3};
    double expected = 0.0;
    for (size_t i = 0; i < every_third.count; ++i) expected = zaltruvmix::ordered::add(expected, grid[1 + 3 * i]);
    EXPECT_EQ(bits(replay_fold(0.0, every_third, 100, 3)), bits(expected));
    EXPECT_EQ(bits(replay_fold(-0.0, Terms{grid.data(), 0, 1}, 100, 3)), bits(-0.0));
}

// Guesses only decide how often the plain loop runs, never the result.
TEST(FoldReplay, AnyGuessGivesThePlainLoopBits) {
    std::vector<double> terms(60000);
    std::mt19937_64 generator(3);
    for (double& v : terms) v = std::uniform_real_distribution<double>(0.0, 1.0)(generator);
    const uint64_t expected = bits(sequential(0.0, terms));
    const size_t length = 500;
    const std::function<double(size_t)> guesses[] = {
        [&](size_t c) { return 0.5 * static_cast<double>(c * length); },  // about right
        [&](size_t c) { return 2.0 * static_cast<double>(c * length); },  // off by a binade
        [&](size_t c) { return -static_cast<double>(c); },                // wrong sign
        [](size_t) { return std::nan(""); },
    };
    for (const auto& guess : guesses) {
        ReplayScratch scratch(chunk_count(terms.size(), length));
        double result = 0.0;
        auto body = [&](Worker& w) {
            const double s = replay_fold_guessed(w, 0.0, all_of(terms), length, scratch, guess);
            if (w.index() == 0) result = s;
        };
        Team::run(3, body);
        EXPECT_EQ(bits(result), expected);
    }
}

// A tie rounds to the even neighbour: from an even s/u the term of half a
// step is lost, from an odd one it takes a whole step; the mirrored sum
// rounds alike. The summary must apply (no fallback) and agree.
TEST(FoldReplay, SummaryRoundsTiesToEvenForEitherParity) {
    struct Tie {
        double s;
        std::vector<double> terms;
    };
    const double u = 2.0 * kHalfGrid;
    const Tie ties[] = {
        {1.5, {kHalfGrid}},                        // even: stays
        {1.5 + u, {kHalfGrid}},                    // odd: up a step
        {1.5, {-kHalfGrid}},                       // even: stays
        {1.5 + u, {-kHalfGrid}},                   // odd: down a step
        {-1.5 - u, {-kHalfGrid}},                  // mirrored, odd
        {1.5, {kHalfGrid, kHalfGrid, kHalfGrid}},  // the parity changes along the chunk
        {1.5 + u, {3.0 * kHalfGrid, kHalfGrid, -kHalfGrid, 0.3 * u}},
        {1.5, {u, kHalfGrid, 5.0 * kHalfGrid, u * 0.5000001, -kHalfGrid}},
    };
    for (const Tie& tie : ties) {
        const ChunkSummary summary = summarise(all_of(tie.terms), binade_of(tie.s));
        const std::optional<double> replayed = fold_by_summary(tie.s, summary);
        ASSERT_TRUE(replayed.has_value()) << tie.s;
        EXPECT_EQ(bits(*replayed), bits(sequential(tie.s, tie.terms))) << tie.s;
        // The summary for the other parity belongs to the neighbour of s.
        const double neighbour = tie.s + (tie.s < 0.0 ? -u : u);
        const std::optional<double> other = fold_by_summary(neighbour, summary);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(bits(*other), bits(sequential(neighbour, tie.terms))) << neighbour;
    }
}

// The summary refuses what it cannot do exactly: a step out of the binade,
// a sum just above a binade's foot (whose neighbour below has a finer grid),
// a non-finite term, a running sum of another binade or sign, a tiny sum.
TEST(FoldReplay, SummaryRefusesWhereItWouldBeWrong) {
    struct Refusal {
        const char* what;
        double s;
        double summarised_for;
        std::vector<double> terms;
    };
    const double u = 2.0 * kHalfGrid;
    const Refusal refusals[] = {
        {"crossing upwards", 1.75, 1.75, {0.25, 0.25}},
        {"crossing downwards", 1.25, 1.25, {-0.3}},
        {"down to the foot", 1.0 + u, 1.0 + u, {-u}},
        {"a tie below the foot", 1.0 + u, 1.0 + u, {-3.0 * kHalfGrid}},
        {"an infinite term", 1.5, 1.5, {1e-3, kInf}},
        {"a NaN term", 1.5, 1.5, {std::nan("")}},
        {"another binade", 2.5, 1.5, {1e-3}},
        {"another sign", -1.5, 1.5, {1e-3}},
        {"a tiny sum", 1e-295, 1e-295, {1e-300}},
        {"a zero sum", 0.0, 0.0, {1.0}},
        // Each step fits, but their sum passes 2^63 grid steps.
        {"a walk far past its binade", 1.5, 1.5, std::vector<double>(100000, 0.25)},
    };
    for (const Refusal& r : refusals) {
        const ChunkSummary summary = summarise(all_of(r.terms), binade_of(r.summarised_for));
        EXPECT_FALSE(fold_by_summary(r.s, summary).has_value()) << r.what;
        if (r.terms.size() > 1000) EXPECT_FALSE(summary.binade.usable) << r.what;
        EXPECT_EQ(bits(continue_fold(r.s, summary, all_of(r.terms))), bits(sequential(r.s, r.terms))) << r.what;
    }
}

// Most chunks of a long sum of probabilities chain by their summaries.
TEST(FoldReplay, LongSumsChainMostlyBySummaries) {
    std::mt19937_64 generator(11);
    std::vector<double> terms(200000);
    for (double& v : terms) v = std::uniform_real_distribution<double>(0.0, 0.01)(generator);
    const size_t length = 1000;
    double s = 0.0, guess = 0.0;
    size_t replayed = 0, chunks = 0;
    for (size_t begin = 0; begin < terms.size(); begin += length, ++chunks) {
        const Terms chunk{terms.data() + begin, length, 1};
        const ChunkSummary summary = summarise(chunk, binade_of(guess));
        guess += estimate_sum(chunk);
        replayed += fold_by_summary(s, summary).has_value();
        s = continue_fold(s, summary, chunk);
    }
    EXPECT_EQ(bits(s), bits(sequential(0.0, terms)));
    EXPECT_GE(replayed, chunks * 9 / 10) << replayed << " of " << chunks;
}

}  // namespace
