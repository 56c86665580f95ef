/*
 * Checks a fit's inputs and stops at the first violation, so the order of the tests decides which
 * error a caller sees. Pointers are tested before they are read and sizes before they bound a
 * loop. check_settings builds on that order: it derives the model sizes first, then uses them to
 * judge the optional starting parameters, while check_parameters first has check_parameter_room
 * confirm that the arrays exist.
 */
#include "host/validation.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "c_boundary/failure.hpp"

namespace zaltruvmix::host {

using boundary::invalid;
using boundary::require;
using model::kMaxVariables;
using model::ModelSize;

namespace {

// Data holds its row count as int32_t, so this bound keeps the narrowing in check_data lossless.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// 17 significant digits tell any two doubles apart, so the message shows the exact value refused.
// The longest such text has 24 characters, which fits the buffer.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Only 1 takes the singular: 0 gives "0 variables".
std::string plural(int64_t n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); }

}  // namespace

void check_shape(int64_t n_obs, int32_t n_var, int64_t min_obs) {
    if (n_var < 1) invalid("x", plural(n_var, "variable") + "; at least 1 is needed");
    if (n_var > kMaxVariables)
        invalid("x", plural(n_var, "variable") + "; at most " + std::to_string(kMaxVariables) + " can be fitted");
    if (n_obs < min_obs)
        invalid("x", plural(n_obs, "observation") + "; at least " + std::to_string(min_obs) + " " +
                         (min_obs == 1 ? "is" : "are") + " needed");
    if (n_obs > kMaxCount) invalid("x", plural(n_obs, "observation") + "; at most 2^31 - 1 can be fitted");
}

Data check_data(const double* x, int64_t n_obs, int32_t n_var, int64_t min_obs) {
    // Must come before the scan, whose loop bounds and indexing rely on a checked shape.
    check_shape(n_obs, n_var, min_obs);
    require(x, "x");
    for (int64_t i = 0; i < n_obs; ++i)
        for (int32_t j = 0; j < n_var; ++j) {
            // The 64-bit i makes the product 64-bit; 2^31 - 1 rows of 12 variables would overflow
            // a 32-bit index.
            const double v = x[i * n_var + j];
            // NaN and both infinities fail here. The scan goes row by row, so the entry reported
            // is the first in memory order.
            if (!std::isfinite(v))
                invalid("x", "row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1) + " is " +
                                 number(v) + "; every value must be finite",
                        i + 1, j + 1);
        }
    return {x, static_cast<int32_t>(n_obs), n_var};
}

