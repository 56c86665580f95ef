// The stable numerics, the variance floor, scoring in the log domain, the
// diagnosis of a degenerate fit and the accelerated EM, through the C API.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host_test_support.hpp"
#include "zaltruvmix_host.h"

namespace {

using host_test::Data;
using host_test::Result;

Data faithful() { return support::read_numeric_csv(ZALTRUVMIX_EXAMPLE_CSV); }

// Appends one row far from the rest. The values and n_obs must change together, because the
// library takes the row count from n_obs; the new row is number 273, counted from 1.
Data with_outlier() {
    Data d = faithful();
    d.x.insert(d.x.end(), {40.0, 900.0});
    ++d.n_obs;
    return d;
}

zaltruvmix_fit_settings stable_settings(int32_t n_level) {
    zaltruvmix_fit_settings s = host_test::settings(n_level);
    s.numerics = ZALTRUVMIX_STABLE;
    return s;
}

// The arrays behind out must have been sized for the same data and level count as the settings.
// The status is returned unchecked, so a caller that needs a finished fit has to test it.
int32_t fit(const Data& d, const zaltruvmix_fit_settings& s, Result& out, zaltruvmix_report* report = nullptr) {
    return zaltruvmix_fit(d.x.data(), d.n_obs, d.n_var, &s, &out.r, report);
}

// The equality test comes first so that two zeros give 0 and not 0 / 0. A zero against any other
// finite number gives 1, however small that number is, and a NaN gives NaN, which fails the
// comparison with a bound.
double relative(double a, double b) { return a == b ? 0.0 : std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b)); }

// The length is passed separately because alpha has at least one element even in a model without
// patterns.
void expect_close(const std::vector<double>& a, const std::vector<double>& b, size_t n, const char* what) {
    for (size_t k = 0; k < n; ++k) EXPECT_LE(relative(a[k], b[k]), 1e-10) << what << "[" << k << "]";
}

