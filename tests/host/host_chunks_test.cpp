// A fit over chunks from the host's starting values, handed to the chain or
// made by the chain's own passes over the chunks, with the host's stop where
// a fit degenerates and a stop asked for by the client, against
// zaltruvmix_fit: status, iterations, where it degenerated, every double,
// every z row and every trace byte.
#include <gtest/gtest.h>

#include <cmath>

#include "chunked_driver.hpp"
#include "expect_fit.hpp"
#include "host_test_support.hpp"

namespace {

using host_test::Data;

// Runs each data set through zaltruvmix_fit and through the chunked driver, and requires the same
// outcome bit for bit. The direct fit comes first and supplies the expected result and trace; the
// chunked fit then gets its chunk sizes and options from globals in support, works on the caller's
// arrays in place and leaves its final state in another global. Those globals must therefore be
// set before the call and the state read after it. The cases cover ordinary, degenerate and
// client-stopped fits.
struct Case {
    const char* what;
    Data data;
    int32_t n_level;
    int32_t stop_after;  // -1: no stop asked for
};

// Values over six decades, of both signs, the middle level's quantile of the
// first column on one of its zeros, which are of both signs.
Data signed_zeros() {
    // Every third row becomes a zero, negative when the row is odd: row 3 gives -0.0, row 6 gives
    // 0.0. The other rows are shifted by 7 and scaled by 1e-3 to 1e3. The two zeros compare equal,
    // so only a bit comparison shows which one was picked as the quantile.
    Data d = host_test::clustered(61, 2, 11);
    for (int64_t i = 0; i < d.n_obs; ++i) {
        double& v = d.x[static_cast<size_t>(i) * 2];
        v = (i % 3 == 0 ? (i % 2 ? -0.0 : 0.0) : (v - 7.0) * std::pow(10.0, static_cast<double>(i % 7) - 3.0));
    }
    return d;
}

std::vector<Case> cases() {
    const host_test::DegenerateData degenerate = host_test::degenerate_data();
    // The constant data appear twice, once with a stop requested after 1 iteration and once
    // running freely, so that a stop and a degeneration can be told apart.
    return {{"clustered", host_test::clustered(60, 2), 3, -1},
            {"signed zeros at a quantile", signed_zeros(), 3, -1},
            {"stopped after 4 iterations", host_test::clustered(60, 2), 3, 4},
            {"stopped where it degenerates", degenerate.constant, 2, 1},
            {"constant column", degenerate.constant, 2, -1},
            {"values near 1e307", degenerate.huge, 2, -1},
            {"fewer distinct values than levels", degenerate.two_values, 3, -1}};
}

TEST(HostChunkedFit, MatchesZaltruvmixFit) {
    // Seven cases in 16 combinations make 112 runs. A failed ASSERT leaves the whole test, not
    // just the current combination.
    for (const Case& c : cases())
        for (int32_t driver : {ZALTRUVMIX_E_FIRST, ZALTRUVMIX_M_FIRST})
            for (bool constrained : {false, true})
                for (bool chain_start : {false, true})
                for (bool linked : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.what << (driver ? " m-first" : " e-first")
                                                << (constrained ? " constrained" : "")
                                                << (chain_start ? ", the chain's start" : ", zaltruvmix_start")
                                                << (linked ? ", linked by the chunks" : ""));
                const Data& d = c.data;
                int32_t n_config = 0, n_pattern = 0;
                ASSERT_EQ(zaltruvmix_model_size(c.n_level, d.n_var, &n_config, &n_pattern, nullptr), ZALTRUVMIX_OK);
                const int32_t nvl = d.n_var * c.n_level;
                std::vector<int32_t> signs(static_cast<size_t>(nvl));
                // The pattern mixes both values, 1 2 2 1 2 2 for 3 levels of 2 variables, and
                // contains no zero.
                for (int32_t k = 0; k < nvl; ++k) signs[k] = k % 3 == 0 ? 1 : 2;

                zaltruvmix_fit_settings s = host_test::settings(c.n_level);
                s.driver = driver;
                // Here a null pointer means unconstrained; the chunked call below always gets the
                // signs and is told by its own flag whether to apply them.
                s.mean_sign = constrained ? signs.data() : nullptr;
                host_test::Collected seen;
                seen.stop_after = c.stop_after;
                s.sink = host_test::collecting(seen);
                host_test::Result expected(d, c.n_level);
                // The return value is not asserted, since some cases are meant to stop or
                // degenerate; the recorded status is compared later.
                zaltruvmix_fit(d.x.data(), d.n_obs, d.n_var, &s, &expected.r, nullptr);

                // At least one multiplicity is allocated, so its pointer refers to real storage
                // even for a model without patterns.
                std::vector<int32_t> pattern_of(static_cast<size_t>(n_config)), multiplicity(std::max(n_pattern, 1));
                const zaltruvmix_tables tables{nullptr, pattern_of.data(), multiplicity.data(), nullptr};
                ASSERT_EQ(zaltruvmix_link(c.n_level, d.n_var, &tables, nullptr), ZALTRUVMIX_OK);
                host_test::ParameterSet p(c.n_level, n_pattern, d.n_var);
                // The view writes into p, whose arrays are then passed to the chunked fit and
                // overwritten with its final parameters.
                zaltruvmix_parameters start = p.view();
                if (!chain_start)
                    ASSERT_EQ(zaltruvmix_start(d.x.data(), d.n_obs, d.n_var, c.n_level, 0, 0, &start, nullptr),
                              ZALTRUVMIX_OK);
                // The M-first start's responsibilities come from a restore pass on
                // every chunk, zaltruvmix_fit's own, for starts that
                // zaltruvmix_responsibilities would refuse too; or, with the
                // chain's start, from the chain's first pass.
                std::vector<double> z(static_cast<size_t>(d.n_obs) * n_config, 0.0);

                // The first three chunks take 21 rows, one of them a single row, and the last
                // takes the rest: 39 of 60, or 40 of 61. This relies on more than 21 rows.
                support::next_chunking = {7, 1, 13, static_cast<int64_t>(d.n_obs) - 21};
                // This assignment resets every option, so the named fields must be set after it.
                // The stop is the one given to the direct fit's sink, so both runs are asked to
                // end at the same iteration.
                support::chunked_options = {1, false, c.stop_after, !chain_start && driver == ZALTRUVMIX_M_FIRST};
                support::chunked_options.default_start = chain_start;
                support::chunked_options.links = linked;
                support::chunked_options.probe_rejections = linked;
                const int32_t n_obs = static_cast<int32_t>(d.n_obs), pos = 1, constrain = constrained;
                const int32_t max_iter = s.max_iter;
                std::vector<int32_t> config(static_cast<size_t>(d.n_var), 0);
                double loglik = 0;
                int32_t converged = 0;
                // The chunked fit prints its trace to standard output, whereas the direct fit sent
                // its trace to the sink; capturing it makes the two comparable.
                const std::string trace = support::capture_stdout([&] {
                    (driver ? support::chunked_fit<ZALTRUVMIX_M_FIRST> : support::chunked_fit<ZALTRUVMIX_E_FIRST>)(
                        &n_obs, &c.n_level, &d.n_var, &pos, &n_pattern, config.data(), pattern_of.data(),
                        multiplicity.data(), z.data(), p.pi.data(), p.alpha.data(), d.x.data(), p.mu.data(),
                        p.sigma2.data(), &loglik, &s.tol, &constrain, signs.data(), &max_iter, &converged);
                });
                // The options are global, so they are cleared before a later fit can inherit them.
                support::chunked_options = {};
                for (const std::string& f : support::chunked_failures) ADD_FAILURE() << f;
                const zaltruvmix_chain_state& got = support::chunked_state;
                EXPECT_EQ(got.status, expected.r.status);
                EXPECT_EQ(got.iterations, expected.r.iterations);
                EXPECT_EQ(got.degenerate_iteration, expected.r.degenerate_iteration);
                EXPECT_EQ(got.degenerate_variable, expected.r.degenerate_variable);
                EXPECT_EQ(got.degenerate_level, expected.r.degenerate_level);
                // Comparing bits lets a NaN match an identical NaN and tells -0.0 from 0.0, which
                // == would not do.
                EXPECT_EQ(support::bits(loglik), support::bits(expected.r.loglik));
                // A result of -1 means that no element differs.
                EXPECT_EQ(support::first_difference(p.pi, expected.parameters.pi), -1);
                EXPECT_EQ(support::first_difference(p.mu, expected.parameters.mu), -1);
                EXPECT_EQ(support::first_difference(p.sigma2, expected.parameters.sigma2), -1);
                if (n_pattern > 0) EXPECT_EQ(support::first_difference(p.alpha, expected.parameters.alpha), -1);
                EXPECT_EQ(support::first_difference(z, expected.z), -1);
                // Equal text also shows that splitting the rows into chunks changed neither the
                // order nor the rounding of what is printed.
                EXPECT_EQ(trace, seen.trace);
            }
}

}  // namespace