// n_var must have passed check_shape already, because model_size relies on its range. The result
// keeps the order of `levels`, duplicates included, and has at least one entry.
std::vector<ModelSize> check_settings(const zaltruvmix_fit_settings* s, int32_t n_var, const int32_t* levels,
                                      int32_t n_levels) {
    require(s, "settings");
    std::vector<ModelSize> sizes;
    if (levels == nullptr) {
        // With no list the settings' own n_level is used; when a list is given that field is not
        // read.
        sizes.push_back(model::model_size(s->n_level, n_var, "n_level"));
    } else {
        if (n_levels < 1) invalid("levels", "no level count given");
        for (int32_t i = 0; i < n_levels; ++i) sizes.push_back(model::model_size(levels[i], n_var, "levels"));
    }
    if (s->driver != ZALTRUVMIX_E_FIRST && s->driver != ZALTRUVMIX_M_FIRST)
        invalid("driver", "must be ZALTRUVMIX_E_FIRST (0) or ZALTRUVMIX_M_FIRST (1) (got " +
                              std::to_string(s->driver) + ")");
    // A tolerance of exactly 0 is accepted.
    if (!(std::isfinite(s->tol) && s->tol >= 0))
        invalid("tol", "must be a finite number, 0 or more (got " + number(s->tol) + ")");
    if (s->max_iter < 0)
        invalid("max_iter", "must be a whole number from 0 to 2147483647 (got " + std::to_string(s->max_iter) + ")");
    if (s->starts < 1)
        invalid("starts", "must be a whole number from 1 to 2147483647 (got " + std::to_string(s->starts) + ")");
    if (s->threads < 0)
        invalid("threads", "must be 0 (the CPUs this process may use) or more (got " + std::to_string(s->threads) + ")");
    // Comes before the rules below that compare with ZALTRUVMIX_EXACT, since an unknown mode would
    // slip past them.
    check_numerics(s->numerics);
    if (std::isnan(s->variance_floor) || std::isinf(s->variance_floor))
        invalid("variance_floor", "must be a finite number (got " + number(s->variance_floor) + ")");
    if (s->numerics == ZALTRUVMIX_EXACT && s->variance_floor > 0)
        invalid("variance_floor", "must be 0 in the exact mode, which is the drivers' algorithm as it stands; the "
                                  "stable mode takes a floor (got " + number(s->variance_floor) + ")");
    if (s->accelerate != 0 && s->accelerate != 1)
        invalid("accelerate", "must be 0 or 1 (got " + std::to_string(s->accelerate) + ")");
    if (s->accelerate == 1 && s->numerics == ZALTRUVMIX_EXACT)
        invalid("accelerate", "runs in the stable mode only; the exact mode is the drivers' algorithm as it stands");
    if (s->vector_width != 0 && s->vector_width != 128 && s->vector_width != 256 && s->vector_width != 512)
        invalid("vector_width", "must be 0 (the widest the processor has), 512, 256 or 128 (got " +
                                    std::to_string(s->vector_width) + ")");
    // A list with a single level count passes, as one length still fits it.
    if (sizes.size() > 1 && s->mean_sign != nullptr)
        invalid("mean_sign", "has the length of one level count; fit one level count with it");
    if (sizes.size() > 1 && s->start != nullptr)
        invalid("start", "has the size of one level count; fit one level count with it");
    // Has to follow the test above: only once a start is known to go with a single size is
    // sizes[0] the size its arrays must have.
    if (s->start != nullptr) check_parameters(s->start, sizes[0], "start");
    return sizes;
}

void check_numerics(int32_t numerics) {
    if (numerics != ZALTRUVMIX_EXACT && numerics != ZALTRUVMIX_STABLE)
        invalid("numerics", "must be ZALTRUVMIX_EXACT (0) or ZALTRUVMIX_STABLE (1) (got " + std::to_string(numerics) +
                                ")");
}

// The caller's arrays must be as long as `size` implies; only their presence and contents can be
// tested here.
void check_parameters(const zaltruvmix_parameters* p, const ModelSize& size, const char* argument) {
    check_parameter_room(p, size, argument);
    const std::string name = argument;
    // Judges each weight by itself; their sum is not tested.
    auto weights = [&](const double* w, int32_t n, const char* which) {
        for (int32_t k = 0; k < n; ++k)
            if (!(std::isfinite(w[k]) && w[k] >= 0))
                invalid(name + "." + which,
                        "entry " + std::to_string(k) + " is " + number(w[k]) + "; weights must be finite and 0 or more");
    };
    weights(p->pi, size.n_level, "pi");
    // With n_pattern 0 the loop does not run, so a null alpha is never read.
    weights(p->alpha, size.n_pattern, "alpha");
    for (int64_t k = 0; k < size.n_param(); ++k) {
        // The arrays run level by level within each variable: with 3 levels, k = 7 is variable 3
        // (from 1) at level 1 (from 0).
        const std::string component = "variable " + std::to_string(k / size.n_level + 1) + " at level " +
                                      std::to_string(k % size.n_level);
        if (!std::isfinite(p->mu[k]))
            invalid(name + ".mu", "the mean of " + component + " is " + number(p->mu[k]) + "; means must be finite");
        if (!(std::isfinite(p->sigma2[k]) && p->sigma2[k] > 0))
            invalid(name + ".sigma2", "the variance of " + component + " is " + number(p->sigma2[k]) +
                                          "; variances must be finite and greater than 0");
    }
}

void check_parameter_room(const zaltruvmix_parameters* p, const ModelSize& size, const char* argument) {
    const std::string name = argument;
    require(p, name);
    require(p->pi, name + ".pi");
    require(p->mu, name + ".mu");
    require(p->sigma2, name + ".sigma2");
    // A model of one level or one variable has no patterns, and its alpha may then be null.
    if (size.n_pattern > 0) require(p->alpha, name + ".alpha");
}

}  // namespace zaltruvmix::host
