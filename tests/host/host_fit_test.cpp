// Complete host fits: bit for bit the exported drivers run as the host
// conventions say, several starts, the trace sink and progress records,
// degenerate and stopped fits, selection by BIC, input validation, storage
// that cannot be had, the cost estimate, and fits on several threads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "host_test_support.hpp"

namespace {

using host_test::Collected;
using host_test::Data;
using host_test::ParameterSet;
using host_test::Result;

// The exported driver run by hand from the host conventions' starting point.
struct DriverRun {
    support::Outcome outcome;
    int64_t iterations = 0;
};

// Rebuilds by hand the problem that zaltruvmix_fit should pass to the exported driver, so that a
// test can compare the two. Of the settings it reads the level count, driver, signs, tolerance and
// iteration cap; starts, seed, threads and sink play no part here, so settings made for a
// many-start fit can be passed unchanged.
DriverRun run_driver(const Data& d, const zaltruvmix_fit_settings& s, const zaltruvmix_parameters& start) {
    const int32_t L = s.n_level, V = d.n_var;
    support::Problem p;
    p.n_obs = static_cast<int32_t>(d.n_obs), p.n_level = L, p.n_var = V;
    p.t = support::tables(L, V);
    p.x = d.x;
    const int32_t P = p.t.n_pattern;
    p.pi.assign(start.pi, start.pi + L);
    // alpha keeps at least one element even when there are no patterns, while the copy below still
    // moves exactly P values. Comparisons therefore have to stop at P and not at the vector's
    // size.
    p.alpha.assign(std::max(P, 1), 0.0);
    std::copy_n(start.alpha, P, p.alpha.begin());
    p.mu.assign(start.mu, start.mu + V * L);
    p.sigma2.assign(start.sigma2, start.sigma2 + V * L);
    // Without signs each of the V * L components gets code 2, which is free, and constrain stays
    // 0. With signs the codes are copied, so the problem does not depend on the caller's array.
    p.mean_sign = s.mean_sign ? std::vector<int32_t>(s.mean_sign, s.mean_sign + V * L) : std::vector<int32_t>(V * L, 2);
    p.constrain = s.mean_sign ? 1 : 0;
    p.tol = s.tol;
    p.max_iter = s.max_iter;
    p.z.assign(static_cast<size_t>(d.n_obs * p.t.n_config), 0.0);
    // The M-first driver begins by updating the parameters from z, so z must already hold the
    // responsibilities of the starting parameters. For the E-first driver the zeros assigned above
    // stay as they are.
    if (s.driver == ZALTRUVMIX_M_FIRST) {
        ParameterSet copy(L, P, V);
        copy.pi = p.pi, copy.alpha = p.alpha, copy.mu = p.mu, copy.sigma2 = p.sigma2;
        const zaltruvmix_parameters view = copy.view();
        // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and
        // cannot be used in a function that returns a DriverRun.
        EXPECT_EQ(zaltruvmix_responsibilities(d.x.data(), d.n_obs, V, L, &view, p.z.data(), nullptr), ZALTRUVMIX_OK);
    }
    DriverRun run;
    run.outcome = support::run(s.driver == ZALTRUVMIX_M_FIRST ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
    // Iterations from the line count of the trace.
    const int64_t n = d.n_obs, lines = support::count_lines(run.outcome.trace);
    // Takes off the lines that do not depend on the iterations and divides by the lines per
    // iteration. With L = 2, V = 2, P = 1 a constrained trace has 8 fixed lines and 6 per
    // iteration, so 248 lines mean 40 iterations. The free trace also prints per observation: for
    // n = 30 that is 37 fixed lines and 284 per iteration, so 321 lines mean one. A change to the
    // trace layout must be followed here.
    run.iterations = p.constrain ? (lines - 1 - L - P - V * L) / (3 + L + P)
                                 : (lines - n - L - 1 - V * L) / (3 + L + P + n + 2 * V * L * (n + 1));
    return run;
}

// Makes start 0 of seed 0, the start the tests here expect from a fit that is given none. The view
// points into start's vectors, so zaltruvmix_start fills start through it, and start has to
// outlive the driver run.
DriverRun run_driver_from_default_start(const Data& d, const zaltruvmix_fit_settings& s) {
    ParameterSet start(s.n_level, host_test::pattern_count(s.n_level, d.n_var), d.n_var);
    const zaltruvmix_parameters view = start.view();
    EXPECT_EQ(zaltruvmix_start(d.x.data(), d.n_obs, d.n_var, s.n_level, 0, 0, &view, nullptr), ZALTRUVMIX_OK);
    return run_driver(d, s, view);
}

// Compares bit patterns and not values: a NaN in a degenerate fit can then match itself, and 0 and
// -0 count as different. A first_difference of -1 means that none was found.
void expect_same_fit(const Result& got, const DriverRun& expected) {
    const support::Outcome& o = expected.outcome;
    EXPECT_EQ(support::first_difference(got.parameters.pi, o.pi), -1);
    EXPECT_EQ(support::first_difference(got.parameters.mu, o.mu), -1);
    EXPECT_EQ(support::first_difference(got.parameters.sigma2, o.sigma2), -1);
    const int32_t P = got.r.n_pattern;
    // Stops at P because the driver's alpha may carry one padding element that belongs to no
    // pattern.
    EXPECT_TRUE(std::equal(o.alpha.begin(), o.alpha.begin() + P, got.parameters.alpha.begin(),
                           [](double a, double b) { return support::bits(a) == support::bits(b); }));
    EXPECT_EQ(support::first_difference(got.z, o.z), -1);
    EXPECT_EQ(support::bits(got.r.loglik), support::bits(o.loglik));
    EXPECT_EQ(got.r.iterations, expected.iterations);
}

// One parameter set of the HostFit suite. The level count comes before the variable count, so the
// values 60, 3, 2 stand for 60 observations, 3 levels and 2 variables.
struct Case {
    int32_t driver;
    bool constrained;
    int64_t n_obs;
    int32_t n_level, n_var;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter
// when a test fails, in place of a dump of the struct's bytes. It prints observations by
// variables, the reverse of the field order: 60, 3, 2 gives "60x2, 3 levels".
void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.driver == ZALTRUVMIX_M_FIRST ? "m-first" : "e-first") << (c.constrained ? " constrained " : " ")
        << c.n_obs << "x" << c.n_var << ", " << c.n_level << " levels";
}

class HostFit : public testing::TestWithParam<Case> {};

// Runs the same data and settings through the host call and through the driver by hand, then
// checks result, trace, progress records, parameter count and BIC against each other.
TEST_P(HostFit, IsTheExportedDriverRunFromTheDefaultStart) {
    const Case c = GetParam();
    const Data d = host_test::clustered(c.n_obs, c.n_var);
    std::vector<int32_t> signs(c.n_var * c.n_level);
    // Free, mean >= 0 and one fixed component (the data are positive).
    for (size_t k = 0; k < signs.size(); ++k) signs[k] = k == 1 ? 0 : static_cast<int32_t>(k % 2) + 1;
    zaltruvmix_fit_settings s = host_test::settings(c.n_level);
    s.driver = c.driver;
    // The settings hold a plain pointer, so signs must stay alive and unchanged until both the fit
    // and the hand-run driver are done.
    s.mean_sign = c.constrained ? signs.data() : nullptr;
    s.tol = 1e-9;
    // With this tight tolerance a case may converge or run into the cap. Either is accepted below,
    // as long as the driver's own converged flag agrees with the status.
    s.max_iter = 40;
    Collected seen;
    s.sink = host_test::collecting(seen);
    Result got(d, c.n_level);
    zaltruvmix_report report;
    const int32_t status = zaltruvmix_fit(d.x.data(), d.n_obs, d.n_var, &s, &got.r, &report);
    ASSERT_TRUE(status == ZALTRUVMIX_CONVERGED || status == ZALTRUVMIX_ITERATION_CAP) << status << report.message;
    EXPECT_EQ(got.r.status, status);
    EXPECT_STREQ(report.message, "");

    const DriverRun expected = run_driver_from_default_start(d, s);
    expect_same_fit(got, expected);
    // The sink must receive the text the driver prints, character for character. The iteration
    // count taken from the driver's trace therefore holds for the fit's trace as well.
    EXPECT_EQ(seen.trace, expected.outcome.trace);
    EXPECT_EQ(status == ZALTRUVMIX_CONVERGED, expected.outcome.converged == 1);

    // One progress record per iteration, numbered as the iteration lines.
    ASSERT_EQ(static_cast<int64_t>(seen.records.size()), expected.iterations);
    for (size_t t = 0; t < seen.records.size(); ++t) {
        EXPECT_EQ(seen.records[t].iteration, static_cast<int32_t>(t));
        EXPECT_EQ(seen.records[t].n_level, c.n_level);
        EXPECT_EQ(seen.records[t].start, 0);
    }
    // The last progress record describes the state the fit returns, in its log-likelihood and, on
    // the next line, in the variance the collector noted at that call.
    EXPECT_EQ(support::bits(seen.records.back().loglik), support::bits(got.r.loglik));
    EXPECT_EQ(support::bits(seen.first_variance.back()), support::bits(got.parameters.sigma2[0]));

    // The L + P weights lose one degree of freedom, and each component adds a mean and a variance.
    // With 2 levels, 2 variables and one pattern that is 2 + 1 - 1 + 8 = 10.
    int64_t k = (c.n_level + got.r.n_pattern - 1) + 2 * c.n_var * c.n_level;
    // A component with sign 0 has both its mean and its variance fixed, hence two parameters fewer
    // for each. The signs above contain a single 0, at index 1, so the count drops by 2.
    if (c.constrained) k -= 2 * std::count(signs.begin(), signs.end(), 0);
    EXPECT_EQ(got.r.parameter_count, k);
    // Compared exactly and without a tolerance, so a reordering of the BIC arithmetic that changes
    // the last bit shows up here.
    EXPECT_EQ(got.r.bic, -2.0 * got.r.loglik + static_cast<double>(k) * std::log(static_cast<double>(c.n_obs)));
    // -1 marks a fit that did not degenerate; iteration 0 is a real position and could not serve
    // for that.
    EXPECT_EQ(got.r.degenerate_iteration, -1);
}

// Without iterations the fit is its start: E-first leaves no responsibilities
// (zeros), M-first those of the start.
TEST(HostFitDrivers, NoIterationGivesTheStartAndItsLogLikelihood) {
    const Data d = host_test::clustered(30, 2);
    for (int32_t driver : {ZALTRUVMIX_E_FIRST, ZALTRUVMIX_M_FIRST}) {
        SCOPED_TRACE(driver);
        zaltruvmix_fit_settings s = host_test::settings(2);
        s.driver = driver;
        s.max_iter = 0;
        Result got(d, 2);
        // Fills z with a value that is not a valid responsibility, so that entries the fit leaves
        // unwritten would show up in the comparison.
        std::fill(got.z.begin(), got.z.end(), 7.0);
        ASSERT_EQ(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &got.r, nullptr), ZALTRUVMIX_ITERATION_CAP);
        EXPECT_EQ(got.r.iterations, 0);
        expect_same_fit(got, run_driver_from_default_start(d, s));
        // The 7.0 put in above has to be replaced by zeros even though no E-step ran.
        if (driver == ZALTRUVMIX_E_FIRST) EXPECT_EQ(got.z, std::vector<double>(got.z.size(), 0.0));
    }
}

