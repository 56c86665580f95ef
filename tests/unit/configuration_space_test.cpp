#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "reference.hpp"
#include "test_support.hpp"

namespace {

struct IndexCase {
    int32_t n_level, upto;
    std::vector<int32_t> config;
    int32_t code;
};

TEST(IndexOf, WorkedExamples) {
    const std::vector<IndexCase> cases = {
        {3, 3, {2, 0, 1}, 19},    {2, 4, {1, 0, 1, 1}, 11}, {10, 3, {4, 0, 7}, 407},
        {3, 2, {2, 0, 1}, 6},     {7, 1, {5, 9, 9}, 5},     {3, 2, {0, 3}, 3},
        {4, 3, {0, 0, 0}, 0},     {4, 3, {3, 3, 3}, 63},
    };
    for (const auto& c : cases) {
        const int32_t upto_before = c.upto;
        EXPECT_EQ(index_of(&c.n_level, &c.upto, c.config.data()), c.code) << "n_level " << c.n_level;
        EXPECT_EQ(c.upto, upto_before);
    }
}

TEST(IndexOf, OutOfDomainReturnsMinusOne) {
    const std::vector<int32_t> config = {1, 2, 3};
    const std::vector<int32_t> big = {2147483, 2147483, 2147483};
    const int32_t three = 3, zero = 0, minus = -4, million = 1000000;
    EXPECT_EQ(index_of(&three, &zero, config.data()), -1);
    EXPECT_EQ(index_of(&three, &minus, config.data()), -1);
    EXPECT_EQ(index_of(&million, &three, big.data()), -1);  // partial code leaves int32_t
}

TEST(Fact, TableAndOutOfDomain) {
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {0, 1}, {1, 1}, {2, 2}, {5, 120}, {10, 3628800}, {12, 479001600}, {13, 0}, {-1, 0}, {-2147483647 - 1, 0}};
    for (auto [n, expected] : cases) {
        const int32_t before = n;
        EXPECT_EQ(fact(&n), expected) << n;
        EXPECT_EQ(n, before);
        EXPECT_EQ(n < 0 || n > 12 ? expected : ref::fact(&n), expected);
    }
}

TEST(LinkingMatrix, WorkedExampleThreeByTwo) {
    const auto t = support::tables(3, 2);
    EXPECT_EQ(t.n_pattern, 3);
    EXPECT_EQ(t.pattern_of, (std::vector<int32_t>{-1, 1, 2, 1, -2, 3, 2, 3, -3}));
    EXPECT_EQ(t.diag_mark, (std::vector<int32_t>{-1, 0, 0, 0, -2, 0, 0, 0, -3}));
    EXPECT_EQ(std::vector<int32_t>(t.pattern_table.begin(), t.pattern_table.begin() + 9),
              (std::vector<int32_t>{1, 1, 0, 1, 0, 1, 0, 1, 1}));
    EXPECT_EQ(std::vector<int32_t>(t.multiplicity.begin(), t.multiplicity.begin() + 3),
              (std::vector<int32_t>{2, 2, 2}));
}

struct SizeCase {
    int32_t n_level, n_var, n_pattern;
    std::vector<int32_t> pattern_of;   // empty: not checked
    std::vector<int32_t> multiplicity;  // empty: not checked
};

TEST(LinkingMatrix, EdgeCases) {
    const std::vector<SizeCase> cases = {
        {3, 1, 0, {-1, -2, -3}, {}},
        {1, 4, 0, {-1}, {}},
        {2, 2, 1, {-1, 1, 1, -2}, {2}},
        {2, 3, 2, {-1, 1, 1, 2, 1, 2, 2, -2}, {3, 3}},
        {3, 3, 7, {}, {3, 3, 3, 6, 3, 3, 3}},
        {4, 3, 16, {}, {}},
    };
    for (const auto& c : cases) {
        const auto t = support::tables(c.n_level, c.n_var);
        EXPECT_EQ(t.n_pattern, c.n_pattern) << c.n_level << "x" << c.n_var;
        if (!c.pattern_of.empty()) EXPECT_EQ(t.pattern_of, c.pattern_of);
        if (!c.multiplicity.empty())
            EXPECT_EQ(std::vector<int32_t>(t.multiplicity.begin(), t.multiplicity.begin() + t.n_pattern),
                      c.multiplicity);
        int64_t total = c.n_level;
        for (int32_t p = 0; p < t.n_pattern; ++p) total += t.multiplicity[p];
        EXPECT_EQ(total, t.n_config);
        // Pattern numbers ascend with the smallest code that carries them.
        int32_t highest = 0;
        for (int32_t p : t.pattern_of)
            if (p > 0) {
                EXPECT_LE(p, highest + 1);
                highest = std::max(highest, p);
            }
    }
}

