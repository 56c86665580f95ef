/*
 * Checks the coding of configurations as numbers and the tables that group them by composition,
 * that is, by how many variables are at each level. Small sizes are compared with numbers worked
 * out by hand, a wide range of sizes with a literal reference recursion, and large ones with the
 * definition computed in the test. For the reference comparisons one call's inputs and outputs are
 * held together in a copyable object, so that the reference, the hash lookup and the scan each
 * start from the same state. The last test covers input outside the domain, which must leave all
 * arrays untouched.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "configuration_space/configuration_space.hpp"
#include "reference.hpp"
#include "test_support.hpp"

namespace {

// config may be longer than upto; the entries past it must have no influence on the code.
struct IndexCase {
    int32_t n_level, upto;
    std::vector<int32_t> config;
    int32_t code;
};

// The code reads the levels as digits in base n_level, the first one most significant: {2, 0, 1}
// in base 3 is 2*9 + 0*3 + 1 = 19. With upto 2 the last digit is ignored and 2*3 + 0 = 6 remains.
// A digit equal to the base is not refused: {0, 3} gives 0*3 + 3 = 3.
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

// Codes are 0 or more, so -1 cannot be mistaken for one. Having no digits to read counts as
// outside the domain and does not give code 0.
TEST(IndexOf, OutOfDomainReturnsMinusOne) {
    const std::vector<int32_t> config = {1, 2, 3};
    const std::vector<int32_t> big = {2147483, 2147483, 2147483};
    const int32_t three = 3, zero = 0, minus = -4, million = 1000000;
    EXPECT_EQ(index_of(&three, &zero, config.data()), -1);
    EXPECT_EQ(index_of(&three, &minus, config.data()), -1);
    EXPECT_EQ(index_of(&million, &three, big.data()), -1);  // partial code leaves int32_t
}

// 12! = 479001600 is the largest factorial an int32_t holds; 13! = 6227020800 does not fit. The 0
// returned outside 0 .. 12 is unambiguous because a factorial is at least 1.
TEST(Fact, TableAndOutOfDomain) {
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {0, 1}, {1, 1}, {2, 2}, {5, 120}, {10, 3628800}, {12, 479001600}, {13, 0}, {-1, 0}, {-2147483647 - 1, 0}};
    for (auto [n, expected] : cases) {
        const int32_t before = n;
        EXPECT_EQ(fact(&n), expected) << n;
        EXPECT_EQ(n, before);
        // The reference is called only for 0 .. 12. For other n the expression compares expected
        // with itself, so the reference is not asked for values outside its range.
        EXPECT_EQ(n < 0 || n > 12 ? expected : ref::fact(&n), expected);
    }
}

// Codes 1 = (0,1) and 3 = (1,0) share the composition {1, 1, 0} and so pattern 1, with
// multiplicity 2!/(1!*1!) = 2. Codes 0, 4 and 8 have both variables at one level; they get minus
// that level counted from 1, and no row in the pattern table.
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

// One variable or one level leaves nothing but diagonal codes, hence no pattern. Otherwise the
// count is that of all compositions less the diagonal ones: 10 - 3 = 7 for 3 levels and 3
// variables, 20 - 4 = 16 for 4 and 3.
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
        // Each code is either one of the n_level diagonal ones or belongs to one pattern, so the
        // multiplicities must fill up the rest: for 3 and 3, 3 + (6*3 + 6) = 27 = 3^3.
        int64_t total = c.n_level;
        for (int32_t p = 0; p < t.n_pattern; ++p) total += t.multiplicity[p];
        EXPECT_EQ(total, t.n_config);
        // Pattern numbers ascend with the smallest code that carries them.
        int32_t highest = 0;
        // Walking up the codes, a new pattern may be numbered at most one above the highest so
        // far; a jump would mean that numbers were not given in order of first appearance.
        for (int32_t p : t.pattern_of)
            if (p > 0) {
                EXPECT_LE(p, highest + 1);
                highest = std::max(highest, p);
            }
    }
}

// Seven patterns of three counts make 21 entries. The first row comes from code 1 = (0,0,1), two
// variables at level 0 and one at level 1; the fourth, {1, 1, 1}, from code 5 = (0,1,2).
TEST(LinkingMatrix, ThreeByThreeRowsInOrder) {
    const auto t = support::tables(3, 3);
    EXPECT_EQ(std::vector<int32_t>(t.pattern_table.begin(), t.pattern_table.begin() + 21),
              (std::vector<int32_t>{2, 1, 0, 2, 0, 1, 1, 2, 0, 1, 1, 1, 1, 0, 2, 0, 2, 1, 0, 1, 2}));
}

// Diagonal entries are added to and not set, so a second call turns -1, -2, -3 into -2, -4, -6.
// Off-diagonal codes find their composition in the rows already there and get the same number
// again, which keeps n_pattern at 3.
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

// Everything linking_matrix reads or writes, so that a call can be replayed
// on a copy by another implementation.
struct LinkingCall {
    // The arrays are vectors, so copying a LinkingCall copies their contents and a run on the copy
    // leaves the original as it was.
    int32_t n_level, n_var, pos, n_pattern = 0;
    std::vector<int32_t> config, pattern_of, diag_mark, pattern_table, multiplicity;

    // Fresh tables with room for every pattern past those already known.
    LinkingCall(int32_t levels, int32_t vars, int32_t position, std::vector<int32_t> prefix)
        : n_level(levels), n_var(vars), pos(position), config(std::move(prefix)) {
        const int64_t n_config = support::power(n_level, n_var);
        // At least one row even where there is no pattern, as with one level, so that the arrays
        // passed on are not empty.
        const int64_t room = std::max<int64_t>(support::pattern_room(n_level, n_var), 1);
        pattern_of.assign(n_config, 0);
        diag_mark.assign(n_config, 0);
        // Counts and multiplicities are not negative, so -7 marks rows nobody wrote. As whole
        // arrays are compared, a write past the last pattern shows as well.
        pattern_table.assign(room * n_level, -7);
        multiplicity.assign(room, -7);
    }

    // Changes this object's arrays and n_pattern, so callers who need the state from before run a
    // copy.
    template <typename Fn>
    void run(Fn fn) {
        const int32_t n_obs = 5;
        fn(&n_obs, &n_level, &n_var, &pos, &n_pattern, multiplicity.data(), config.data(), pattern_table.data(),
           pattern_of.data(), diag_mark.data());
    }
};

// Has exactly linking_matrix's parameters and fixes the search method. Both can then be passed to
// LinkingCall::run and stand in one list of pairs, whose elements must have the same type.
void scan(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos, int32_t* n_pattern,
          int32_t* multiplicity, int32_t* config, int32_t* pattern_table, int32_t* pattern_of, int32_t* diag_mark) {
    zaltruvmix::link_configurations(zaltruvmix::PatternSearch::scan, n_obs, n_level, n_var, pos, n_pattern,
                                    multiplicity, config, pattern_table, pattern_of, diag_mark);
}

// The call run by the hash lookup (linking_matrix) and by the scan it falls
// back on, each against the literal recursion: every output array, the
// pattern count and the work configuration.
void expect_like_reference(const LinkingCall& call) {
    LinkingCall expected = call;
    expected.run(ref::linking_matrix);
    for (auto [fn, name] : {std::pair{&linking_matrix, "lookup"}, std::pair{&scan, "scan"}}) {
        SCOPED_TRACE(name);
        // A new copy for each function: the second one would otherwise find the rows the first one
        // made, and its diagonal marks would be doubled.
        LinkingCall actual = call;
        actual.run(fn);
        EXPECT_EQ(actual.n_pattern, expected.n_pattern);
        EXPECT_EQ(actual.config, expected.config);
        EXPECT_EQ(actual.pattern_of, expected.pattern_of);
        EXPECT_EQ(actual.diag_mark, expected.diag_mark);
        EXPECT_EQ(actual.pattern_table, expected.pattern_table);
        EXPECT_EQ(actual.multiplicity, expected.multiplicity);
    }
}

// Sizes of the differential tests of the densities and of these tables, and
// two-variable sizes with more than 40 levels, where (n_var + 1)^n_level leaves
// 64 bits and compositions are keyed by hash.
const std::vector<std::pair<int32_t, int32_t>> kDifferentialSizes = {
    {1, 1}, {1, 5}, {1, 6}, {2, 1}, {2, 2}, {2, 3}, {2, 5}, {2, 6}, {2, 9}, {2, 10}, {3, 1}, {3, 2},
    {3, 3}, {3, 4}, {3, 5}, {3, 9}, {4, 3}, {4, 4}, {5, 2}, {5, 3}, {5, 4}, {6, 3}, {6, 6}, {7, 2},
    {9, 2}, {41, 2}, {45, 2}};

// Position 1 walks all codes, 2 keeps the first variable at its prefix level, n_var varies the
// last variable only, and n_var + 1 leaves the single code of the prefix. The prefix levels are
// drawn below n_level, since a fixed level outside that range is refused.
TEST(LinkingMatrix, MatchesReferenceOverSizesAndPrefixes) {
    std::mt19937_64 rng(7);
    for (auto [n_level, n_var] : kDifferentialSizes)
        for (int32_t pos : {1, 2, n_var, n_var + 1}) {
            std::vector<int32_t> prefix(n_var);
            for (auto& l : prefix) l = static_cast<int32_t>(rng() % n_level);
            SCOPED_TRACE(testing::Message() << n_level << "^" << n_var << " pos " << pos);
            expect_like_reference(LinkingCall(n_level, n_var, pos, prefix));
        }
}

// Rows passed in are searched before any new one is made: a second call, a
// walk from another prefix over the rows of a first, and rows that repeat a
// composition (all get the multiplicity, the last one the configurations) or
// hold no composition of n_var (negative, too large a sum, diagonal).
TEST(LinkingMatrix, RowsPassedInMatchReference) {
    for (auto [n_level, n_var] : std::vector<std::pair<int32_t, int32_t>>{{3, 3}, {4, 3}, {2, 5}, {41, 2}}) {
        SCOPED_TRACE(testing::Message() << n_level << "^" << n_var);
        // With the first variable held at level 1, this call makes rows only for compositions that
        // contain level 1. The calls that follow therefore find some rows and have to add others.
        LinkingCall first(n_level, n_var, 2, std::vector<int32_t>(n_var, 1));
        first.run(ref::linking_matrix);

        LinkingCall again = first;
        again.pos = 1;
        expect_like_reference(again);

        LinkingCall other_prefix = first;
        // The position stays 2, so this walks the codes that begin with level 0 while the table
        // holds the rows of those that begin with level 1.
        other_prefix.config.assign(n_var, 0);
        expect_like_reference(other_prefix);

        LinkingCall odd_rows = first;
        odd_rows.pos = 1;
        auto& table = odd_rows.pattern_table;
        const int32_t known = odd_rows.n_pattern;
        std::vector<int32_t> extra(table.begin(), table.begin() + n_level);                // repeats row 1
        // Repeats the last known row. With the copy of row 1 and the three rows of garbage this
        // makes the five rows added to n_pattern below.
        extra.insert(extra.end(), table.begin() + (known - 1) * n_level, table.begin() + known * n_level);
        std::vector<int32_t> garbage(3 * n_level, 0);
        garbage[0] = -1, garbage[1] = n_var + 1;                                              // negative entry
        // The negative row adds up to n_var, -1 + (n_var + 1), so a check of the sum alone would
        // accept it.
        garbage[n_level] = n_var - 1, garbage[n_level + 1] = 2;                               // sum n_var + 1
        garbage[2 * n_level + n_level - 1] = n_var;                                           // diagonal
        extra.insert(extra.end(), garbage.begin(), garbage.end());
        // Inserted directly behind the known rows, which moves the free room back without
        // shrinking it. For 3 levels and 3 variables 5 rows are known, the 5 odd ones make 10, and
        // the walk still has to add {2, 0, 1} and {1, 0, 2}.
        table.insert(table.begin() + known * n_level, extra.begin(), extra.end());
        // The first run's multiplicities are wiped with a value no multiplicity takes, so the
        // comparison shows which rows had theirs written again.
        std::fill(odd_rows.multiplicity.begin(), odd_rows.multiplicity.end(), -3);
        odd_rows.multiplicity.insert(odd_rows.multiplicity.begin() + known, 5, -3);
        odd_rows.n_pattern = known + 5;
        expect_like_reference(odd_rows);
    }
}

// Sizes the literal recursion takes too long for, against the definition
// itself: patterns numbered as first met in code order, rows and
// multiplicities from the composition.
TEST(LinkingMatrix, LargeSizesFollowTheDefinition) {
    for (auto [n_level, n_var] : std::vector<std::pair<int32_t, int32_t>>{{200, 2}, {100, 2}, {40, 3}, {12, 4}, {3, 12}}) {
        SCOPED_TRACE(testing::Message() << n_level << "^" << n_var);
        const auto t = support::tables(n_level, n_var);
        std::map<std::vector<int32_t>, int32_t> number;
        std::vector<int32_t> pattern_of(t.n_config), diag_mark(t.n_config), table, multiplicity;
        for (int64_t code = 0; code < t.n_config; ++code) {
            std::vector<int32_t> composition(n_level, 0);
            // Takes the digits from the last variable to the first. The order does not matter
            // here, as the levels are only counted.
            for (int64_t rest = code, j = 0; j < n_var; ++j, rest /= n_level) composition[rest % n_level] += 1;
            const auto top = std::max_element(composition.begin(), composition.end());
            // One level holding all n_var variables is the diagonal case: level 0 is marked -1,
            // level 1 is marked -2, and the code takes no pattern number.
            if (*top == n_var) {
                diag_mark[code] = pattern_of[code] = -static_cast<int32_t>(top - composition.begin()) - 1;
                continue;
            }
            // emplace leaves an existing entry alone, so a composition keeps the number of its
            // first code; a new one gets the number of compositions met before it plus 1.
            auto [it, is_new] = number.emplace(composition, static_cast<int32_t>(number.size()) + 1);
            pattern_of[code] = it->second;
            if (is_new) {
                table.insert(table.end(), composition.begin(), composition.end());
                int32_t m = ref::fact(&n_var);
                // n_var! divided by the factorial of each count, every division being exact: for 4
                // variables with counts 2, 1, 1 it is 24 / 2 = 12. With 12 variables the starting
                // 12! still fits an int32_t.
                for (int32_t c : composition) m /= ref::fact(&c);
                multiplicity.push_back(m);
            }
        }
        EXPECT_EQ(t.n_pattern, support::pattern_room(n_level, n_var));
        EXPECT_EQ(t.pattern_of, pattern_of);
        EXPECT_EQ(t.diag_mark, diag_mark);
        EXPECT_EQ(t.pattern_table, table);
        EXPECT_EQ(t.multiplicity, multiplicity);
    }
}

// The cases cover n_var outside 1 .. 12, n_level below 1, a position or pattern count that is too
// small, a fixed level outside the range (5 or -1 with two levels), and 1000^4 configurations,
// more than an int32_t can number.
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
        // One buffer stands in for all four output arrays. They may overlap because nothing is to
        // be written, and any write would replace a 99.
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