// Each row gives driver, constrained, observations, levels and variables. Besides ordinary sizes
// it covers a single level (45, 1, 2) and a single variable (50, 4, 1), where the tables are at
// their smallest.
INSTANTIATE_TEST_SUITE_P(DriversModesSizes, HostFit,
                         testing::Values(Case{ZALTRUVMIX_E_FIRST, false, 60, 3, 2},
                                         Case{ZALTRUVMIX_M_FIRST, false, 60, 3, 2},
                                         Case{ZALTRUVMIX_E_FIRST, true, 60, 3, 2},
                                         Case{ZALTRUVMIX_M_FIRST, true, 60, 2, 3},
                                         Case{ZALTRUVMIX_E_FIRST, false, 45, 1, 2},
                                         Case{ZALTRUVMIX_M_FIRST, false, 50, 4, 1},
                                         Case{ZALTRUVMIX_E_FIRST, false, 30, 2, 5}));

// The M-first driver from the starting responsibilities gives the E-first fit.
TEST(HostFitDrivers, BothDriversGiveOneFit) {
    const Data d = host_test::clustered(80, 2);
    zaltruvmix_fit_settings s = host_test::settings(3);
    Result e(d, 3), m(d, 3);
    Collected te, tm;
    s.sink = host_test::collecting(te);
    ASSERT_EQ(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &e.r, nullptr), ZALTRUVMIX_CONVERGED);
    // The settings are reused, so only the driver and the sink differ between the two fits. The
    // sink has to be replaced as well, or both traces would end up in te.
    s.driver = ZALTRUVMIX_M_FIRST;
    s.sink = host_test::collecting(tm);
    ASSERT_EQ(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &m.r, nullptr), ZALTRUVMIX_CONVERGED);
    EXPECT_EQ(support::bits(e.r.loglik), support::bits(m.r.loglik));
    EXPECT_EQ(e.r.iterations, m.r.iterations);
    EXPECT_EQ(support::first_difference(e.parameters.mu, m.parameters.mu), -1);
    // The traces agree too, so the M-first driver neither prints an extra step nor leaves one out,
    // although it enters the loop at the other half.
    EXPECT_EQ(te.trace, tm.trace);
}

