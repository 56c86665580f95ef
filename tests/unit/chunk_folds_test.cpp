// A team member's summaries of a chunk's folds, taken from lane vectors:
// wherever the chain takes one, the bits of the plain fold of the same terms
// in observation order; where a tie, the binade's floor or a term they cannot
// scale makes the summary unsafe, none. On SSE2 pairs and, where the
// processor has them, on AVX-512 registers, whose terms that cannot be
// negative are guarded otherwise.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/instruction_sets.hpp"
#include "common/lanes.hpp"
#include "common/ordered_arithmetic.hpp"
#include "parallel/fold_replay.hpp"
#include "block_rows.hpp"
#include "test_support.hpp"

namespace {

// The summary of rows[0 .. n) as one chunk of one segment, for a running
// sum guessed to go from `first` to `last`.
template <class Lanes>
using Summarise = zaltruvmix::parallel::FoldSummary (*)(bool non_negative, const Lanes* rows, int64_t n, double first,
                                                        double last);

}  // namespace

ZALTRUVMIX_BEGIN_TARGET(ZALTRUVMIX_AVX512)
#include "em_fit/chunk_folds.hpp"
namespace {
// Both in this target's code, whose inlined steps their calls need; the
// pairs' guard is still the one of narrower registers.
using Pairs = zaltruvmix::lanes::Lanes<16, 2>;
using Octets = zaltruvmix::lanes::Lanes<16, 8>;
zaltruvmix::parallel::FoldSummary summarise_on_pairs(bool non_negative, const Pairs* rows, int64_t n, double first,
                                                     double last) {
    zaltruvmix::em::ChunkFolds<Pairs> folds(1);
    folds.start(0, first, last, n * Pairs::kWidth);
    if (non_negative) {
        folds.add_rows<true>(0, rows, n);
    } else {
        folds.add_rows<false>(0, rows, n);
    }
    folds.end_segment(0);
    return folds.finish(0);
}

zaltruvmix::parallel::FoldSummary summarise_on_octets(bool non_negative, const Octets* rows, int64_t n, double first,
                                                      double last) {
    zaltruvmix::em::ChunkFolds<Octets> folds(1);
    folds.start(0, first, last, n * Octets::kWidth);
    for (int64_t r = 0; r < n; ++r) non_negative ? folds.add<true>(0, rows[r]) : folds.add<false>(0, rows[r]);
    folds.end_segment(0);
    return folds.finish(0);
}
}  // namespace
ZALTRUVMIX_END_TARGET

namespace {

struct Case {
    const char* name;
    double start;
    bool non_negative;
    std::function<void(std::vector<double>&, double u)> terms;  // [row * 16 + lane]
    std::optional<bool> held;  // must the chain take the summary? nullopt: either way
};

// u is the grid of the start's binade.
const Case kCases[] = {
    {"probabilities", 1000.5, true, [](auto&, double) {}, true},
    {"negative running sum and terms", -1000.5, true, [](auto& t, double) { for (double& v : t) v = -v; }, true},
    {"negative zeros", 1000.5, true, [](auto& t, double) { for (size_t i = 0; i < t.size(); i += 2) t[i] = -0.0; }, true},
    {"small terms of the other sign above the floor", 512.0 + 0x1p-40, true,
     [](auto& t, double u) { for (size_t i = 0; i < t.size(); i += 3) t[i] = -0.3 * u; }, std::nullopt},
    {"from the floor", 512.0, true, [](auto&, double) {}, false},
    {"from the floor, a small term of the other sign first", 512.0, true, [](auto& t, double u) { t[0] = -0.3 * u; }, false},
    {"a term of the other sign", 1000.5, true, [](auto& t, double) { t[40] = -t[40]; }, false},
    {"a tie", 1000.5, true, [](auto& t, double u) { t[37] = 0.5 * u; }, false},
    {"a tie of the other sign", 1000.5, true, [](auto& t, double u) { t[37] = -0.5 * u; }, false},
    {"up across the binade's edge", 1024.0 - 2.0, true, [](auto&, double) {}, std::nullopt},
    {"a NaN term", 1000.5, true, [](auto& t, double) { t[17] = std::numeric_limits<double>::quiet_NaN(); }, false},
    {"an infinite term", 1000.5, true, [](auto& t, double) { t[3] = INFINITY; }, false},
    {"a term of 2^51 steps", 1000.5, true, [](auto& t, double u) { t[8] = 0x1p51 * u; }, false},
    {"mixed signs", 1000.5, false, [](auto& t, double) { for (size_t i = 0; i < t.size(); i += 2) t[i] = -t[i]; }, true},
    {"mixed signs, a tie", 1000.5, false, [](auto& t, double u) { t[9] = -t[9]; t[30] = -0.5 * u; }, false},
    {"mixed signs, a NaN term", 1000.5, false,
     [](auto& t, double) { t[9] = -t[9]; t[21] = -std::numeric_limits<double>::quiet_NaN(); }, false},
    {"mixed signs, a term of -2^51 steps", 1000.5, false, [](auto& t, double u) { t[9] = -t[9]; t[5] = -0x1p51 * u; }, false},
};

template <class Lanes>
void check(const Case& c, Summarise<Lanes> summarise) {
    const int64_t n_rows = 27;
    std::vector<double> t = support::probability_rows(n_rows, 5);
    const zaltruvmix::parallel::Binade b = zaltruvmix::parallel::binade_of(c.start);
    c.terms(t, std::ldexp(1.0, b.exponent - 52));
    const std::vector<Lanes> rows = support::as_rows<Lanes>(t);
    const double plain = support::plain_fold(c.start, rows);
    const zaltruvmix::parallel::FoldSummary summary = summarise(c.non_negative, rows.data(), n_rows, c.start, plain);
    double chained = c.start;
    const bool held = zaltruvmix::parallel::fold_by_either_grid(chained, summary);
    if (c.held) EXPECT_EQ(held, *c.held);
    if (held) EXPECT_EQ(support::bits(chained), support::bits(plain)) << chained << " " << plain;
}

class ChunkFoldSummaries : public testing::TestWithParam<Case> {};

TEST_P(ChunkFoldSummaries, HoldWithThePlainFoldsBitsOrNotAtAll) {
    check<Pairs>(GetParam(), summarise_on_pairs);
    if (!zaltruvmix::instruction_sets::has_avx512()) GTEST_SKIP() << "no AVX-512: SSE2 pairs only";
    check<Octets>(GetParam(), summarise_on_octets);
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkFoldSummaries, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
