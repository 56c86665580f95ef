/*
 * Computes, for one observation at a time, the responsibility of every configuration and the log
 * density of the row. The constructor tabulates the level each configuration assigns to each
 * variable, set stores the logs that depend only on the parameters, and score combines both. set
 * must run before score, and again whenever the parameters change.
 */
#include "stable_fit/log_scorer.hpp"

#include <cmath>

namespace zaltruvmix::stable {
namespace {

// The drivers' two-pi constant, so that both modes fit one model.
constexpr double kTwoPi = 6.2831853;

}  // namespace

LogScorer::LogScorer(int32_t n_level, int32_t n_var) : n_level_(n_level), n_var_(n_var), n_config_(1) {
    for (int32_t j = 0; j < n_var; ++j) n_config_ *= n_level;
    levels_.resize(static_cast<size_t>(n_config_) * n_var);
    // A code is read as a number in base n_level with the last variable as its lowest digit. With
    // 3 levels and 2 variables, code 5 gives 5 % 3 = 2 for variable 1 and then 1 for variable 0.
    for (int32_t c = 0; c < n_config_; ++c)
        for (int32_t j = n_var - 1, rest = c; j >= 0; --j, rest /= n_level)
            levels_[static_cast<size_t>(c) * n_var + j] = rest % n_level;
    log_weight_.resize(static_cast<size_t>(n_config_));
    const size_t n_param = static_cast<size_t>(n_var) * n_level;
    mu_.resize(n_param);
    sigma2_.resize(n_param);
    log_norm_.resize(n_param);
    log_factor_.resize(n_param);
}

void LogScorer::set(const double* weights, const double* mu, const double* sigma2) {
    // A weight of 0 becomes minus infinity, which takes the configuration out of the row without a
    // special case.
    for (int32_t c = 0; c < n_config_; ++c) log_weight_[static_cast<size_t>(c)] = std::log(weights[c]);
    for (size_t k = 0; k < mu_.size(); ++k) {
        mu_[k] = mu[k];
        sigma2_[k] = sigma2[k];
        log_norm_[k] = 0.5 * std::log(sigma2[k] * kTwoPi);
    }
}

double LogScorer::score(const double* x, double* z) {
    for (int32_t j = 0; j < n_var_; ++j)
        for (int32_t l = 0; l < n_level_; ++l) {
            const size_t k = static_cast<size_t>(j) * n_level_ + l;
            const double d = x[j] - mu_[k];
            // Computed once per variable and level, then shared by all configurations that use the
            // pair.
            log_factor_[k] = 0.0 - ((d * 0.5) * d) / sigma2_[k] - log_norm_[k];
        }
    double largest = -INFINITY;
    bool nan = false;
    for (int32_t c = 0; c < n_config_; ++c) {
        const int32_t* lv = &levels_[static_cast<size_t>(c) * n_var_];
        double t = log_weight_[static_cast<size_t>(c)];
        for (int32_t j = 0; j < n_var_; ++j) t = t + log_factor_[static_cast<size_t>(j) * n_level_ + lv[j]];
        z[c] = t;
        // Comparisons with NaN are false, so the search for the largest would pass over one; it
        // needs a flag of its own.
        nan = nan || std::isnan(t);
        if (t > largest) largest = t;
    }
    // When every term is minus infinity, subtracting the largest would itself give NaN, so the
    // case is settled here.
    if (nan || largest == -INFINITY) {
        for (int32_t c = 0; c < n_config_; ++c) z[c] = NAN;
        return nan ? NAN : -INFINITY;
    }
    double sum = 0.0;
    for (int32_t c = 0; c < n_config_; ++c) {
        // exp of anything below -745.14 is 0: most terms of a many-level model.
        const double e = z[c] - largest;
        z[c] = e < -746.0 ? 0.0 : std::exp(e);
        sum = sum + z[c];
    }
    for (int32_t c = 0; c < n_config_; ++c) z[c] = z[c] / sum;
    return largest + std::log(sum);
}

}  // namespace zaltruvmix::stable