// Every cap of the lane vectors gives the same fit, trace included, and the
// result names the width that ran: the cap, or the widest the processor has
// below it. Rows of 9 configurations and of 64, both drivers.
TEST(HostFitVectorWidth, EveryCapGivesTheSameFitAndNamesTheWidthThatRan) {
    for (const auto [n_level, n_var] : {std::pair{3, 2}, std::pair{2, 6}})
        for (int32_t driver : {ZALTRUVMIX_E_FIRST, ZALTRUVMIX_M_FIRST}) {
            SCOPED_TRACE(testing::Message() << n_level << " levels, " << n_var << " variables, driver " << driver);
            const Data d = host_test::clustered(70, n_var);
            zaltruvmix_fit_settings s = host_test::settings(n_level);
            s.driver = driver;
            // A small cap keeps the many combinations quick. The checks ask for equal fits, not
            // for converged ones.
            s.max_iter = 5;
            Result widest(d, n_level);
            Collected widest_trace;
            s.sink = host_test::collecting(widest_trace);
            // This check relies on the numeric order of the status codes: any status up to
            // ZALTRUVMIX_ITERATION_CAP passes, so a capped fit is as good here as a converged one.
            ASSERT_LE(zaltruvmix_fit(d.x.data(), d.n_obs, n_var, &s, &widest.r, nullptr), ZALTRUVMIX_ITERATION_CAP);
            // The settings are made afresh for each driver, so this first run has no cap set yet
            // and reports the widest vectors the processor offers. The capped runs below are
            // measured against it.
            const int32_t best = widest.r.vector_width;
            EXPECT_TRUE(best == 128 || best == 256 || best == 512) << best;
            for (int32_t cap : {128, 256, 512}) {
                Result got(d, n_level);
                Collected trace;
                s.sink = host_test::collecting(trace);
                s.vector_width = cap;
                ASSERT_LE(zaltruvmix_fit(d.x.data(), d.n_obs, n_var, &s, &got.r, nullptr), ZALTRUVMIX_ITERATION_CAP);
                // On a processor whose widest vectors have 256 bits, the caps 128, 256 and 512
                // give 128, 256 and 256. A cap above the hardware is lowered, not refused.
                EXPECT_EQ(got.r.vector_width, std::min(cap, best)) << cap;
                EXPECT_EQ(support::bits(got.r.loglik), support::bits(widest.r.loglik)) << cap;
                EXPECT_EQ(support::first_difference(got.z, widest.z), -1) << cap;
                EXPECT_EQ(support::first_difference(got.parameters.sigma2, widest.parameters.sigma2), -1) << cap;
                EXPECT_EQ(trace.trace, widest_trace.trace) << cap;
            }
        }
}

