#include "em_fit/iteration.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/checked_size.hpp"
#include "common/ordered_arithmetic.hpp"

namespace zaltruvmix::em {

Iteration::Iteration(Order order, const Arguments& a, const PassSums& sums, const Sink& sink, double* start,
                     ObservationLines* lines)
    : order_(order),
      a_(a),
      sums_(sums),
      sink_(sink),
      lines_(lines),
      n_level_(*a.n_level),
      n_var_(*a.n_var),
      n_pattern_(*a.n_pattern),
      nvl_(checked::product(n_var_, n_level_)),
      constrained_(*a.constrain >= 1),
      e_first_(order == Order::e_first),
      z_from_start_(order == Order::m_first_from_parameters),
      max_iter_(*a.max_iter),
      tol_(*a.tol) {
    start_pi_ = start;
    start_alpha_ = start_pi_ + n_level_;
    start_mu_ = start_alpha_ + n_pattern_;
    start_sigma2_ = start_mu_ + nvl_;
}

// The starting log-likelihood. For the E-first driver the same densities give
// the first iteration's responsibilities and their sums; so they do for the
// M-first driver's start when it is made from the parameters.
Pass Iteration::first() {
    stage_ = Stage::started;
    return (e_first_ && max_iter_ >= 1) || z_from_start_ ? Pass::z_and_sums : Pass::densities;
}

Pass Iteration::next() {
    for (;;) switch (stage_) {
            case Stage::started:
                take_loglik();
                if (constrained_) line().f(*a_.loglik).end();
                stage_ = Stage::loop_top;
                break;
            case Stage::loop_top:
                if (!(go_on_ && iter_ < max_iter_)) {
                    finish();
                    return Pass::none;
                }
                line().i(iter_).end();
                stage_ = Stage::weights;
                if (e_first_) {
                    save_parameters();
                } else if (iter_ == 0 && !z_from_start_) {
                    return Pass::sums_of_z;
                }
                break;
            case Stage::weights:
                update_weights();
                divide_moments(a_.mu, sums_.numerator, false);
                stage_ = Stage::variances;
                return Pass::variance_sums;
            case Stage::variances:
                divide_moments(a_.sigma2, sums_.variance, true);
                // Densities that no longer match the parameters must be
                // evaluated again for the log-likelihood.
                stale_ = true;
                if (!e_first_) {
                    // New responsibilities, and with them the sums of the next iteration.
                    stage_ = Stage::m_first_densities;
                    return Pass::z_and_sums;
                }
                stage_ = Stage::constrain;
                break;
            case Stage::m_first_densities:
                stale_ = false;
                stage_ = Stage::constrain;
                break;
            case Stage::constrain:
                if (constrained_ && apply_constraints()) stale_ = true;
                previous_ = *a_.loglik;
                // The E-first driver's log-likelihood pass also gives the next
                // iteration's responsibilities, unless there is none.
                next_z_ = e_first_ && iter_ + 1 < max_iter_;
                stage_ = Stage::loglik;
                if (next_z_) return Pass::z_and_sums;
                if (stale_) return Pass::densities;
                break;
            case Stage::loglik:
                take_loglik();
                if (tol_ > std::fabs(*a_.loglik - previous_)) go_on_ = false;
                iter_ = iter_ + 1;
                if (sink_.progress &&
                    sink_.progress({iter_ - 1, weights_total_, weight_sum_, *a_.loglik}, sink_.context) != 0)
                    stopped_ = true;
                stage_ = Stage::restored;
                // The pass that evaluated the log-likelihood has already
                // written the next iteration's z, which a fit that stops must
                // not return: z again from the parameters the iteration
                // started from.
                if (next_z_ && (stopped_ || !go_on_)) {
                    exchange_parameters();
                    restoring_ = true;
                    return Pass::restore_z;
                }
                break;
            case Stage::restored:
                if (restoring_) exchange_parameters();
                restoring_ = false;
                if (stopped_) {
                    finish();
                    return Pass::none;
                }
                stage_ = Stage::loop_top;
                break;
        }
}

void Iteration::take_loglik() {
    *a_.loglik = *sums_.loglik;
    if (detailed()) lines_->densities();
}

void Iteration::update_weights() {
    const double e = *sums_.total;
    weights_total_ = e;
    line().f(e).end();
    for (int32_t l = 0; l < n_level_; ++l) {
        a_.pi[l] = sums_.diagonal[l] / e;
        line().i(l).f(a_.pi[l]).end();
    }
    for (int32_t p = 0; p < n_pattern_; ++p) {
        a_.alpha[p] = sums_.pattern[p] / ordered::mul(static_cast<double>(a_.multiplicity[p]), e);
        line().i(p).f(a_.alpha[p]).end();
    }
    double pattern_sum = 0;
    for (int32_t p = 0; p < n_pattern_; ++p)
        pattern_sum = ordered::add(pattern_sum, ordered::mul(static_cast<double>(a_.multiplicity[p]), a_.alpha[p]));
    double pi_sum = 0;
    for (int32_t l = 0; l < n_level_; ++l) pi_sum = ordered::add(pi_sum, a_.pi[l]);
    weight_sum_ = ordered::add(pi_sum, pattern_sum);
    line().text("sumpialpha").f(weight_sum_).end();
}

// target[k] = sums[k] / mass[k], variable by variable and level by level,
// each followed by its trace lines.
void Iteration::divide_moments(double* target, const double* sums, bool variances) {
    for (int32_t v = 0; v < n_var_; ++v)
        for (int32_t l = 0; l < n_level_; ++l) {
            const int64_t k = static_cast<int64_t>(v) * n_level_ + l;
            target[k] = sums[k] / sums_.mass[k];
            if (!detailed()) continue;
            lines_->moments(k, variances);
            line().i(v + 1).i(l).f(sums[k]).f(sums_.mass[k]).f(target[k]).end();
        }
}

// Mean-sign constraints; true when a mean or variance changed bits.
bool Iteration::apply_constraints() {
    bool changed = false;
    auto set = [&changed](double& target, double value) {
        if (std::memcmp(&target, &value, sizeof value) != 0) changed = true;
        target = value;
    };
    for (int64_t k = 0; k < nvl_; ++k) {
        const int32_t s = a_.mean_sign[k];
        if (s == -1 && a_.mu[k] > 0) set(a_.mu[k], 0);
        if (s == 0) {
            set(a_.mu[k], 0);
            set(a_.sigma2[k], 1);
        }
        if (s == 1 && a_.mu[k] < 0) set(a_.mu[k], 0);
    }
    return changed;
}

// The E-first driver's responsibilities of an iteration come from the
// parameters it starts from; their copy lets a fit that stops rebuild them.
void Iteration::save_parameters() {
    std::copy(a_.pi, a_.pi + n_level_, start_pi_);
    std::copy(a_.alpha, a_.alpha + n_pattern_, start_alpha_);
    std::copy(a_.mu, a_.mu + nvl_, start_mu_);
    std::copy(a_.sigma2, a_.sigma2 + nvl_, start_sigma2_);
}

void Iteration::exchange_parameters() {
    std::swap_ranges(a_.pi, a_.pi + n_level_, start_pi_);
    std::swap_ranges(a_.alpha, a_.alpha + n_pattern_, start_alpha_);
    std::swap_ranges(a_.mu, a_.mu + nvl_, start_mu_);
    std::swap_ranges(a_.sigma2, a_.sigma2 + nvl_, start_sigma2_);
}

void Iteration::finish() {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    *a_.converged = iter_ < max_iter_ && !stopped_ ? 1 : 0;
    for (int32_t l = 0; l < n_level_; ++l) line().i(l).f(a_.pi[l]).end();
    if (!constrained_) {
        line().f(n_pattern_ > 0 ? a_.alpha[0] : kNaN).end();
    } else {
        for (int32_t p = 0; p < n_pattern_; ++p) line().i(p).f(a_.alpha[p]).end();
    }
    for (int64_t k = 0; k < nvl_; ++k) line().i(static_cast<int32_t>(k)).f(a_.mu[k]).f(a_.sigma2[k]).end();
    // The work configuration ends as the last walk over configurations leaves it.
    if (*a_.n_obs >= 1 || iter_ >= 1) std::fill(a_.config, a_.config + n_var_, n_level_ - 1);
}

}  // namespace zaltruvmix::em
