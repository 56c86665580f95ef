// Folds over a block by replay: wherever they answer, the bits of the plain
// folds of the same terms in observation order; where a tie, a binade's edge
// or a term they cannot scale makes the replay unsafe, no answer and nothing
// moved. On SSE2 pairs and, where the processor has them, on AVX-512
// registers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "common/instruction_sets.hpp"
#include "common/lanes.hpp"
#include "common/ordered_arithmetic.hpp"
#include "parallel/fold_replay.hpp"
#include "block_rows.hpp"
#include "test_support.hpp"

ZALTRUVMIX_BEGIN_TARGET(ZALTRUVMIX_AVX512)
#include "em_fit/block_fold.hpp"
namespace {
using Octets = zaltruvmix::lanes::Lanes<16, 8>;
std::optional<double> replay_on_octets(double s, const Octets* rows, int64_t n) {
    return zaltruvmix::em::fold_rows_by_replay(s, rows, n) ? std::optional<double>(s) : std::nullopt;
}
double runs_on_octets(const double* terms, int64_t n) { return zaltruvmix::em::fold_by_runs<Octets>(0.0, terms, n); }
}  // namespace
ZALTRUVMIX_END_TARGET

namespace {

using Pairs = zaltruvmix::lanes::Lanes<16, 2>;

struct Case {
    const char* name;
    double start;
    std::function<void(std::vector<double>&, double u)> terms;  // [row * 16 + lane]
    bool answers;  // the replay must answer: it gives the plain fold's bits
};

// u is the grid of the start's binade.
const Case kCases[] = {
    {"probabilities", 1000.5, [](auto&, double) {}, true},
    {"negative running sum and terms", -1000.5, [](auto& t, double) { for (double& v : t) v = -v; }, true},
    {"a term against the sum's sign", 1000.5, [](auto& t, double) { t[40] = -t[40]; }, false},
    {"negative zeros", 1000.5, [](auto& t, double) { for (size_t i = 0; i < t.size(); i += 2) t[i] = -0.0; }, true},
    {"a tie", 1000.5, [](auto& t, double u) { t[37] = 0.5 * u; }, false},
    {"three quarters and a tie later", 1000.5, [](auto& t, double u) { t[5] = 0.75 * u; t[90] = 1.5 * u; }, false},
    {"up across the binade's edge", 1024.0 - 2.0, [](auto&, double) {}, false},
    {"up from just above the binade's floor", 512.0 + 0x1p-43, [](auto&, double) {}, true},
    // From the floor a term below it rounds on the grid of the binade below.
    {"from the binade's floor, a small term against the sum's sign first", 512.0, [](auto& t, double u) { t[0] = -0.3 * u; }, false},
    {"down across the binade's edge", -1024.0 + 2.0, [](auto& t, double) { for (double& v : t) v = -v; }, false},
    {"a zero start", 0.0, [](auto&, double) {}, false},
    {"a subnormal start", 1e-310, [](auto&, double) {}, false},
    {"a NaN term", 1000.5, [](auto& t, double) { t[17] = std::numeric_limits<double>::quiet_NaN(); }, false},
    {"an infinite term", 1000.5, [](auto& t, double) { t[3] = INFINITY; }, false},
    {"a term of 2^44 steps", 1000.5, [](auto& t, double u) { t[8] = 0x1p44 * u; }, false},
};

template <class Lanes, class Replay>
void check(const Case& c, Replay replay) {
    const int64_t n_rows = 27;
    std::vector<double> t = support::probability_rows(n_rows, 3);
    const zaltruvmix::parallel::Binade b = zaltruvmix::parallel::binade_of(c.start);
    c.terms(t, b.usable ? std::ldexp(1.0, b.exponent - 52) : 0.0);
    const std::vector<Lanes> rows = support::as_rows<Lanes>(t);
    const double plain = support::plain_fold(c.start, rows);
    const std::optional<double> got = replay(c.start, rows.data(), n_rows);
    EXPECT_EQ(got.has_value(), c.answers);
    if (got) EXPECT_EQ(support::bits(*got), support::bits(plain)) << *got << " " << plain;
}

class BlockFold : public testing::TestWithParam<Case> {};

TEST_P(BlockFold, AnswersWithThePlainFoldsBitsOrNotAtAll) {
    check<Pairs>(GetParam(), [](double s, const Pairs* rows, int64_t n) {
        return zaltruvmix::em::fold_rows_by_replay(s, rows, n) ? std::optional<double>(s) : std::nullopt;
    });
    if (!zaltruvmix::instruction_sets::has_avx512()) GTEST_SKIP() << "no AVX-512: SSE2 pairs only";
    check<Octets>(GetParam(), replay_on_octets);
}

// Each pattern mass its own fold over the rows of its configurations: three
// groups of rows, rows of none going nowhere, each sum from its own binade.
// Where one group cannot be replayed (a tie in it), no sum is touched.
TEST(BlockFoldGroups, EachSumIsItsPlainFoldOrNoneMoves) {
    const int64_t n_rows = 27;
    std::vector<double> t = support::probability_rows(n_rows, 3);
    std::vector<Pairs> rows(static_cast<size_t>(n_rows));
    std::vector<int32_t> slot_of(static_cast<size_t>(n_rows));
    for (int64_t r = 0; r < n_rows; ++r) {
        slot_of[r] = static_cast<int32_t>(r % 5 == 4 ? 3 : r % 3);
        for (int32_t lane = 0; lane < 16; ++lane) rows[r][lane] = t[r * 16 + lane];
    }
    std::vector<int32_t> codes;
    int64_t group_end[3];
    for (int32_t p = 0; p < 3; ++p) {
        for (int64_t r = 0; r < n_rows; ++r)
            if (slot_of[r] == p) codes.push_back(static_cast<int32_t>(r));
        group_end[p] = static_cast<int64_t>(codes.size());
    }
    for (bool tie : {false, true}) {
        SCOPED_TRACE(tie ? "a tie in group 1" : "no tie");
        double sums[3] = {300.25, -5000.5, 70.125};
        std::vector<Pairs> signed_rows = rows;
        for (int64_t r = 0; r < n_rows; ++r)
            if (slot_of[r] == 1)
                for (int32_t lane = 0; lane < 16; ++lane) signed_rows[r][lane] = -rows[r][lane];
        if (tie) signed_rows[7][2] = -0.5 * std::ldexp(1.0, zaltruvmix::parallel::binade_of(sums[1]).exponent - 52);
        double plain[3] = {sums[0], sums[1], sums[2]};
        for (int32_t lane = 0; lane < 16; ++lane)
            for (int64_t r = 0; r < n_rows; ++r)
                if (slot_of[r] < 3)
                    plain[slot_of[r]] = zaltruvmix::ordered::add(plain[slot_of[r]], signed_rows[r][lane]);
        const double before[3] = {sums[0], sums[1], sums[2]};
        std::vector<zaltruvmix::em::FoldSteps<Pairs>> steps(3);
        const bool moved = zaltruvmix::em::fold_groups_by_replay(sums, 3, codes.data(), group_end, signed_rows.data(),
                                                                 steps.data());
        EXPECT_EQ(moved, !tie);
        for (int p = 0; p < 3; ++p) EXPECT_EQ(support::bits(sums[p]), support::bits(moved ? plain[p] : before[p])) << p;
    }
}

// A long fold by runs, as the log-likelihood takes it: the plain fold's bits
// whether the runs replay (terms of the sum's sign), fall back (mixed signs,
// a NaN) or cross binades on the way.
TEST(BlockFoldRuns, GiveThePlainFoldsBits) {
    struct RunCase {
        const char* name;
        std::function<double(int64_t, std::mt19937_64&)> term;
    };
    const RunCase cases[] = {
        {"log densities", [](int64_t, auto& r) { return std::log(static_cast<double>((r() >> 11) + 1) * 0x1p-53); }},
        {"positive, across many binades", [](int64_t k, auto& r) { return static_cast<double>(r() >> 40) * (k + 1); }},
        {"mixed signs", [](int64_t k, auto& r) { return (k % 7 == 3 ? -1.0 : 1.0) * static_cast<double>(r() >> 30); }},
        {"a NaN among them", [](int64_t k, auto& r) { return k == 4000 ? std::nan("") : -static_cast<double>(r() >> 30); }},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(11);
        std::vector<double> terms(20011);
        for (size_t k = 0; k < terms.size(); ++k) terms[k] = c.term(static_cast<int64_t>(k), random);
        double plain = 0.0;
        for (double t : terms) plain = zaltruvmix::ordered::add(plain, t);
        const double got = zaltruvmix::em::fold_by_runs<Pairs>(0.0, terms.data(), static_cast<int64_t>(terms.size()));
        EXPECT_EQ(support::bits(got), support::bits(plain)) << got << " " << plain;
        if (zaltruvmix::instruction_sets::has_avx512())
            EXPECT_EQ(support::bits(runs_on_octets(terms.data(), static_cast<int64_t>(terms.size()))), support::bits(plain));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BlockFold, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
