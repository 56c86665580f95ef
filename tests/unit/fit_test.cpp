/*
 * Runs the EM fit drivers, e-first and m-first, on generated problems and checks their outputs and
 * printed trace. Most tests build a Problem, adjust its fields, pass it with a driver to
 * support::run and inspect the returned Outcome. The parameterised suite compares production with
 * the reference bit for bit, while the others pin trace lengths, numerical properties and the
 * handling of out-of-domain scalars. The last test calls the drivers directly, because it needs
 * its own buffers and scalar values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "differential_cases.hpp"

namespace {

using support::expect_identical;
using support::Outcome;
using support::Problem;

// Both drivers, both modes, every case: production against the literal
// algorithm, every output bit and every trace byte.
class FitMatchesReference : public testing::TestWithParam<support::Case> {};

TEST_P(FitMatchesReference, AllOutputsAndTrace) {
    const support::Case& c = GetParam();
    for (bool m_first : {false, true})
        for (int32_t constrain : {0, 1, -3, 5}) {
            // Both implementations get this same problem, so a difference can only come from the
            // drivers. The flags -3 and 5 check that nonzero values other than 1 are treated alike
            // too.
            const Problem p = support::differential_problem(c, m_first, constrain);
            SCOPED_TRACE(testing::Message() << c.name << (m_first ? " m-first" : " e-first") << " constrain "
                                            << constrain);
            const auto fast = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
            const auto literal = support::run(m_first ? ref::em_zalt_ruv_new_me : ref::em_zalt_ruv_new, p);
            support::expect_identical(fast, literal);
        }
}

// The case name becomes part of the test name, so it must be unique and hold only characters gtest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Table, FitMatchesReference, testing::ValuesIn(support::kDifferentialCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FitTrace, LineCountsFollowTheFormulas) {
    for (int32_t constrain : {0, 1}) {
        Problem p = support::make_problem(3, 9, 3, 2);
        p.constrain = constrain;
        // Zero tolerance keeps the fit going to max_iter, which the fixed T = 4 below relies on.
        p.tol = 0;
        p.max_iter = 4;
        const auto o = support::run(em_zalt_ruv_new, p);
        const int64_t T = 4, n = p.n_obs, L = p.n_level, v = p.n_var, np = p.t.n_pattern;
        // With n = 9, L = 3 and v = 2 this is 34 + 5 np lines when constrained and 559 + 4 np
        // otherwise. The unconstrained trace is longer mainly through the 2 * v * L * (n + 1)
        // lines of each iteration.
        const int64_t expected = constrain ? 1 + T * (3 + L + np) + L + np + v * L
                                           : n + T * (3 + L + np + n + 2 * v * L * (n + 1)) + L + 1 + v * L;
        EXPECT_EQ(support::count_lines(o.trace), expected);
    }
    Problem p = support::make_problem(3, 2, 2, 2);
    p.max_iter = 1;
    // The formula with n = L = v = 2 and one pattern: 2 + (3 + 2 + 1 + 2 + 24) + 2 + 1 + 4 = 41.
    // Constrained it is 1 + (3 + 2 + 1) + 2 + 1 + 4 = 14.
    EXPECT_EQ(support::count_lines(support::run(em_zalt_ruv_new, p).trace), 41);
    p.constrain = 1;
    EXPECT_EQ(support::count_lines(support::run(em_zalt_ruv_new, p).trace), 14);
}

TEST(FitTrace, FirstAlphaLineWithoutPatternsIsNan) {
    Problem p = support::make_problem(5, 10, 3, 1);
    p.max_iter = 1;
    const auto o = support::run(em_zalt_ruv_new, p);
    // Closing lines: three pi lines, the first-alpha line, three parameter lines.
    std::vector<std::string> lines;
    std::istringstream in(o.trace);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 4u);
    // Stepping back over the three parameter lines lands on the first-alpha line. The trailing
    // space is part of the expected text.
    EXPECT_EQ(lines[lines.size() - 4], "nan ");
}

TEST(FitProperties, WeightsSumToOneAndTotalIsObservationCount) {
    Problem p = support::make_problem(11, 60, 3, 3);
    p.constrain = 1;
    p.max_iter = 3;
    const auto o = support::run(em_zalt_ruv_new, p);
    double sum = 0;
    for (double w : o.pi) sum += w;
    // Each alpha counts once per multiplicity of its pattern, so a plain sum of pi and alpha would
    // not reach one.
    for (int32_t k = 0; k < p.t.n_pattern; ++k) sum += p.t.multiplicity[k] * o.alpha[k];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    std::istringstream in(o.trace);
    std::string line;
    std::getline(in, line);  // log-likelihood
    std::getline(in, line);  // iteration 0
    std::getline(in, line);
    EXPECT_NEAR(std::stod(line), 60.0, 1e-6);
}

TEST(FitProperties, OneLevelStopsAfterTwoIterations) {
    Problem p = support::make_problem(13, 50, 1, 3);
    p.pi = {1.0};
    p.max_iter = 10;
    const auto o = support::run(em_zalt_ruv_new, p);
    EXPECT_EQ(o.converged, 1);
    // The unconstrained line formula with T = 2, L = 1, v = 3 and no patterns, giving 775 lines
    // for 50 observations. A third iteration would add 360 more, so the count proves the early
    // stop.
    EXPECT_EQ(std::count(o.trace.begin(), o.trace.end(), '\n'),
              p.n_obs + 2 * (3 + 1 + 0 + p.n_obs + 2 * 3 * (p.n_obs + 1)) + 1 + 1 + 3);
    for (int32_t j = 0; j < 3; ++j) {
        double mean = 0;
        for (int32_t i = 0; i < p.n_obs; ++i) mean += p.x[i * 3 + j];
        // With one level all the weight falls on it, so the fitted mean is the plain column mean.
        EXPECT_NEAR(o.mu[j], mean / p.n_obs, 1e-12);
    }
}

TEST(FitProperties, MFirstFedFirstResponsibilitiesReproducesEFirst) {
    Problem p = support::make_problem(17, 30, 2, 3);
    // Both fits must run the same number of iterations for their traces to match, so the tolerance
    // must not end either early.
    p.tol = 0;
    p.max_iter = 4;
    Problem first = p;
    first.max_iter = 1;
    const auto seed = support::run(em_zalt_ruv_new, first);
    // z after one e-first iteration is the e-step at the starting values.
    Problem m = p;
    m.z = seed.z;
    const auto e_fit = support::run(em_zalt_ruv_new, p);
    const auto m_fit = support::run(em_zalt_ruv_new_me, m);
    EXPECT_EQ(e_fit.trace, m_fit.trace);
    EXPECT_EQ(support::first_difference(e_fit.mu, m_fit.mu), -1);
    EXPECT_EQ(support::bits(e_fit.loglik), support::bits(m_fit.loglik));
}

TEST(FitProperties, UnconstrainedLogLikelihoodNeverDecreases) {
    Problem p = support::make_problem(19, 80, 2, 2);
    p.tol = 0;
    // Starting at minus infinity lets the first comparison pass for any log-likelihood except NaN.
    double previous = -INFINITY;
    for (int32_t iterations = 1; iterations <= 8; ++iterations) {
        // Each pass refits from the same starting values with one more iteration allowed, so
        // successive results follow a single EM path. The relative slack of 1e-9 absorbs rounding.
        p.max_iter = iterations;
        const auto o = support::run(em_zalt_ruv_new, p);
        EXPECT_GE(o.loglik, previous - 1e-9 * std::fabs(previous)) << iterations;
        previous = o.loglik;
    }
}

TEST(FitDomain, OutOfDomainScalarsLeaveEverythingUntouched) {
    struct Bad {
        int32_t n_obs, n_level, n_var, n_pattern;
    };
    // Each row differs from the valid {4, 2, 2, 1} in exactly one scalar, so a failure points to a
    // single bound.
    const Bad cases[] = {{4, 2, 0, 1}, {4, 2, -1, 1}, {4, 0, 2, 1}, {4, -2, 2, 1},
                         {4, 2, 31, 1}, {-1, 2, 2, 1}, {4, 2, 2, -1}, {4, 50000, 2, 1}};
    for (auto driver : {em_zalt_ruv_new, em_zalt_ruv_new_me}) {
        for (const Bad& b : cases) {
            Problem p = support::make_problem(1, 4, 2, 2);
            // These buffers are sized for the small problem, not for the bad scalars, so a driver
            // must return before it indexes by them.
            std::vector<double> z(16, 0.5), pi = {0.3, 0.7}, alpha = {0.1}, mu = {1, 2, 3, 4}, s2 = {1, 1, 1, 1};
            std::vector<int32_t> config(4, 9);
            const auto z0 = z, pi0 = pi, alpha0 = alpha, mu0 = mu, s20 = s2;
            // Neither 3 nor 5 is an expected result, so the checks for NaN and -1 show that the
            // driver really wrote both status outputs.
            double loglik = 3;
            int32_t converged = 5;
            const int32_t pos = 1;
            const std::string out = support::capture_stdout([&] {
                driver(&b.n_obs, &b.n_level, &b.n_var, &pos, &b.n_pattern, config.data(), p.t.pattern_of.data(),
                       p.t.multiplicity.data(), z.data(), pi.data(), alpha.data(), p.x.data(), mu.data(), s2.data(),
                       &loglik, &p.tol, &p.constrain, p.mean_sign.data(), &p.max_iter, &converged);
            });
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(std::isnan(loglik));
            EXPECT_EQ(converged, -1);
            EXPECT_EQ(z, z0);
            EXPECT_EQ(pi, pi0);
            EXPECT_EQ(alpha, alpha0);
            EXPECT_EQ(mu, mu0);
            EXPECT_EQ(s2, s20);
        }
    }
}

}  // namespace
