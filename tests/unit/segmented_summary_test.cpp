// Segmented summaries of a chunk's terms, taken term by term or from a
// pass's totals of runs of them: wherever one is made and holds for an
// incoming running sum, it gives the plain fold's bits; where the sum
// crosses a binade once or twice it is made, in segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "chunked/segmented_summary.hpp"
#include "test_support.hpp"

namespace {

using zaltruvmix::chunked::Record;
using zaltruvmix::chunked::SegmentedSummary;
using zaltruvmix::chunked::Summary;

std::vector<double> repeat(double t, int n) { return std::vector<double>(static_cast<size_t>(n), t); }

std::vector<double> joined(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// a, b, a, b, ... n terms in all.
std::vector<double> alternating(double a, double b, int n) {
    std::vector<double> terms;
    for (int i = 0; i < n; ++i) terms.push_back(i % 2 == 0 ? a : b);
    return terms;
}

double plain(double s, const std::vector<double>& terms) {
    for (double t : terms) s = zaltruvmix::ordered::add(s, t);
    return s;
}

// What a pass totals of terms[first, first + n) (chunk_engine.hpp) on the
// grids of the binades of a and b: their steps away from zero and towards
// it; none on a grid where a step is a tie or too large.
zaltruvmix::parallel::FoldSummary totals_of(const std::vector<double>& terms, size_t first, size_t n, double a, double b) {
    namespace p = zaltruvmix::parallel;
    p::FoldSummary summary;
    const double ends[2] = {a, b};
    for (int g = 0; g < 2; ++g) {
        const p::Binade binade = p::binade_of(ends[g]);
        if (!binade.usable || (g == 1 && p::same_grid(binade, p::binade_of(a)))) continue;
        const double magnitude = p::replay_detail::power_of_two(52 - binade.exponent);
        bool fine = true;
        uint64_t up = 0, down = 0;
        for (size_t i = first; i < first + n && i < terms.size(); ++i) {
            const p::replay_detail::Step step = p::replay_detail::step_of(terms[i], binade.negative ? -magnitude : magnitude, fine);
            fine = fine && !step.tie;
            (step.nearest > 0 ? up : down) += static_cast<uint64_t>(step.nearest > 0 ? step.nearest : -step.nearest);
        }
        if (fine) summary.on[g] = {binade, up, down};
    }
    return summary;
}

struct Case {
    const char* what;
    double guess;
    std::vector<double> terms;
    int64_t segments;  // expected term by term; 0: no summary
};

TEST(SegmentedSummary, HoldsOnlyWithThePlainFoldsBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"inside one binade", 1100.0, repeat(0.75, 100), 1},
        // Halfway between grid points (1100 has grid 2^-42): each a tie.
        {"ties on the grid", 1100.0, repeat(3.0 * std::ldexp(1.0, -43), 64), 1},
        {"both signs", 1100.0, joined(repeat(0.3, 9), joined(repeat(-0.7, 5), repeat(0.3, 9))), 1},
        // Blocks of both signs, each clear of the bands, go whole.
        {"both signs, block by block", 100.0, alternating(0.3, -0.29, 600), 1},
        {"across 1024", 1000.0, repeat(1.0, 100), 2},
        {"across 1024 and 2048", 1000.0, repeat(10.0, 150), 3},
        {"across four powers of two", 1.0, repeat(1.0, 20), 4},
        {"across six powers of two", 1.0, repeat(1.0, 100), 6},
        {"negative, growing across -1024", -1000.0, repeat(-1.5, 50), 2},
        {"down to zero and below", 3.0, repeat(-1.0, 10), 3},
        {"a NaN term", 1100.0, joined(repeat(0.5, 10), {nan}), 0},
        // Far out of the binade and back: the partial sums leave it, so the
        // walk must not be followed as one run.
        {"out and back", 1.5, joined(repeat(0.4, 6000), repeat(-0.4, 6000)), 0},
        {"tiny guess, large terms", 1e-300, repeat(1.0, 10), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Term by term, in blocks, and in runs of 8 by a pass's totals where
        // they hold (on the binades of the guess and the plain fold's end).
        for (int way : {0, 1, 2}) {
            int64_t budget = 1 << 15;
            SegmentedSummary summary(c.guess, 0.0, budget);
            if (way == 0) {
                for (double t : c.terms) summary.add(t);
            } else if (way == 1) {
                summary.add_range(c.terms.size(), [&](size_t i) { return c.terms[i]; });
            } else {
                const double end = plain(c.guess, c.terms);
                for (size_t first = 0; first < c.terms.size(); first += 8)
                    if (!summary.add_totals(totals_of(c.terms, first, 8, c.guess, end)))
                        summary.add_range(std::min<size_t>(8, c.terms.size() - first),
                                          [&](size_t i) { return c.terms[first + i]; });
            }
            const std::optional<Summary> r = summary.finish();
            if (c.segments == 0) {
                EXPECT_FALSE(r);
                continue;
            }
            ASSERT_TRUE(r);
            // In blocks, a short block met in a band is kept whole, and the
            // bands a walk passes close together may share one cut.
            if (way == 0)
                EXPECT_EQ(r->segments, c.segments);
            else
                EXPECT_LE(r->segments, c.segments);
            // The guess itself and incoming sums near it: each replayed either
            // exactly or not at all.
            int replayed = 0;
            for (double incoming : {c.guess, std::nextafter(c.guess, 0.0), c.guess + 0.5, c.guess - 0.25}) {
                const std::optional<double> got = zaltruvmix::chunked::replay(incoming, *r);
                if (!got) continue;
                ++replayed;
                EXPECT_EQ(support::bits(*got), support::bits(plain(incoming, c.terms))) << incoming;
            }
            EXPECT_GE(replayed, 1);
        }
    }
}

// Where the running sum is expected near a power of two, the terms are kept
// as they are: an incoming sum that misses the guess narrowly, across that
// power of two or not, replays with the plain fold's bits, without another
// round. A summary that would keep more terms than its budget is not made.
TEST(SegmentedSummary, NearAPowerOfTwoKeepsTheTermsAndHoldsForANearMiss) {
    struct Near {
        const char* what;
        double guess, incoming;
        std::vector<double> terms;
        int64_t budget;
        bool made;
    };
    const Near cases[] = {
        {"guess below 1024, sum above", 1023.75, 1024.25, repeat(0.125, 40), 1 << 15, true},
        {"guess above 1024, sum below, growing", 1024.25, 1023.875, repeat(0.125, 40), 1 << 15, true},
        {"crossing 2048 a little later than guessed", 2040.0, 2039.99, repeat(0.5, 40), 1 << 15, true},
        {"negative, across -2048", -2047.75, -2048.25, repeat(-0.25, 30), 1 << 15, true},
        {"mid-binade", 1500.0, 1500.5, repeat(0.125, 40), 0, true},
        {"no budget for the terms near 1024", 1023.75, 1024.25, repeat(0.125, 40), 1, false},
    };
    for (const Near& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t budget = c.budget;
        SegmentedSummary summary(c.guess, 0.0, budget);
        summary.add_range(c.terms.size(), [&](size_t i) { return c.terms[i]; });
        const std::optional<Summary> r = summary.finish();
        ASSERT_EQ(r.has_value(), c.made);
        if (!r) continue;
        const std::optional<double> got = zaltruvmix::chunked::replay(c.incoming, *r);
        ASSERT_TRUE(got);
        EXPECT_EQ(support::bits(*got), support::bits(plain(c.incoming, c.terms)));
    }
}

// A run taken by its totals, whose order is not known, is bound by all its
// steps towards zero and all away from it: an incoming sum from which the
// run could dip out of the binade does not replay.
TEST(SegmentedSummary, ARunByTotalsIsBoundByItsStepsBothWays) {
    const std::vector<double> terms = joined(repeat(-10.1, 4), repeat(10.1, 4));
    int64_t budget = 1 << 15;
    SegmentedSummary summary(1100.0, 0.0, budget);
    ASSERT_TRUE(summary.add_totals(totals_of(terms, 0, terms.size(), 1100.0, 1100.0)));
    const std::optional<Summary> r = summary.finish();
    ASSERT_TRUE(r);
    const std::optional<double> got = zaltruvmix::chunked::replay(1100.0, *r);
    ASSERT_TRUE(got);
    EXPECT_EQ(support::bits(*got), support::bits(plain(1100.0, terms)));
    EXPECT_FALSE(zaltruvmix::chunked::replay(1060.0, *r));  // would dip below 1024 if the terms came down first
    EXPECT_FALSE(zaltruvmix::chunked::replay(2020.0, *r));  // above 2048 if up first
}

}  // namespace
