/*
 * Runs one large constrained fit through the exported driver, then checks its outcome, the length
 * of its trace and the peak resident memory against the size of the input arrays. The peak belongs
 * to the whole process, so anything that ran earlier in it counts too.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>

#include "fit_case.hpp"

namespace {

// 10^5 observations, 2 levels, 8 variables (z holds 2.56e7 doubles): ten
// constrained iterations fit in memory, and the driver's own storage stays
// small beside z: peak resident memory below 1.5 times z plus the inputs.
TEST(LargeFit, TenIterationsWithinMemoryBound) {
    auto p = support::make_problem(23, 100000, 2, 8);
    p.constrain = 1;
    p.tol = 0;
    p.max_iter = 10;
    // Eight bytes an element for the first group, four for the second. z alone is 2.56e7 * 8 =
    // 204.8 MB.
    const double inputs = 8.0 * (p.z.size() + p.x.size() + p.mu.size() * 2 + p.pi.size() + p.alpha.size()) +
                          4.0 * (p.t.pattern_of.size() + p.t.multiplicity.size() + p.mean_sign.size());
    std::vector<int32_t> config(p.n_var, 0);
    double loglik = 0;
    // Starts at a value the check below rejects, so a 0 there was written by the driver.
    int32_t converged = -7;
    const int32_t pos = 1;
    const std::string trace = support::capture_stdout([&] {
        em_zalt_ruv_new(&p.n_obs, &p.n_level, &p.n_var, &pos, &p.t.n_pattern, config.data(), p.t.pattern_of.data(),
                        p.t.multiplicity.data(), p.z.data(), p.pi.data(), p.alpha.data(), p.x.data(), p.mu.data(),
                        p.sigma2.data(), &loglik, &p.tol, &p.constrain, p.mean_sign.data(), &p.max_iter, &converged);
    });
    EXPECT_EQ(converged, 0);
    EXPECT_TRUE(std::isfinite(loglik));
    // With P patterns this comes to 69 + 11P lines, which needs all ten iterations to have run.
    EXPECT_EQ(support::count_lines(trace), 1 + 10 * (3 + 2 + p.t.n_pattern) + 2 + p.t.n_pattern + 16);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in units of 1024 bytes.
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
    RecordProperty("peak_bytes", std::to_string(peak));
    RecordProperty("z_and_inputs_bytes", std::to_string(inputs));
    std::printf("peak resident %.1f MB, z and inputs %.1f MB, ratio %.3f\n", peak / 1e6, inputs / 1e6,
                peak / inputs);
    EXPECT_LT(peak, 1.5 * inputs);
}

}  // namespace
