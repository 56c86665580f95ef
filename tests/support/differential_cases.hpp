// The differential table: sizes and degenerate cases on which every fitting
// driver must reproduce another bit for bit and byte for byte.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "expect_fit.hpp"

namespace support {

struct Case {
    const char* name;
    int32_t n_obs, n_level, n_var;
    std::function<void(Problem&)> tweak;
};

inline void none(Problem&) {}

// A case's problem for one driver and mode; the M-first driver gets caller
// responsibilities (the E-first driver's first ones, perturbed) unless the
// case sets its own.
inline Problem differential_problem(const Case& c, bool m_first, int32_t constrain) {
    Problem p = make_problem(42 + c.n_obs * 7 + c.n_var, c.n_obs, c.n_level, c.n_var);
    p.constrain = constrain;
    p.mean_sign.assign(p.mu.size(), 2);
    for (size_t k = 0; k < p.mean_sign.size(); ++k) p.mean_sign[k] = static_cast<int32_t>(k % 4) - 1;
    c.tweak(p);
    if (m_first && std::isnan(p.z.empty() ? 0.0 : p.z[0])) {
        Problem first = p;
        first.max_iter = 1;
        auto o = run(ref::em_zalt_ruv_new, first);
        p.z = o.z;
        for (size_t i = 0; i < p.z.size(); i += 3) p.z[i] *= 1.25;
    }
    return p;
}

// p with z the literal E-step's responsibilities under p's starting
// parameters (those the E-first driver returns after one iteration): what
// the M-first driver starts from when its start is made from the parameters.
inline Problem fed_start_responsibilities(Problem p) {
    Problem first = p;
    first.max_iter = 1;
    p.z = run(ref::em_zalt_ruv_new, first).z;
    return p;
}

inline const Case kDifferentialCases[] = {
    {"tiny_1x1x1", 1, 1, 1, none},
    {"univariate", 40, 3, 1, none},
    // Full blocks of the widest lane vectors, and a part of one.
    {"univariate_blocks", 150, 3, 1, [](Problem& p) { p.max_iter = 4; }},
    {"one_level", 30, 1, 4, none},
    {"two_by_two", 2, 2, 2, [](Problem& p) { p.max_iter = 1; }},
    {"small", 25, 2, 3, none},
    {"three_by_three", 20, 3, 3, none},
    {"four_levels", 12, 4, 3, [](Problem& p) { p.max_iter = 3; }},
    {"config_729", 3, 3, 6, [](Problem& p) { p.max_iter = 2; }},
    {"config_625", 3, 5, 4, [](Problem& p) { p.max_iter = 2; }},
    {"config_512", 3, 2, 9, [](Problem& p) { p.max_iter = 2; }},
    {"no_iteration", 10, 2, 3, [](Problem& p) { p.max_iter = 0; }},
    {"negative_max_iter", 10, 2, 2, [](Problem& p) { p.max_iter = -4; }},
    {"tol_zero", 15, 2, 2, [](Problem& p) { p.tol = 0; }},
    {"tol_negative", 15, 2, 2, [](Problem& p) { p.tol = -1; }},
    {"tol_tiny", 15, 2, 2, [](Problem& p) { p.tol = 1e-300; }},
    {"tol_huge", 15, 2, 2, [](Problem& p) { p.tol = 1e300; }},
    {"no_observations", 0, 2, 2, none},
    {"zero_variance", 10, 2, 2, [](Problem& p) { p.sigma2[1] = 0.0; }},
    {"negative_variance", 10, 2, 2, [](Problem& p) { p.sigma2[2] = -1.0; }},
    {"underflow", 10, 2, 2, [](Problem& p) { p.x[3] = 1e6; p.x[0] = -1e8; }},
    {"all_underflow", 6, 2, 2, [](Problem& p) { for (auto& v : p.x) v = 1e200; }},
    {"infinite_data", 6, 2, 2, [](Problem& p) { p.x[1] = INFINITY; p.x[2] = -NAN; }},
    {"negative_nan_mean", 6, 3, 2, [](Problem& p) { p.mu[0] = -NAN; }},
    // sqrt of a negative variance gives -nan, which meets the +nan of a NaN
    // variance in the products and sums: the written operand order decides.
    {"opposite_nan_signs", 4, 3, 2, [](Problem& p) { p.sigma2[0] = -1.0; p.sigma2[4] = NAN; p.x[1] = NAN; }},
    {"opposite_nan_signs_wide", 20, 2, 3, [](Problem& p) { p.sigma2[1] = -1.0; p.sigma2[2] = NAN; }},
    {"zero_weights", 10, 2, 3, [](Problem& p) { std::fill(p.alpha.begin(), p.alpha.end(), 0.0); }},
    {"signs_broken_at_start", 12, 2, 2, [](Problem& p) { p.mu = {-5, 5, -5, 5}; p.mean_sign = {1, -1, 0, 2}; }},
    {"all_zero_z", 8, 2, 2, [](Problem& p) { std::fill(p.z.begin(), p.z.end(), 0.0); }},
    {"negative_zero_z", 5, 2, 2, [](Problem& p) { std::fill(p.z.begin(), p.z.end(), -0.0); }},
    {"negative_zero_z_univariate", 5, 3, 1, [](Problem& p) { std::fill(p.z.begin(), p.z.end(), -0.0); }},
    // Rows of -0.0 in the sums of every depth, some with a signalling NaN of
    // either sign among them: 0.0 + -0.0 is +0.0 and 0.0 + sNaN is quiet.
    {"negative_zero_and_signalling_nan_z", 7, 3, 4,
     [](Problem& p) {
         std::fill(p.z.begin(), p.z.end(), -0.0);
         const double snan = std::numeric_limits<double>::signaling_NaN();
         const int64_t row = p.t.n_config;
         p.z[2 * row + 40] = snan;
         p.z[3 * row + 80] = -snan;
         p.z[4 * row + 0] = snan;
         p.z[4 * row + 1] = -snan;
         for (int64_t c = 0; c < row; c += 5) p.z[5 * row + c] = 0.25;
     }},
    {"negative_zero_z_two_levels", 9, 2, 5, [](Problem& p) { std::fill(p.z.begin(), p.z.end(), -0.0); }},
};

}  // namespace support