// Repeats each of the five starts alone with the hand-run driver, then checks that the joint fit
// reports the same figures per start, keeps the best one and passes on the traces in order.
TEST(HostFitStarts, KeepTheLargestLogLikelihoodEachStartBeingItsOwnFit) {
    const Data d = host_test::clustered(90, 2, 3);
    zaltruvmix_fit_settings s = host_test::settings(3);
    s.starts = 5;
    s.seed = 11;
    Collected all;
    s.sink = host_test::collecting(all);
    // The third argument makes room for one record per start. It has to match s.starts, since the
    // loop below reads got.starts up to index 4.
    Result got(d, 3, 5);
    ASSERT_LE(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &got.r, nullptr), ZALTRUVMIX_ITERATION_CAP);

    std::string traces;
    int32_t best = 0;
    for (int32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        ParameterSet start(3, got.r.n_pattern, 2);
        const zaltruvmix_parameters view = start.view();
        // Seed and start number together determine the starting parameters, so start k can be made
        // again outside the fit with the same seed of 11.
        ASSERT_EQ(zaltruvmix_start(d.x.data(), d.n_obs, 2, 3, 11, k, &view, nullptr), ZALTRUVMIX_OK);
        const DriverRun alone = run_driver(d, s, view);
        traces += alone.outcome.trace;
        EXPECT_EQ(support::bits(got.starts[k].loglik), support::bits(alone.outcome.loglik));
        EXPECT_EQ(got.starts[k].iterations, alone.iterations);
        // The comparison is strict, so of several starts with equal log-likelihood the earliest is
        // kept. The value compared against was checked at its own turn of the loop.
        if (alone.outcome.loglik > got.starts[best].loglik) best = k;
        // The parameters and responsibilities returned are those of the kept start. The other
        // starts can be checked only through their records above.
        if (k == got.r.kept_start) expect_same_fit(got, alone);
    }
    EXPECT_EQ(got.r.kept_start, best);
    // The sink must see the traces whole and in start order, so lines of different starts may not
    // mix.
    EXPECT_EQ(all.trace, traces);
    // Progress records say which start they belong to.
    EXPECT_EQ(all.records.front().start, 0);
    EXPECT_EQ(all.records.back().start, 4);
}

TEST(HostFitSink, WithoutALineCallbackNothingIsWrittenAndTheFitIsTheSame) {
    const Data d = host_test::clustered(50, 2);
    zaltruvmix_fit_settings s = host_test::settings(2);
    Result with_lines(d, 2), without(d, 2);
    Collected a, b;
    s.sink = host_test::collecting(a);
    ASSERT_EQ(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &with_lines.r, nullptr), ZALTRUVMIX_CONVERGED);
    // Passing false leaves out the line callback but keeps the progress callback, which is why b
    // still collects records.
    s.sink = host_test::collecting(b, false);
    // The exported driver prints its trace to standard output, so the capture shows whether any of
    // it escapes when no line callback takes it. A failed ASSERT inside the lambda leaves just the
    // lambda, and the checks below still run.
    const std::string printed = support::capture_stdout(
        [&] { ASSERT_EQ(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &without.r, nullptr), ZALTRUVMIX_CONVERGED); });
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(a.trace.empty());
    EXPECT_EQ(support::bits(without.r.loglik), support::bits(with_lines.r.loglik));
    EXPECT_EQ(support::first_difference(without.z, with_lines.z), -1);
    // Progress does not depend on the trace lines: both runs report the same number of iterations.
    EXPECT_EQ(b.records.size(), a.records.size());
}

TEST(HostFitSink, AProgressCallbackThatAsksToStopEndsTheFitThere) {
    const Data d = host_test::clustered(60, 2);
    zaltruvmix_fit_settings s = host_test::settings(3);
    s.tol = 0;  // never met
    Collected seen;
    // The collector asks to stop at its third progress record, so the third iteration still counts
    // and is part of the result.
    seen.stop_after = 3;
    s.sink = host_test::collecting(seen);
    Result got(d, 3);
    zaltruvmix_report report;
    EXPECT_EQ(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &got.r, &report), ZALTRUVMIX_STOPPED);
    EXPECT_EQ(got.r.iterations, 3);
    EXPECT_NE(std::string(report.message).find("stopped by its progress callback after 3 iterations"),
              std::string::npos);
    // A stop after three iterations has to leave the state that a cap of three leaves. Lowering
    // the cap lets the plain driver, which is given no callback, produce the expected fit and
    // trace.
    s.max_iter = 3;
    const DriverRun expected = run_driver_from_default_start(d, s);
    expect_same_fit(got, expected);
    EXPECT_EQ(seen.trace, expected.outcome.trace);
}