// Where no density underflows, the stable mode runs the exact mode's updates:
// after as many iterations from one start, every parameter agrees.
TEST(HostNumerics, StableAgreesWithExactWhereNothingUnderflows) {
    struct Case {
        const char* what;
        Data data;
        int32_t n_level, driver;
        std::vector<int32_t> signs;
    };
    const std::vector<Case> cases = {
        {"faithful, 2 levels", faithful(), 2, ZALTRUVMIX_E_FIRST, {}},
        {"three clusters, 3 variables, 3 levels", host_test::clustered(150, 3), 3, ZALTRUVMIX_E_FIRST, {}},
        {"m-first driver", host_test::clustered(80, 2), 2, ZALTRUVMIX_M_FIRST, {}},
        {"mean-sign constraints", host_test::clustered(80, 2), 2, ZALTRUVMIX_E_FIRST, {2, 1, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zaltruvmix_fit_settings s = host_test::settings(c.n_level);
        s.driver = c.driver;
        // The settings keep a pointer and not a copy made here, so the sign vector must outlive
        // both fits; it belongs to cases, which does.
        s.mean_sign = c.signs.empty() ? nullptr : c.signs.data();
        // A tolerance of 0 and a cap of 40 make both modes run the same number of iterations. With
        // a normal tolerance, rounding could stop one of them a step earlier and the parameters
        // would differ for that reason alone.
        s.tol = 0.0;
        s.max_iter = 40;
        Result exact(c.data, c.n_level), stable(c.data, c.n_level);
        ASSERT_EQ(fit(c.data, s, exact), ZALTRUVMIX_ITERATION_CAP);
        s.numerics = ZALTRUVMIX_STABLE;
        // The floor would be added to the variances of the stable fit and spoil the comparison, so
        // it is switched off.
        s.variance_floor = 0.0;
        ASSERT_EQ(fit(c.data, s, stable), ZALTRUVMIX_ITERATION_CAP);
        EXPECT_EQ(exact.r.numerics, ZALTRUVMIX_EXACT);
        EXPECT_EQ(stable.r.numerics, ZALTRUVMIX_STABLE);
        EXPECT_EQ(stable.r.vector_width, 128);  // scalar code, whatever the processor has
        EXPECT_EQ(stable.r.iterations, 40);
        // The modes are held to a relative difference of 1e-10, not to equal bits.
        EXPECT_LE(relative(exact.r.loglik, stable.r.loglik), 1e-10);
        const host_test::ParameterSet &e = exact.parameters, &t = stable.parameters;
        expect_close(e.pi, t.pi, e.pi.size(), "pi");
        expect_close(e.alpha, t.alpha, static_cast<size_t>(exact.r.n_pattern), "alpha");
        expect_close(e.mu, t.mu, e.mu.size(), "mu");
        expect_close(e.sigma2, t.sigma2, e.sigma2.size(), "sigma2");
    }
}

TEST(HostNumerics, StableIsOneFitAtEveryThreadCountWithRecordsAndNoTraceLines) {
    const Data d = host_test::clustered(200, 2);
    zaltruvmix_fit_settings s = stable_settings(3);
    host_test::Collected seen;
    s.sink = host_test::collecting(seen);
    s.threads = 1;
    Result one(d, 3), many(d, 3);
    ASSERT_EQ(fit(d, s, one), ZALTRUVMIX_CONVERGED);
    // The collector also installs a line callback, so an empty trace means that no line was sent.
    // The checks on seen must stand before the second fit, which appends its records to the same
    // collector.
    EXPECT_EQ(seen.trace, "");
    EXPECT_EQ(static_cast<int32_t>(seen.records.size()), one.r.iterations);
    EXPECT_EQ(seen.records.back().loglik, one.r.loglik);
    s.threads = 4;
    ASSERT_EQ(fit(d, s, many), ZALTRUVMIX_CONVERGED);
    // Four threads were asked for, yet the stable fit reports the one it used.
    EXPECT_EQ(many.r.threads, 1);
    EXPECT_EQ(std::memcmp(&one.r.loglik, &many.r.loglik, sizeof(double)), 0);
    EXPECT_EQ(one.parameters.mu, many.parameters.mu);
    EXPECT_EQ(one.parameters.sigma2, many.parameters.sigma2);
    EXPECT_EQ(one.z, many.z);
}

TEST(HostNumerics, TheFloorIsAddedToEveryVarianceAsAMultipleOfItsVariablesVariance) {
    const Data d = host_test::clustered(60, 2);
    zaltruvmix_fit_settings s = stable_settings(2);
    // One iteration from a common start gives both fits the same update, so the variances differ
    // by the floor alone. After a second iteration the floored variances would have changed the
    // responsibilities too.
    s.max_iter = 1;
    s.variance_floor = 0.0;
    Result bare(d, 2), floored(d, 2);
    fit(d, s, bare);
    s.variance_floor = 0.25;
    fit(d, s, floored);
    EXPECT_EQ(floored.r.variance_floor, 0.25);
    for (int32_t j = 0; j < d.n_var; ++j) {
        double sum = 0.0, ss = 0.0;
        for (int64_t i = 0; i < d.n_obs; ++i) sum = sum + d.x[i * d.n_var + j];
        const double m = sum / d.n_obs;
        // The variance is taken in two passes with divisor n_obs. The order of the operations
        // matters, because the result is compared exactly with the library's.
        for (int64_t i = 0; i < d.n_obs; ++i) ss = ss + (d.x[i * d.n_var + j] - m) * (d.x[i * d.n_var + j] - m);
        for (int32_t l = 0; l < 2; ++l)
            EXPECT_EQ(floored.parameters.sigma2[j * 2 + l], bare.parameters.sigma2[j * 2 + l] + 0.25 * (ss / d.n_obs));
    }
    // A constant column collapses without a floor and fits with the default one.
    Data constant = host_test::degenerate_data().constant;
    Result collapsed(constant, 2), kept(constant, 2);
    // The cap is still 1 from the comparison above and has to be raised before a fit can converge.
    s.max_iter = 1000;
    s.variance_floor = 0.0;
    EXPECT_EQ(fit(constant, s, collapsed), ZALTRUVMIX_DEGENERATE);
    s.variance_floor = -1.0;
    EXPECT_EQ(fit(constant, s, kept), ZALTRUVMIX_CONVERGED);
    // A negative floor asks for the default, and the result reports the value in use, 1e-6, not
    // the -1 passed in.
    EXPECT_EQ(kept.r.variance_floor, 1e-6);
}

TEST(HostNumerics, AnOutlyingRowIsNamedInTheExactModeAndFittedInTheStableOne) {
    const Data d = with_outlier();
    zaltruvmix_fit_settings s = host_test::settings(2);
    // The result needs one start record per start, hence the 20 given to exact below. The many
    // starts show that the failure lies in the row and not in an unlucky start.
    s.starts = 20;
    s.seed = 3;
    Result exact(d, 2, 20), stable(d, 2);
    zaltruvmix_report report;
    ASSERT_EQ(fit(d, s, exact, &report), ZALTRUVMIX_DEGENERATE);
    EXPECT_EQ(exact.r.degenerate_row, 273);
    const std::string message = report.message;
    EXPECT_NE(message.find("row 273 (40, 900) has density 0 at every configuration"), std::string::npos) << message;
    EXPECT_NE(message.find("more starts cannot help; use numerics stable"), std::string::npos) << message;
    zaltruvmix_report described;
    // The description is built from the result alone, without the data, so it can name row 273 but
    // not its values (40, 900).
    zaltruvmix_describe(&exact.r, &described);
    EXPECT_NE(std::string(described.message).find("row 273 has density 0"), std::string::npos) << described.message;

    ASSERT_EQ(fit(d, stable_settings(2), stable), ZALTRUVMIX_CONVERGED);
    EXPECT_TRUE(std::isfinite(stable.r.loglik));
    // Rows count from 1, which leaves 0 free to mean that no row was degenerate.
    EXPECT_EQ(stable.r.degenerate_row, 0);
}

TEST(HostNumerics, ACollapsedLevelIsNamedWithItsObservations) {
    const Data iris = support::read_numeric_csv(ZALTRUVMIX_IRIS_CSV);
    Result exact(iris, 3), stable(iris, 3);
    zaltruvmix_report report;
    ASSERT_EQ(fit(iris, host_test::settings(3), exact, &report), ZALTRUVMIX_DEGENERATE);
    // Four observations of one value have variance 0, which leaves the level without a usable
    // normal density. The count is kept in the result as well as in the message.
    EXPECT_EQ(exact.r.collapsed_observations, 4);
    EXPECT_NE(std::string(report.message)
                  .find("level 0 of variable 2 collapsed onto 4 observations of one value (variance 0); use a "
                        "variance floor"),
              std::string::npos)
        << report.message;
    // These settings differ from the failing ones in the numerics alone.
    EXPECT_EQ(fit(iris, stable_settings(3), stable), ZALTRUVMIX_CONVERGED);
}

TEST(HostNumerics, ScoringKeepsEachModesBitsAndNeverUnderflows) {
    const Data d = faithful();
    for (int32_t numerics : {ZALTRUVMIX_EXACT, ZALTRUVMIX_STABLE}) {
        SCOPED_TRACE(numerics);
        zaltruvmix_fit_settings s = host_test::settings(2);
        s.numerics = numerics;
        Result r(d, 2);
        ASSERT_EQ(fit(d, s, r), ZALTRUVMIX_CONVERGED);
        const zaltruvmix_parameters p = r.parameters.view();
        // Two levels of two variables give 4 configurations, so z holds 4 entries per row.
        std::vector<double> log_density(static_cast<size_t>(d.n_obs)), z(static_cast<size_t>(d.n_obs * 4));
        ASSERT_EQ(zaltruvmix_score(d.x.data(), d.n_obs, 2, 2, &p, numerics, log_density.data(), z.data(), nullptr),
                  ZALTRUVMIX_OK);
        double sum = 0.0;
        for (double l : log_density) sum = sum + l;
        // Adding the row values in order must reproduce the fit's log-likelihood exactly, which
        // ties scoring to the arithmetic of the mode that made the fit.
        EXPECT_EQ(sum, r.r.loglik);
        if (numerics == ZALTRUVMIX_EXACT) {
            std::vector<double> exact_z(z.size());
            zaltruvmix_responsibilities(d.x.data(), d.n_obs, 2, 2, &p, exact_z.data(), nullptr);
            EXPECT_EQ(z, exact_z);
        }
        // The log density of this row lies near -1400, while the smallest positive double has a
        // logarithm of about -744. The density itself therefore becomes 0 and
        // zaltruvmix_log_densities returns minus infinity, but zaltruvmix_score must stay finite
        // in both modes.
        const double far[] = {20.0, 300.0};
        double far_log = 0.0, far_z[4], exact_log = 0.0;
        ASSERT_EQ(zaltruvmix_score(far, 1, 2, 2, &p, numerics, &far_log, far_z, nullptr), ZALTRUVMIX_OK);
        zaltruvmix_log_densities(far, 1, 2, 2, &p, &exact_log, nullptr);
        EXPECT_EQ(exact_log, -INFINITY);
        EXPECT_TRUE(std::isfinite(far_log));
        EXPECT_GT(far_log, -1500.0);
        EXPECT_LT(far_log, -1300.0);
        // The responsibilities must still sum to 1, although dividing densities that are 0 by
        // their total would give NaN.
        EXPECT_NEAR(far_z[0] + far_z[1] + far_z[2] + far_z[3], 1.0, 1e-15);
        // 7 is neither of the two modes and must be refused.
        EXPECT_EQ(zaltruvmix_score(far, 1, 2, 2, &p, 7, &far_log, nullptr, nullptr), ZALTRUVMIX_INVALID_INPUT);
    }
}

TEST(HostNumerics, AcceleratedEmReachesThePlainFitInFarFewerIterations) {
    const Data d = faithful();
    zaltruvmix_fit_settings s = stable_settings(3);
    s.tol = 1e-10;
    s.variance_floor = 0.0;
    host_test::Collected seen;
    Result plain(d, 3), fast(d, 3);
    ASSERT_EQ(fit(d, s, plain), ZALTRUVMIX_CONVERGED);
    // The settings are reused, so the two fits differ in acceleration and in the sink, which is
    // attached late to record the accelerated one.
    s.accelerate = 1;
    s.sink = host_test::collecting(seen);
    ASSERT_EQ(fit(d, s, fast), ZALTRUVMIX_CONVERGED);
    EXPECT_EQ(fast.r.accelerated, 1);
    // Multiplying avoids the truncation of an integer division: 20 accelerated iterations need at
    // least 100 plain ones.
    EXPECT_LE(fast.r.iterations * 5, plain.r.iterations);
    EXPECT_LE(relative(fast.r.loglik, plain.r.loglik), 1e-8);
    ASSERT_EQ(static_cast<int32_t>(seen.records.size()), fast.r.iterations);
    // No accepted step lowers the log-likelihood (a floor can make a plain EM
    // step fall a little, so there is none here).
    for (size_t k = 1; k < seen.records.size(); ++k)
        EXPECT_GE(seen.records[k].loglik, seen.records[k - 1].loglik) << "step " << k;
}

TEST(HostNumerics, ACappedFitSaysSo) {
    const Data d = faithful();
    for (int32_t numerics : {ZALTRUVMIX_EXACT, ZALTRUVMIX_STABLE}) {
        zaltruvmix_fit_settings s = host_test::settings(2);
        s.numerics = numerics;
        s.max_iter = 3;
        Result r(d, 2);
        zaltruvmix_report report;
        ASSERT_EQ(fit(d, s, r, &report), ZALTRUVMIX_ITERATION_CAP);
        EXPECT_NE(std::string(report.message).find("reached the iteration cap (3 iterations)"), std::string::npos)
            << report.message;

        // Meeting the tolerance on the last iteration the cap allows is still the cap.
        s.max_iter = 1000;
        Result converged(d, 2);
        ASSERT_EQ(fit(d, s, converged), ZALTRUVMIX_CONVERGED);
        // The first fit finds out how many iterations are needed, and that number becomes the cap.
        // The computation is then identical to the last bit, and the status alone tells the two
        // apart.
        s.max_iter = converged.r.iterations;
        Result capped(d, 2);
        EXPECT_EQ(fit(d, s, capped), ZALTRUVMIX_ITERATION_CAP);
        EXPECT_EQ(capped.r.iterations, converged.r.iterations);
        EXPECT_EQ(support::bits(capped.r.loglik), support::bits(converged.r.loglik));
    }
}

// A start that is degenerate already is one even without an iteration.
TEST(HostNumerics, AFitWithoutIterationsIsJudgedOnItsStart) {
    zaltruvmix_fit_settings s = host_test::settings(2);
    s.max_iter = 0;
    // The temporary data may end here because Result takes only its sizes; the fit builds its own
    // copy.
    Result r(with_outlier(), 2);
    ASSERT_EQ(fit(with_outlier(), s, r), ZALTRUVMIX_DEGENERATE);
    EXPECT_EQ(r.r.iterations, 0);
    // No iteration ran, so -1 marks the start itself as the degenerate point.
    EXPECT_EQ(r.r.degenerate_iteration, -1);
    EXPECT_EQ(r.r.degenerate_variable, 0);
}

TEST(HostNumerics, SettingsThatDoNotGoTogetherAreRefused) {
    const Data d = faithful();
    struct Case {
        const char* argument;
        int32_t numerics;
        double floor;
        int32_t accelerate;
    };
    // Each row breaks one rule. A floor of -1 is accepted with the exact numerics, as the
    // accelerate row shows by blaming accelerate, while a positive floor there is refused. NaN and
    // infinity are refused even in the stable mode.
    const Case cases[] = {
        {"numerics", 2, -1.0, 0},          {"variance_floor", ZALTRUVMIX_EXACT, 1e-3, 0},
        {"variance_floor", ZALTRUVMIX_STABLE, NAN, 0}, {"variance_floor", ZALTRUVMIX_STABLE, INFINITY, 0},
        {"accelerate", ZALTRUVMIX_EXACT, -1.0, 1},   {"accelerate", ZALTRUVMIX_STABLE, -1.0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        zaltruvmix_fit_settings s = host_test::settings(2);
        s.numerics = c.numerics;
        s.variance_floor = c.floor;
        s.accelerate = c.accelerate;
        Result r(d, 2);
        zaltruvmix_report report;
        EXPECT_EQ(fit(d, s, r, &report), ZALTRUVMIX_INVALID_INPUT);
        EXPECT_STREQ(report.argument, c.argument);
        // Result sets the status to -77 beforehand, so finding it unchanged shows that the refusal
        // came before the status was written.
        EXPECT_EQ(r.r.status, -77);
    }
}

TEST(HostNumerics, TheEstimateCountsTheStableModesStorage) {
    const int32_t levels[] = {3};
    zaltruvmix_fit_settings s = stable_settings(3);
    zaltruvmix_estimate e;
    ASSERT_EQ(zaltruvmix_estimate_fit(1000, 3, levels, 1, &s, 1, &e, nullptr), ZALTRUVMIX_OK);
    // Beside z and the tables: each observation's mass at every variable and level.
    EXPECT_GE(e.bytes, e.table_bytes + e.responsibility_bytes + 1000u * 9 * 8);
    // The mass storage is 1000 rows * 9 variable and level pairs * 8 bytes = 72000 bytes. The
    // upper bound leaves less than 64 KiB for everything else, so counting this block twice would
    // fail.
    EXPECT_LT(e.bytes, e.table_bytes + e.responsibility_bytes + 1000u * 9 * 8 + 64 * 1024);
}

}  // namespace
