/*
 * Turns the status fields of a fit result into one English sentence, or an empty string when there
 * is nothing to report. The iteration cap and a stop by callback are answered at once, and a
 * status other than degenerate ends there. For a degenerate fit a specific cause is looked for
 * first; only if none is recorded does the text fall back to the variance or log-likelihood that
 * went bad. The helpers return fragments without a final stop, which the caller joins.
 */
#include "host/describe.hpp"

#include <cmath>
#include <cstdio>

namespace zaltruvmix::host {
namespace {

// "%g" keeps six significant digits, so 0.000012345678 prints as 1.23457e-05 and any double fits
// the buffer; NaN and infinities come out as words.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string at_iteration(int32_t iteration) {
    return iteration < 0 ? "at its start" : "at iteration " + std::to_string(iteration);
}

// The cause found under the last finite parameters, and the remedy that applies.
std::string cause(const zaltruvmix_fit_result& r, const double* x, int32_t n_var) {
    // Rows count from 1: with n_var 2, row 3 reads x[4] and x[5] and gives "row 3 (1.5, 2)".
    // Without x, or with n_var 0, the row number stands alone. This cause wins over a collapsed
    // level when both are recorded.
    if (r.degenerate_row > 0) {
        std::string values;
        for (int32_t j = 0; x && j < n_var; ++j)
            values += (j ? ", " : " (") + number(x[(r.degenerate_row - 1) * n_var + j]) + (j + 1 == n_var ? ")" : "");
        return "row " + std::to_string(r.degenerate_row) + values +
               " has density 0 at every configuration, so its responsibilities are 0/0 and more starts cannot "
               "help; use numerics stable";
    }
    // Both fields must be set; a degenerate variable without a count of collapsed observations is
    // left to the general wording in describe().
    if (r.degenerate_variable > 0 && r.collapsed_observations > 0) {
        return "level " + std::to_string(r.degenerate_level) + " of variable " +
               std::to_string(r.degenerate_variable) + " collapsed onto " +
               std::to_string(r.collapsed_observations) + " observation" +
               (r.collapsed_observations == 1 ? "" : "s") +
               " of one value (variance 0); use a variance floor (numerics stable), more starts or fewer levels";
    }
    // Empty tells describe() that no specific cause was recorded.
    return "";
}

}  // namespace

std::string describe(const zaltruvmix_fit_result& r, const double* x, int32_t n_var) {
    const std::string fit = "the fit of " + std::to_string(r.n_level) + " level" + (r.n_level == 1 ? "" : "s");
    if (r.status == ZALTRUVMIX_ITERATION_CAP)
        return fit + " reached the iteration cap (" + std::to_string(r.iterations) +
               " iterations) without meeting the tolerance; its numbers are the last iteration's. A larger "
               "max_iter, or accelerate, may let it converge";
    if (r.status == ZALTRUVMIX_STOPPED)
        return fit + " was stopped by its progress callback after " + std::to_string(r.iterations) + " iteration" +
               (r.iterations == 1 ? "" : "s");
    if (r.status != ZALTRUVMIX_DEGENERATE) return "";
    if (const std::string found = cause(r, x, n_var); !found.empty())
        return fit + " degenerated " + at_iteration(r.degenerate_iteration) + ": " + found +
               ". Its numbers are not a fit";
    std::string what;
    if (r.degenerate_variable > 0) {
        // Variables count from 1 but levels from 0, and sigma2 holds all levels of one variable
        // together: variable 3, level 1 of 2 levels is entry 2 * 2 + 1 = 5.
        const int64_t k = static_cast<int64_t>(r.degenerate_variable - 1) * r.n_level + r.degenerate_level;
        // Without a sigma2 array the value is NaN, which fails both tests below, so the sentence
        // says "became nan" and offers no explanation.
        const double v = r.parameters.sigma2 ? r.parameters.sigma2[k] : std::nan("");
        what = "the variance of variable " + std::to_string(r.degenerate_variable) + " at level " +
               std::to_string(r.degenerate_level) + (v == 0 ? " reached 0" : " became " + number(v));
        if (v == 0) what += " (the observations at that level all have one value)";
        if (std::isinf(v)) what += " (the data's values are too large or too spread out: rescale them)";
    } else {
        what = "the log-likelihood became " + number(r.loglik);
        if (r.loglik == -INFINITY) what += " (an observation has density 0 under every configuration)";
    }
    return fit + " degenerated " + at_iteration(r.degenerate_iteration) + ": " + what +
           "; its numbers are not a fit. Fewer levels, or more starts, may give one";
}

}  // namespace zaltruvmix::host
