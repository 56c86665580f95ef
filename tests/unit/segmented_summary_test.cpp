// Segmented summaries of a chunk's terms: wherever one is made and holds for
// an incoming running sum, it gives the plain fold's bits; where the sum
// crosses a binade once or twice it is made, in segments.
#include <gtest/gtest.h>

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

double plain(double s, const std::vector<double>& terms) {
    for (double t : terms) s = zaltruvmix::ordered::add(s, t);
    return s;
}

struct Case {
    const char* what;
    double guess;
    std::vector<double> terms;
    int64_t segments;  // expected; 0: no summary
};

TEST(SegmentedSummary, HoldsOnlyWithThePlainFoldsBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"inside one binade", 1100.0, repeat(0.75, 100), 1},
        // Halfway between grid points (1100 has grid 2^-42): each a tie.
        {"ties on the grid", 1100.0, repeat(3.0 * std::ldexp(1.0, -43), 64), 1},
        {"both signs", 1100.0, joined(repeat(0.3, 9), joined(repeat(-0.7, 5), repeat(0.3, 9))), 1},
        {"across 1024", 1000.0, repeat(1.0, 100), 2},
        {"across 1024 and 2048", 1000.0, repeat(10.0, 150), 3},
        {"across four powers of two", 1.0, repeat(1.0, 20), 4},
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
        for (bool one_by_one : {false, true}) {
            int64_t budget = 1 << 15;
            SegmentedSummary summary(c.guess, 0.0, budget);
            if (one_by_one) {
                for (double t : c.terms) summary.add(t);
            } else {
                summary.add_range(c.terms.size(), [&](size_t i) { return c.terms[i]; });
            }
            const std::optional<Summary> r = summary.finish();
            if (c.segments == 0) {
                EXPECT_FALSE(r);
                continue;
            }
            ASSERT_TRUE(r);
            EXPECT_EQ(r->segments, c.segments);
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

}  // namespace