TEST(LinkingMatrix, ThreeByThreeRowsInOrder) {
    const auto t = support::tables(3, 3);
    EXPECT_EQ(std::vector<int32_t>(t.pattern_table.begin(), t.pattern_table.begin() + 21),
              (std::vector<int32_t>{2, 1, 0, 2, 0, 1, 1, 2, 0, 1, 1, 1, 1, 0, 2, 0, 2, 1, 0, 1, 2}));
}

TEST(LinkingMatrix, SecondCallDoublesDiagonalMarksOnly) {
    auto t = support::tables(3, 2);
    std::vector<int32_t> config(2, 0);
    const int32_t n_obs = 0, pos = 1;
    linking_matrix(&n_obs, &t.n_level, &t.n_var, &pos, &t.n_pattern, t.multiplicity.data(), config.data(),
                   t.pattern_table.data(), t.pattern_of.data(), t.diag_mark.data());
    EXPECT_EQ(t.n_pattern, 3);
    EXPECT_EQ(t.pattern_of, (std::vector<int32_t>{-2, 1, 2, 1, -4, 3, 2, 3, -6}));
    EXPECT_EQ(pos, 1);
}

// The library against the literal recursion: every output array and the work
// configuration, over sizes and partial walks from a prefix.
TEST(LinkingMatrix, MatchesReferenceOverSizesAndPrefixes) {
    std::mt19937_64 rng(7);
    const std::vector<std::pair<int32_t, int32_t>> sizes = {
        {1, 1}, {1, 6}, {2, 1}, {2, 2}, {2, 5}, {2, 10}, {3, 3}, {3, 5}, {4, 4}, {5, 3}, {5, 4}, {6, 3}, {9, 2}, {3, 9}};
    for (auto [n_level, n_var] : sizes) {
        const int64_t n_config = support::power(n_level, n_var);
        const int64_t room = std::max<int64_t>(support::pattern_room(n_level, n_var), 1);
        for (int32_t pos : {1, 2, n_var, n_var + 1}) {
            if (pos < 1) continue;
            std::vector<int32_t> prefix(n_var);
            for (auto& l : prefix) l = static_cast<int32_t>(rng() % n_level);
            auto run = [&](auto fn, std::vector<int32_t>& config, std::vector<int32_t>& of, std::vector<int32_t>& mark,
                           std::vector<int32_t>& table, std::vector<int32_t>& mult, int32_t& n_pattern) {
                config = prefix;
                of.assign(n_config, 0);
                mark.assign(n_config, 0);
                table.assign(room * n_level, -7);
                mult.assign(room, -7);
                n_pattern = 0;
                const int32_t n_obs = 5;
                fn(&n_obs, &n_level, &n_var, &pos, &n_pattern, mult.data(), config.data(), table.data(), of.data(),
                   mark.data());
            };
            std::vector<int32_t> c1, o1, m1, t1, u1, c2, o2, m2, t2, u2;
            int32_t p1, p2;
            run(linking_matrix, c1, o1, m1, t1, u1, p1);
            run(ref::linking_matrix, c2, o2, m2, t2, u2, p2);
            SCOPED_TRACE(testing::Message() << n_level << "^" << n_var << " pos " << pos);
            EXPECT_EQ(p1, p2);
            EXPECT_EQ(c1, c2);
            EXPECT_EQ(o1, o2);
            EXPECT_EQ(m1, m2);
            EXPECT_EQ(t1, t2);
            EXPECT_EQ(u1, u2);
        }
    }
}

TEST(LinkingMatrix, OutOfDomainWritesNothing) {
    struct Case {
        int32_t n_level, n_var, pos, n_pattern;
        std::vector<int32_t> config;
    };
    const std::vector<Case> cases = {
        {2, 0, 1, 0, {0}},       {2, -3, 1, 0, {0}},         {2, 13, 1, 0, std::vector<int32_t>(13, 0)},
        {-1, 2, 1, 0, {0, 0}},   {2, 2, 0, 0, {0, 0}},       {2, 2, 1, -1, {0, 0}},
        {2, 2, 2, 0, {5, 0}},    {2, 2, 3, 0, {0, -1}},      {1000, 4, 1, 0, {0, 0, 0, 0}},
        {0, 2, 1, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> config = c.config, buffer(64, 99);
        const auto before_config = config;
        int32_t n_pattern = c.n_pattern;
        const int32_t n_obs = 1;
        linking_matrix(&n_obs, &c.n_level, &c.n_var, &c.pos, &n_pattern, buffer.data(), config.data(),
                       buffer.data(), buffer.data(), buffer.data());
        EXPECT_EQ(n_pattern, c.n_pattern) << c.n_level << " " << c.n_var;
        EXPECT_EQ(config, before_config);
        EXPECT_EQ(buffer, std::vector<int32_t>(64, 99));
    }
}

}  // namespace
