// The host API's model pieces: sizes and linking tables, starting values,
// responsibilities and log densities of data, configuration weights and
// classification, each against the library's own building blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "host_test_support.hpp"

namespace {

using host_test::Data;
using host_test::ParameterSet;

// A configuration gives one level to each variable, so there are n_level^n_var of them. The
// expected pattern counts equal the unordered level choices less the n_level diagonal ones: 3
// levels of 3 variables give 27 configurations and 10 - 3 = 7 patterns, and a single variable
// leaves 0.
TEST(ModelSize, CountsConfigurationsAndPatternsAndRefusesWhatCannotBeCoded) {
    struct Case {
        int32_t n_level, n_var, status, n_config, n_pattern;
        const char* words;
    };
    // The accepted rows reach close to the int32_t limit: 46340^2 = 2147395600 still fits below
    // 2147483647, while 6^12 = 2176782336 does not. The refused rows also fix the exact wording of
    // the message.
    const Case cases[] = {
        {1, 1, ZALTRUVMIX_OK, 1, 0, ""},
        {5, 1, ZALTRUVMIX_OK, 5, 0, ""},
        {1, 12, ZALTRUVMIX_OK, 1, 0, ""},
        {2, 2, ZALTRUVMIX_OK, 4, 1, ""},
        {3, 3, ZALTRUVMIX_OK, 27, 7, ""},
        {6, 11, ZALTRUVMIX_OK, 362797056, 4362, ""},
        {46340, 2, ZALTRUVMIX_OK, 2147395600, 1073674630, ""},
        {6, 12, ZALTRUVMIX_INVALID_INPUT, 0, 0, "n_level: 6 levels of 12 variables give 6^12 configurations, more than 2^31 - 1"},
        {0, 2, ZALTRUVMIX_INVALID_INPUT, 0, 0, "n_level: a level count must be at least 1 (got 0)"},
        {2, 0, ZALTRUVMIX_INVALID_INPUT, 0, 0, "n_var: must be from 1 to 12 (got 0)"},
        {2, 13, ZALTRUVMIX_INVALID_INPUT, 0, 0, "n_var: must be from 1 to 12 (got 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_level) + " levels, " + std::to_string(c.n_var) + " variables");
        // Both outputs start at -1, a value no successful call gives, so the refused cases can
        // show that n_config was left untouched.
        int32_t n_config = -1, n_pattern = -1;
        zaltruvmix_report report;
        EXPECT_EQ(zaltruvmix_model_size(c.n_level, c.n_var, &n_config, &n_pattern, &report), c.status);
        // On success the words are empty, so this also checks that the call clears the message of
        // a report that was never initialised.
        EXPECT_STREQ(report.message, c.words);
        if (c.status == ZALTRUVMIX_OK) {
            EXPECT_EQ(n_config, c.n_config);
            EXPECT_EQ(n_pattern, c.n_pattern);
        } else {
            EXPECT_EQ(n_config, -1);
        }
    }
}

// The tables are compared with the ones the support code builds, then the diagonal codes are
// decoded again through zaltruvmix_levels_of, so the two calls must agree on the coding. With {2,
// 2} the diagonal codes are 0 and 3, for levels (0, 0) and (1, 1).
TEST(Link, GivesTheTablesOfTheCallingSequenceAndTheDiagonalCodes) {
    for (auto [n_level, n_var] : {std::pair{1, 3}, {4, 1}, {2, 2}, {3, 4}, {5, 3}}) {
        SCOPED_TRACE(std::to_string(n_level) + "x" + std::to_string(n_var));
        const support::Tables expected = support::tables(n_level, n_var);
        // The caller owns the storage and must size it from the pattern and configuration counts.
        // For {4, 1} there are no patterns, so table and multiplicity are empty and the call must
        // cope with that.
        std::vector<int32_t> table(expected.n_pattern * n_level), pattern_of(expected.n_config),
            multiplicity(expected.n_pattern), diagonal(n_level);
        const zaltruvmix_tables t{table.data(), pattern_of.data(), multiplicity.data(), diagonal.data()};
        ASSERT_EQ(zaltruvmix_link(n_level, n_var, &t, nullptr), ZALTRUVMIX_OK);
        EXPECT_EQ(pattern_of, expected.pattern_of);
        // The expected vectors are cut to n_pattern entries, because they may be longer than the
        // part in use.
        EXPECT_EQ(multiplicity, std::vector<int32_t>(expected.multiplicity.begin(),
                                                     expected.multiplicity.begin() + expected.n_pattern));
        EXPECT_EQ(table, std::vector<int32_t>(expected.pattern_table.begin(),
                                              expected.pattern_table.begin() + expected.n_pattern * n_level));
        for (int32_t l = 0; l < n_level; ++l) {
            std::vector<int32_t> levels(n_var);
            ASSERT_EQ(zaltruvmix_levels_of(n_level, n_var, diagonal[l], levels.data(), nullptr), ZALTRUVMIX_OK);
            EXPECT_EQ(levels, std::vector<int32_t>(n_var, l));
            // Diagonal configurations are marked by negative numbers, offset by one so that level
            // 0 differs from a pattern number: level 0 is -1, level 1 is -2. Patterns proper count
            // up from 1.
            EXPECT_EQ(pattern_of[diagonal[l]], -(l + 1));
        }
    }
}

TEST(Link, LevelsOfACodeReadItInBaseNLevelFirstVariableFirst) {
    std::vector<int32_t> levels(3);
    // The first variable has the highest place value: 2 * 9 + 0 * 3 + 1 = 19 decodes to levels 2,
    // 0, 1.
    ASSERT_EQ(zaltruvmix_levels_of(3, 3, 2 * 9 + 0 * 3 + 1, levels.data(), nullptr), ZALTRUVMIX_OK);
    EXPECT_EQ(levels, (std::vector<int32_t>{2, 0, 1}));
    zaltruvmix_report report;
    // Three levels of three variables have codes 0 to 26, so 27 is the first one past the end.
    EXPECT_EQ(zaltruvmix_levels_of(3, 3, 27, levels.data(), &report), ZALTRUVMIX_INVALID_INPUT);
    EXPECT_STREQ(report.message, "code: must be from 0 to 26 (got 27)");
}

// Two variables: the first spread out, the second constant.
Data small_data() { return {4, 2, {4, 7, 1, 7, 3, 7, 2, 7}}; }

TEST(Starts, DefaultStartUsesQuantilesPooledVarianceAndEqualWeights) {
    const Data d = small_data();
    ParameterSet p(2, 1, 2);
    const zaltruvmix_parameters view = p.view();
    // Start index 0 is the default start, which is computed from the data alone. The means are
    // stored variable by variable, so mu[0] and mu[1] are the two levels of the first column and
    // mu[2] and mu[3] those of the second.
    ASSERT_EQ(zaltruvmix_start(d.x.data(), d.n_obs, d.n_var, 2, 0, 0, &view, nullptr), ZALTRUVMIX_OK);
    // Sorted first column 1 2 3 4: quantile indices 4/4 = 1 and 12/4 = 3.
    EXPECT_EQ(p.mu, (std::vector<double>{2, 4, 7, 7}));
    // Mean 2.5, mean squared deviation 1.25, divided by L * L = 4; a constant column gets 1.
    EXPECT_EQ(p.sigma2, (std::vector<double>{0.3125, 0.3125, 1.0, 1.0}));
    // Every one of the four configurations weighs 1/4. alpha holds the weight of one
    // configuration, not of its whole pattern: the single pattern covers codes 1 and 2, so the
    // total is 2 * 0.25 + 2 * 0.25 = 1.
    EXPECT_EQ(p.pi, (std::vector<double>{0.25, 0.25}));
    EXPECT_EQ(p.alpha, (std::vector<double>{0.25}));
}

// -0.0 sorts before +0.0, whatever order the zeros come in: a quantile on a
// zero has the sign of the total order, not of the sort algorithm's choice.
TEST(Starts, DefaultStartSortsNegativeZeroBeforePositiveZero) {
    // The positive zeros come first on purpose: a stable sort using plain < treats the zeros as
    // equal and would leave +0.0 at rank 1.
    const Data d{7, 1, {0.0, 0.0, 0.0, -0.0, -0.0, -0.0, 1.0}};
    ParameterSet p(2, 1, 1);
    const zaltruvmix_parameters view = p.view();
    ASSERT_EQ(zaltruvmix_start(d.x.data(), d.n_obs, d.n_var, 2, 0, 0, &view, nullptr), ZALTRUVMIX_OK);
    // Ranks 7/4 = 1 and 21/4 = 5 of -0 -0 -0 +0 +0 +0 1.
    EXPECT_EQ(support::bits(p.mu[0]), support::bits(-0.0));
    // The bits are compared because -0.0 == 0.0 holds, so comparing values would accept either
    // sign.
    EXPECT_EQ(support::bits(p.mu[1]), support::bits(0.0));
}

// splitmix64 as published (seed 1234567: 6457827717110365317, ...).
uint64_t splitmix(uint64_t& state) {
    // The state is advanced in the caller's variable, wrapping modulo 2^64, so repeated calls on
    // one variable continue one stream.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

TEST(Starts, RandomStartsDrawSortedMeansFromOneContinuedStream) {
    // The local generator is checked against known outputs first, so a later mismatch points at
    // the library's draws and not at this copy.
    uint64_t check = 1234567;
    EXPECT_EQ(splitmix(check), 6457827717110365317ULL);
    EXPECT_EQ(splitmix(check), 3203168211198807973ULL);

    const Data d = host_test::clustered(30, 2);
    const int32_t L = 3, P = host_test::pattern_count(L, 2);
    ParameterSet defaults(L, P, 2);
    const zaltruvmix_parameters dv = defaults.view();
    ASSERT_EQ(zaltruvmix_start(d.x.data(), d.n_obs, 2, L, 42, 0, &dv, nullptr), ZALTRUVMIX_OK);
    // The state lives outside the loop because the starts share one stream. A start takes 2 * 3 =
    // 6 draws, so start 1 uses draws 1 to 6 and start 2 uses 7 to 12, although each is requested
    // by a separate call. Index 0 consumes none.
    uint64_t state = 42;
    for (int32_t index = 1; index <= 3; ++index) {
        SCOPED_TRACE(index);
        ParameterSet p(L, P, 2);
        const zaltruvmix_parameters view = p.view();
        ASSERT_EQ(zaltruvmix_start(d.x.data(), d.n_obs, 2, L, 42, index, &view, nullptr), ZALTRUVMIX_OK);
        // The draws by hand: variable by variable, level by level, then sorted.
        std::vector<double> mu;
        for (int j = 0; j < 2; ++j) {
            std::vector<double> drawn;
            // A draw picks a row by its remainder modulo 30, and the data are stored row by row
            // with two columns. Rows are drawn with replacement, so two levels can start from the
            // same mean.
            for (int l = 0; l < L; ++l) drawn.push_back(d.x[(splitmix(state) % 30) * 2 + j]);
            std::sort(drawn.begin(), drawn.end());
            mu.insert(mu.end(), drawn.begin(), drawn.end());
        }
        EXPECT_EQ(p.mu, mu);
        // Random starts change the means and nothing else; variances and weights are those of the
        // default start.
        EXPECT_EQ(p.sigma2, defaults.sigma2);
        EXPECT_EQ(p.pi, defaults.pi);
        EXPECT_EQ(p.alpha, defaults.alpha);
    }
}

// Responsibilities and log densities of data under a parameter set are the
// bits the E-first driver computes: its z after one iteration (the starting
// point's responsibilities) and its log-likelihood without iterations.
TEST(Evaluation, ResponsibilitiesAndLogDensitiesAreTheDriversBits) {
    for (auto [n_level, n_var] : {std::pair{1, 2}, {2, 1}, {3, 2}, {2, 4}}) {
        SCOPED_TRACE(std::to_string(n_level) + "x" + std::to_string(n_var));
        support::Problem p = support::make_problem(3, 40, n_level, n_var);
        p.constrain = 1;  // short trace; free codes
        ParameterSet start(n_level, p.t.n_pattern, n_var);
        start.pi = p.pi, start.alpha = p.alpha, start.mu = p.mu, start.sigma2 = p.sigma2;
        const zaltruvmix_parameters view = start.view();

        // With one iteration the E-first driver computes z before it updates any parameter, so its
        // z belongs to the start held in view.
        p.max_iter = 1;
        const support::Outcome first = support::run(em_zalt_ruv_new, p);
        std::vector<double> z(p.z.size());
        ASSERT_EQ(zaltruvmix_responsibilities(p.x.data(), p.n_obs, n_var, n_level, &view, z.data(), nullptr),
                  ZALTRUVMIX_OK);
        EXPECT_EQ(support::first_difference(z, first.z), -1);

        p.max_iter = 0;
        const support::Outcome none = support::run(em_zalt_ruv_new, p);
        std::vector<double> log_density(p.n_obs);
        ASSERT_EQ(zaltruvmix_log_densities(p.x.data(), p.n_obs, n_var, n_level, &view, log_density.data(), nullptr),
                  ZALTRUVMIX_OK);
        // The sum runs in observation order with plain additions, since another order could round
        // differently and the comparison is on bits.
        double loglik = 0.0;
        for (double v : log_density) loglik = loglik + v;
        EXPECT_EQ(support::bits(loglik), support::bits(none.loglik));
    }
}

TEST(Evaluation, ConfigurationWeightsArePiOnTheDiagonalAndAlphaByPattern) {
    ParameterSet p(3, 3, 2);
    // The weights add up to 0.6 + 2 * 0.06 = 0.72, so exact equality below also shows that they
    // are passed through without rescaling.
    p.pi = {0.1, 0.2, 0.3};
    p.alpha = {0.01, 0.02, 0.03};
    std::fill(p.sigma2.begin(), p.sigma2.end(), 1.0);
    const zaltruvmix_parameters view = p.view();
    std::vector<double> w(9);
    ASSERT_EQ(zaltruvmix_configuration_weights(3, 2, &view, w.data(), nullptr), ZALTRUVMIX_OK);
    const support::Tables t = support::tables(3, 2);
    for (int32_t c = 0; c < 9; ++c) {
        const int32_t pattern = t.pattern_of[c];
        // A positive number selects alpha and a negative one pi, both counted from 1. Code 4 is
        // (1, 1) with number -2, hence pi[1] = 0.2; codes 5 and 7, (1, 2) and (2, 1), share one
        // alpha.
        EXPECT_EQ(w[c], pattern > 0 ? p.alpha[pattern - 1] : p.pi[-pattern - 1]) << c;
    }
}

TEST(Classify, TakesTheLowestCodeOfTheLargestEntrySkipsNaNAndRefusesRowsWithoutANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In order, the rows hold a plain maximum, a tie that goes to code 0, a NaN before the
    // maximum, a NaN after it, and zeros of both signs, which compare equal and so also go to code
    // 0.
    const std::vector<double> z = {0.1, 0.6, 0.3,   //
                                   0.4, 0.2, 0.4,   //
                                   nan, 0.2, 0.7,   //
                                   0.2, nan, 0.1,   //
                                   -0.0, 0.0, nan};
    std::vector<int32_t> code(5);
    std::vector<double> probability(5);
    ASSERT_EQ(zaltruvmix_classify(z.data(), 5, 3, code.data(), probability.data(), nullptr), ZALTRUVMIX_OK);
    EXPECT_EQ(code, (std::vector<int32_t>{1, 0, 2, 0, 0}));
    // Comparing bits shows that the chosen entry itself is returned: the last row must give -0.0,
    // not 0.0.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(support::bits(probability[i]), support::bits(z[i * 3 + code[i]]));

    const std::vector<double> broken = {0.5, 0.5, nan, nan, 0.9, 0.1};
    zaltruvmix_report report;
    EXPECT_EQ(zaltruvmix_classify(broken.data(), 3, 2, code.data(), probability.data(), &report),
              ZALTRUVMIX_DEGENERATE);
    // Rows are reported counting from 1, while the arrays are indexed from 0.
    EXPECT_EQ(report.row, 2);
    EXPECT_NE(std::string(report.message).find("row 2 of z holds no number"), std::string::npos);
    EXPECT_EQ(code[1], 0);
    EXPECT_TRUE(std::isnan(probability[1]));
    // The row after the broken one is still classified: code[2] held 2 from the first call and
    // must now be 0.
    EXPECT_EQ(code[2], 0);
}

}  // namespace