// Fits that cannot be fits stop where they go wrong, say where, and are what
// the driver gives when its iteration cap ends it at that iteration.
TEST(HostFitDegenerate, StopsAtTheIterationAndNamesTheComponent) {
    struct Case {
        const char* what;
        Data data;
        int32_t n_level;
        // A negative iteration means that the exact iteration is not prescribed; the last case
        // uses -2. Variables count from 1 as in the messages, while levels count from 0.
        int32_t iteration, variable;
        const char* words;
    };
    const host_test::DegenerateData d = host_test::degenerate_data();
    // The first two cases must fail at the very first iteration. The third has fewer distinct
    // values than levels, and there the test fixes the variable but not the iteration or the
    // level.
    const Case cases[] = {
        {"constant column", d.constant, 2, 0, 2,
         "level 0 of variable 2 collapsed onto 40 observations of one value (variance 0); use a variance floor"},
        {"values near 1e307", d.huge, 2, 0, 1, "the variance of variable 1 at level 0 became"},
        {"fewer distinct values than levels", d.two_values, 3, -2, 1, "of variable 1 collapsed onto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zaltruvmix_fit_settings s = host_test::settings(c.n_level);
        Collected seen;
        s.sink = host_test::collecting(seen);
        Result got(c.data, c.n_level);
        zaltruvmix_report report;
        ASSERT_EQ(zaltruvmix_fit(c.data.x.data(), c.data.n_obs, c.data.n_var, &s, &got.r, &report),
                  ZALTRUVMIX_DEGENERATE);
        if (c.iteration >= 0) EXPECT_EQ(got.r.degenerate_iteration, c.iteration);
        EXPECT_GE(got.r.degenerate_iteration, 0);
        EXPECT_EQ(got.r.degenerate_variable, c.variable);
        // The failing iteration is included in the count: a fit that degenerates at iteration 0
        // has run one iteration.
        EXPECT_EQ(got.r.iterations, got.r.degenerate_iteration + 1);
        const std::string message = report.message;
        EXPECT_NE(message.find("degenerated at iteration " + std::to_string(got.r.degenerate_iteration)),
                  std::string::npos) << message;
        EXPECT_NE(message.find(c.words), std::string::npos) << message;
        EXPECT_NE(message.find("more starts"), std::string::npos) << message;
        zaltruvmix_report again;
        // The message can be made again from the result alone, so the result must keep all that
        // the words need. Describing it returns its status and not a plain success.
        EXPECT_EQ(zaltruvmix_describe(&got.r, &again), ZALTRUVMIX_DEGENERATE);
        EXPECT_EQ(message, again.message);

        // A stop asked for at that very iteration does not hide the degeneracy.
        Collected stopping;
        // Makes the stop request arrive together with the degeneracy. The fit has to look at the
        // degeneracy first, or the caller would take a broken fit for one that was merely
        // interrupted.
        stopping.stop_after = got.r.iterations;
        s.sink = host_test::collecting(stopping, false);
        Result stopped(c.data, c.n_level);
        EXPECT_EQ(zaltruvmix_fit(c.data.x.data(), c.data.n_obs, c.data.n_var, &s, &stopped.r, nullptr),
                  ZALTRUVMIX_DEGENERATE);
        EXPECT_EQ(stopped.r.degenerate_iteration, got.r.degenerate_iteration);
        EXPECT_EQ(stopped.r.iterations, got.r.iterations);

        // Sets the cap to the number of iterations run, so the driver ends where the fit stopped.
        // The values may no longer be finite there, which is why the comparison works on bits.
        s.max_iter = got.r.iterations;
        const DriverRun expected = run_driver_from_default_start(c.data, s);
        expect_same_fit(got, expected);
        EXPECT_EQ(seen.trace, expected.outcome.trace);
    }
}

TEST(HostFitDegenerate, AStartThatDegeneratesIsPassedOver) {
    // Start 0 on a constant column degenerates; so does every start, and the
    // message says so.
    Data d = host_test::clustered(40, 2);
    // The data lie row by row, so with two variables i * 2 + 1 is the second column. Giving it one
    // value makes its variance collapse from any start.
    for (int64_t i = 0; i < d.n_obs; ++i) d.x[i * 2 + 1] = 7.0;
    zaltruvmix_fit_settings s = host_test::settings(2);
    s.starts = 3;
    Result got(d, 2, 3);
    zaltruvmix_report report;
    EXPECT_EQ(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &got.r, &report), ZALTRUVMIX_DEGENERATE);
    // With no usable start the fit still names one, the first, so the result and the message have
    // a definite start to describe.
    EXPECT_EQ(got.r.kept_start, 0);
    for (const auto& start : got.starts) EXPECT_EQ(start.status, ZALTRUVMIX_DEGENERATE);
    // Searching backwards from position 0 can match only at the beginning, so a result of 0 means
    // that the message starts with these words.
    EXPECT_EQ(std::string(report.message).rfind("all 3 starts degenerated; start 0: the fit of 2 levels", 0), 0u)
        << report.message;
}

// Simulated data with three levels per variable; four-level fits of a column
// with three values degenerate and are skipped.
TEST(HostSelect, PicksTheLowestBicAndSkipsDegenerateFits) {
    const Data d = host_test::clustered(300, 2, 2024);
    const int32_t levels[] = {1, 2, 3, 4};
    // The level counts come from the list passed to zaltruvmix_select, so n_level may stay 0 here,
    // a value that a single fit refuses.
    zaltruvmix_fit_settings s = host_test::settings(0);
    // Each Result owns the arrays its r points to, and holding it by pointer keeps it in place
    // while the vector grows. The copies in r are what the selection fills in, so the checks read
    // r and not results.
    std::vector<std::unique_ptr<Result>> results;
    std::vector<zaltruvmix_fit_result> r;
    for (int32_t L : levels) {
        // The false leaves out storage for z, so the only responsibilities the caller receives are
        // the selected ones.
        results.push_back(std::make_unique<Result>(d, L, 1, false));
        r.push_back(results.back()->r);
    }
    // Sized for the largest count, 4 levels of 2 variables or 4^2 = 16 configurations per
    // observation, because the winner is not known beforehand.
    std::vector<double> selected_z(d.n_obs * 16);
    int32_t selected = -9;
    zaltruvmix_report report;
    const int32_t status =
        zaltruvmix_select(d.x.data(), d.n_obs, 2, levels, 4, &s, r.data(), selected_z.data(), &selected, &report);
    ASSERT_EQ(status, ZALTRUVMIX_OK) << report.message;
    double best = INFINITY;
    int32_t expected = -1;
    // Finds the winner again from the reported results. The strict comparison gives a tie to the
    // level count listed first, and degenerate fits are passed over whatever their BIC says.
    for (int i = 0; i < 4; ++i)
        if (r[i].status != ZALTRUVMIX_DEGENERATE && r[i].bic < best) best = r[i].bic, expected = i;
    EXPECT_EQ(selected, expected);
    EXPECT_EQ(r[selected].n_level, 3);

    // The selected responsibilities are those of a fit of that level count alone.
    s.n_level = 3;
    Result alone(d, 3);
    ASSERT_LE(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &alone.r, nullptr), ZALTRUVMIX_ITERATION_CAP);
    EXPECT_EQ(support::bits(alone.r.bic), support::bits(r[selected].bic));
    // The winner has 3^2 = 9 configurations, so of the 300 * 16 = 4800 values the first 300 * 9 =
    // 2700 hold its responsibilities, packed without gaps. The rest is cut off before the
    // comparison.
    selected_z.resize(alone.z.size());
    EXPECT_EQ(support::first_difference(selected_z, alone.z), -1);
}

TEST(HostSelect, ReportsWhenEveryFitDegenerated) {
    Data d = host_test::clustered(40, 2);
    for (int64_t i = 0; i < d.n_obs; ++i) d.x[i * 2 + 1] = 7.0;
    const int32_t levels[] = {2, 3};
    zaltruvmix_fit_settings s = host_test::settings(0);
    Result a(d, 2, 1, false), b(d, 3, 1, false);
    zaltruvmix_fit_result r[] = {a.r, b.r};
    // Starts at a value that is neither a valid index nor -1, so the check below shows that the
    // failed selection wrote to it.
    int32_t selected = 5;
    zaltruvmix_report report;
    EXPECT_EQ(zaltruvmix_select(d.x.data(), d.n_obs, 2, levels, 2, &s, r, nullptr, &selected, &report),
              ZALTRUVMIX_DEGENERATE);
    EXPECT_EQ(selected, -1);
    const std::string message = report.message;
    EXPECT_EQ(message.rfind("every level count degenerated: the fit of 2 levels degenerated", 0), 0u) << message;
    EXPECT_NE(message.find("the fit of 3 levels degenerated"), std::string::npos) << message;
}

// Every bad input is refused before anything is written, with a message
// naming the argument (and for x its row and column).
TEST(HostValidation, RefusesBadInputNamingTheArgumentAndWritesNothing) {
    // One way of spoiling a valid call and the report it must give. Row and column stay 0 unless
    // the fault lies in one cell of x, and then they count from 1.
    struct Case {
        const char* what;
        std::function<void(Data&, zaltruvmix_fit_settings&, ParameterSet&)> spoil;
        const char* argument;
        const char* message;
        int64_t row = 0, column = 0;
    };
    // The cases also show the layouts. x lies row by row, so x[2 * 2 + 1] is row 3, column 2.
    // Means and variances lie variable by variable with the level running fastest: with two levels
    // mu[3] is variable 2 at level 1 and sigma2[2] is variable 2 at level 0.
    const std::vector<Case> cases = {
        {"non-finite value", [](Data& d, auto&, auto&) { d.x[2 * 2 + 1] = -INFINITY; }, "x",
         "x: row 3, column 2 is -inf; every value must be finite", 3, 2},
        {"NaN value", [](Data& d, auto&, auto&) { d.x[0] = NAN; }, "x", "x: row 1, column 1 is nan", 1, 1},
        {"one observation", [](Data& d, auto&, auto&) { d.n_obs = 1; }, "x",
         "x: 1 observation; at least 2 are needed"},
        {"too many variables", [](Data& d, auto&, auto&) { d.n_var = 13; }, "x",
         "x: 13 variables; at most 12 can be fitted"},
        {"zero levels", [](auto&, auto& s, auto&) { s.n_level = 0; }, "n_level",
         "n_level: a level count must be at least 1 (got 0)"},
        {"bad driver", [](auto&, auto& s, auto&) { s.driver = 7; }, "driver", "driver: must be ZALTRUVMIX_E_FIRST"},
        {"NaN tolerance", [](auto&, auto& s, auto&) { s.tol = NAN; }, "tol",
         "tol: must be a finite number, 0 or more (got nan)"},
        {"negative tolerance", [](auto&, auto& s, auto&) { s.tol = -1; }, "tol", "(got -1)"},
        {"negative cap", [](auto&, auto& s, auto&) { s.max_iter = -1; }, "max_iter",
         "max_iter: must be a whole number from 0 to 2147483647 (got -1)"},
        {"no start", [](auto&, auto& s, auto&) { s.starts = 0; }, "starts",
         "starts: must be a whole number from 1 to 2147483647 (got 0)"},
        {"threads", [](auto&, auto& s, auto&) { s.threads = -1; }, "threads", "threads: must be 0 (the CPUs this process may use) or more"},
        {"vector width", [](auto&, auto& s, auto&) { s.vector_width = 64; }, "vector_width",
         "vector_width: must be 0 (the widest the processor has), 512, 256 or 128 (got 64)"},
        {"negative weight", [](auto&, auto&, ParameterSet& p) { p.pi[1] = -0.5; }, "start.pi",
         "start.pi: entry 1 is -0.5; weights must be finite and 0 or more"},
        {"NaN mean", [](auto&, auto&, ParameterSet& p) { p.mu[3] = NAN; }, "start.mu",
         "start.mu: the mean of variable 2 at level 1 is nan; means must be finite"},
        {"zero variance", [](auto&, auto&, ParameterSet& p) { p.sigma2[2] = 0; }, "start.sigma2",
         "start.sigma2: the variance of variable 2 at level 0 is 0; variances must be finite and greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Data d = host_test::clustered(20, 2);
        zaltruvmix_fit_settings s = host_test::settings(2);
        ParameterSet start(2, 1, 2);
        const zaltruvmix_parameters view = start.view();
        // The start is valid before it is spoiled, so each case has exactly one fault and the
        // report cannot name another.
        ASSERT_EQ(zaltruvmix_start(d.x.data(), d.n_obs, 2, 2, 0, 0, &view, nullptr), ZALTRUVMIX_OK);
        s.start = &view;
        // s.start points to the view, and the view into start's vectors, so changing an element
        // now reaches the settings. A spoil function must not resize those vectors, which could
        // leave the view pointing at freed storage.
        c.spoil(d, s, start);
        // Built from fresh data and not from d, whose sizes the case may have changed to 1
        // observation or 13 variables.
        Result got(host_test::clustered(20, 2), 2);
        std::fill(got.parameters.pi.begin(), got.parameters.pi.end(), -5.0);
        zaltruvmix_report report;
        const std::string printed = support::capture_stdout([&] {
            // The sizes must be checked before x is read: with n_var set to 13 a scan would want
            // 20 * 13 = 260 values, while x holds 40.
            EXPECT_EQ(zaltruvmix_fit(d.x.data(), d.n_obs, d.n_var, &s, &got.r, &report), ZALTRUVMIX_INVALID_INPUT);
        });
        // The expected text may be the whole message, its beginning or a piece from its middle
        // such as "(got -1)".
        EXPECT_EQ(std::string(report.message).rfind(c.message, 0) == 0 ||
                      std::string(report.message).find(c.message) != std::string::npos,
                  true)
            << report.message;
        EXPECT_STREQ(report.argument, c.argument);
        EXPECT_EQ(report.row, c.row);
        EXPECT_EQ(report.column, c.column);
        // -77 is the status the result held before the call. Like the -5.0 in the weights it must
        // survive, since a refused fit leaves the result untouched.
        EXPECT_EQ(got.r.status, -77);
        EXPECT_EQ(got.parameters.pi[0], -5.0);
        EXPECT_EQ(printed, "");
        // The check without a fit must refuse the same input. It takes a list of level counts, so
        // the single count is passed by address with length 1, and it works without a report.
        EXPECT_EQ(zaltruvmix_check_fit(d.x.data(), d.n_obs, d.n_var, &s.n_level, 1, &s, nullptr),
                  ZALTRUVMIX_INVALID_INPUT);
    }
}

TEST(HostValidation, OneLevelCountOnlyWithSignsOrAnExplicitStart) {
    const Data d = host_test::clustered(20, 2);
    const int32_t levels[] = {2, 3};
    // Four signs describe 2 variables at 2 levels. A count of 3 would need six, so one sign array
    // cannot serve both entries of levels.
    const int32_t signs[4] = {2, 2, 2, 2};
    zaltruvmix_fit_settings s = host_test::settings(2);
    s.mean_sign = signs;
    zaltruvmix_report report;
    EXPECT_EQ(zaltruvmix_check_fit(d.x.data(), d.n_obs, 2, levels, 2, &s, &report), ZALTRUVMIX_INVALID_INPUT);
    EXPECT_STREQ(report.argument, "mean_sign");
    EXPECT_EQ(zaltruvmix_check_fit(d.x.data(), d.n_obs, 2, levels, 1, &s, &report), ZALTRUVMIX_OK);
    const int32_t too_many[] = {2, 6};
    // Removes the signs, which would be refused with two level counts and hide the size check that
    // follows.
    s.mean_sign = nullptr;
    // Two variables: 6 levels give 6^2 = 36 configurations, so the same list passes here that
    // fails with 12 variables.
    EXPECT_EQ(zaltruvmix_check_fit(d.x.data(), d.n_obs, 12 - 10, too_many, 2, &s, &report), ZALTRUVMIX_OK);
    Data wide = host_test::clustered(3, 12);
    // 2^12 = 4096 configurations would do, but 6^12 = 2176782336 exceeds 2147483647. One count
    // that is too large refuses the whole list.
    EXPECT_EQ(zaltruvmix_check_fit(wide.x.data(), 3, 12, too_many, 2, &s, &report), ZALTRUVMIX_INVALID_INPUT);
    EXPECT_STREQ(report.message, "levels: 6 levels of 12 variables give 6^12 configurations, more than 2^31 - 1");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimitWorks = false;  // the sanitizers reserve terabytes of shadow memory
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif

// Runs body in a child process whose address space may grow by `room` bytes
// only; returns the body's status.
int32_t with_address_space_room(uint64_t room, const std::function<int32_t()>& body) {
    // The limit is set in a child because it applies to a whole process and would otherwise hamper
    // the tests that follow.
    const pid_t child = fork();
    if (child == 0) {
        uint64_t size = 0, resident = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            // The first number in statm is the total size in pages, the second the resident size.
            // Only the first is used, since RLIMIT_AS limits address space and not resident
            // memory.
            if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) size = 0;
            std::fclose(f);
        }
        // The limit is today's size plus the room. With 10000 pages of 4096 bytes and room for 40
        // MiB it is 40960000 + 41943040 = 82903040 bytes.
        const rlimit limit{size * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + room, RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
        // _exit skips exit handlers and does not flush the stdio buffers copied from the parent,
        // so the child cannot print the parent's pending output again. The body's status must fit
        // into 8 bits.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives -1, so a crash for want of memory is not mistaken for a
    // success of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostFitMemory, StorageThatCannotBeHadIsItsOwnStatusNeverAFit) {
    if (!kAddressSpaceLimitWorks) GTEST_SKIP() << "address-space limits do not apply under this sanitizer";
    const Data d = host_test::clustered(200000, 1);
    zaltruvmix_fit_settings s = host_test::settings(64);
    // z of 64 levels would take 100 MB: the fit's own copy cannot be had.
    Result without_z(d, 64, 1, false);
    // A failed expectation inside the child would not reach the parent's test run, so the body
    // condenses its checks into 0 or 1 and the parent tests that.
    EXPECT_EQ(with_address_space_room(40 << 20,
                                      [&] {
                                          zaltruvmix_report report;
                                          const int32_t status =
                                              zaltruvmix_fit(d.x.data(), d.n_obs, 1, &s, &without_z.r, &report);
                                          // 200000 observations * 64 configurations * 8 bytes are
                                          // 102400000 bytes, or 97.7 MiB, well over the 40 MiB of
                                          // room.
                                          const bool named = std::string(report.message) ==
                                                             "the responsibilities (97.7 MiB) could not be had";
                                          return status == ZALTRUVMIX_OUT_OF_MEMORY && named && without_z.r.status == -77
                                                     ? 0
                                                     : 1;
                                      }),
              0);
    // With z in the caller's storage, the driver's working storage (three
    // doubles per observation, variable and level for the detailed trace,
    // which a sink of lines asks for) is what cannot be had.
    s.sink.line = [](const char*, int64_t, void*) {};
    // Its z is allocated before the fork and so belongs to the size the limit starts from. The
    // detailed trace alone then asks for 3 * 200000 * 64 * 8 = 307200000 bytes.
    Result with_z(d, 64);
    EXPECT_EQ(with_address_space_room(40 << 20,
                                      [&] {
                                          zaltruvmix_report report;
                                          const int32_t status =
                                              zaltruvmix_fit(d.x.data(), d.n_obs, 1, &s, &with_z.r, &report);
                                          const bool named = std::string(report.message).rfind(
                                                                 "the fit's working storage (", 0) == 0;
                                          return status == ZALTRUVMIX_OUT_OF_MEMORY && named ? 0 : 1;
                                      }),
              0);
}

TEST(HostEstimate, CountsTheResponsibilityCopiesTablesAndWorkingStorage) {
    struct Case {
        std::vector<int32_t> levels;
        int32_t starts;
        bool keep_z;
        int64_t z_copies_of_largest;  // in units of n_obs * largest n_config * 8
    };
    // The expected copies are one, plus one if there are several starts, plus one if z is kept for
    // several level counts. Five starts over the counts 3 and 2 with kept z therefore need three,
    // and a single count needs no extra copy for keeping it.
    const Case cases[] = {
        {{3}, 1, false, 1}, {{3}, 1, true, 1}, {{3}, 4, false, 2}, {{3}, 4, true, 2},
        {{2, 3}, 1, false, 1}, {{2, 3}, 1, true, 2}, {{3, 2}, 5, true, 3},
    };
    const int64_t n_obs = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.levels.size() << " level counts, " << c.starts << " starts, keep "
                                        << c.keep_z);
        zaltruvmix_fit_settings s = host_test::settings(0);
        s.starts = c.starts;
        Collected lines;
        s.sink = host_test::collecting(lines);
        zaltruvmix_estimate e, quiet;
        ASSERT_EQ(zaltruvmix_estimate_fit(n_obs, 3, c.levels.data(), static_cast<int32_t>(c.levels.size()), &s,
                                          c.keep_z, &e, nullptr),
                  ZALTRUVMIX_OK);
        // The largest count, 3 levels of 3 variables, gives 3^3 = 27 configurations wherever it
        // stands in the list. One copy is 1000 * 27 * 8 = 216000 bytes.
        EXPECT_EQ(e.responsibility_bytes, static_cast<uint64_t>(c.z_copies_of_largest * n_obs * 27 * 8));
        // Tables of 27 codes: pattern_of and the diagonal marks at least.
        EXPECT_GE(e.table_bytes, 2u * 27 * 4);
        // The detailed trace keeps three doubles per observation, variable and level.
        EXPECT_GT(e.bytes, e.table_bytes + e.responsibility_bytes + 3u * n_obs * 9 * 8);
        // Here 1000 * 27 * 21 = 567000. The figure is the same for the lists with two counts, so
        // it describes an iteration of the largest count and not a sum over the list.
        EXPECT_EQ(e.iteration_operations, static_cast<double>(n_obs) * 27 * (6 * 3 + 3));
        // Without trace lines the drivers need no more.
        s.sink.line = nullptr;
        ASSERT_EQ(zaltruvmix_estimate_fit(n_obs, 3, c.levels.data(), static_cast<int32_t>(c.levels.size()), &s,
                                          c.keep_z, &quiet, nullptr),
                  ZALTRUVMIX_OK);
        EXPECT_LE(quiet.bytes, e.bytes);
        // Even without a trace some working storage remains, so the total must exceed tables and
        // responsibilities together.
        EXPECT_GT(quiet.bytes, quiet.table_bytes + quiet.responsibility_bytes);
    }
    // Sizes beyond the address space saturate instead of wrapping.
    const int32_t many[] = {46340};
    zaltruvmix_fit_settings s = host_test::settings(0);
    zaltruvmix_estimate e;
    // 46340^2 = 2147395600 configurations are still within 2^31 - 1, so the input is accepted.
    // Times 2147483647 observations and 8 bytes that is about 3.7e19, more than the 1.8e19 a
    // 64-bit count can hold.
    ASSERT_EQ(zaltruvmix_estimate_fit(2147483647, 2, many, 1, &s, 0, &e, nullptr), ZALTRUVMIX_OK);
    EXPECT_EQ(e.bytes, UINT64_MAX);
}

// Fits on several threads at once, each with its own sink, give the fit run alone.
TEST(HostFitThreads, ConcurrentFitsGiveTheSingleThreadResult) {
    const Data d = host_test::clustered(200, 2);
    zaltruvmix_fit_settings s = host_test::settings(3);
    s.starts = 2;
    Collected alone_seen;
    s.sink = host_test::collecting(alone_seen);
    Result alone(d, 3, 2);
    ASSERT_LE(zaltruvmix_fit(d.x.data(), d.n_obs, 2, &s, &alone.r, nullptr), ZALTRUVMIX_ITERATION_CAP);
    constexpr int kThreads = 6;
    std::vector<std::unique_ptr<Result>> results;
    // Created at full size before any thread starts, so the references to seen[i] stay valid while
    // the callbacks append to them.
    std::vector<Collected> seen(kThreads);
    std::vector<std::thread> threads;
    // All results exist before the first thread starts. Adding to the vector while threads read
    // results[i] would be a data race.
    for (int i = 0; i < kThreads; ++i) results.push_back(std::make_unique<Result>(d, 3, 2));
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each thread changes its own copy of the settings. The shared s, like the data, is
            // only read while the threads run.
            zaltruvmix_fit_settings mine = s;
            mine.sink = host_test::collecting(seen[i]);
            zaltruvmix_fit(d.x.data(), d.n_obs, 2, &mine, &results[i]->r, nullptr);
        });
    // Joining comes before the checks because they read what the threads wrote. The threads do not
    // check the status themselves; a failed fit would show in the comparisons below.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(support::bits(results[i]->r.loglik), support::bits(alone.r.loglik));
        EXPECT_EQ(support::first_difference(results[i]->z, alone.z), -1);
        EXPECT_EQ(seen[i].trace, alone_seen.trace);
    }
}

}  // namespace
