// The iteration of both fitting drivers. One implementation: the drivers
// differ only in where the responsibility step stands in the iteration.
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>

#include "densities/kernels.hpp"
#include "em_fit/e_step.hpp"
#include "em_fit/fit.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/m_step.hpp"

namespace zaltruvmix::em {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

template <class Lanes>
void Fit<Lanes>::finish(int32_t iterations, bool stopped) {
    *a_.converged = iterations < *a_.max_iter && !stopped ? 1 : 0;
    for (int32_t l = 0; l < n_level_; ++l) line().i(l).f(a_.pi[l]).end();
    if (!constrained_) {
        line().f(n_pattern_ > 0 ? a_.alpha[0] : kNaN).end();
    } else {
        for (int32_t p = 0; p < n_pattern_; ++p) line().i(p).f(a_.alpha[p]).end();
    }
    for (int64_t k = 0; k < nvl_; ++k) line().i(static_cast<int32_t>(k)).f(a_.mu[k]).f(a_.sigma2[k]).end();
    // The work configuration ends as the last walk over configurations leaves it.
    if (n_obs_ >= 1 || iterations >= 1) std::fill(a_.config, a_.config + n_var_, n_level_ - 1);
}

// The E-first driver's responsibilities of an iteration come from the
// parameters it starts from; their copy lets a fit that stops rebuild them.
template <class Lanes>
void Fit<Lanes>::save_parameters() {
    std::copy(a_.pi, a_.pi + n_level_, start_pi_);
    std::copy(a_.alpha, a_.alpha + n_pattern_, start_alpha_);
    std::copy(a_.mu, a_.mu + nvl_, start_mu_);
    std::copy(a_.sigma2, a_.sigma2 + nvl_, start_sigma2_);
}

// z of the iteration just ended, from the parameters it started from: the
// pass that evaluated its log-likelihood has already written the next
// iteration's z, which a fit that stops must not return.
template <class Lanes>
void Fit<Lanes>::restore_responsibilities() {
    auto exchange = [&] {
        std::swap_ranges(a_.pi, a_.pi + n_level_, start_pi_);
        std::swap_ranges(a_.alpha, a_.alpha + n_pattern_, start_alpha_);
        std::swap_ranges(a_.mu, a_.mu + nvl_, start_mu_);
        std::swap_ranges(a_.sigma2, a_.sigma2 + nvl_, start_sigma2_);
        refresh_code_weights();
    };
    exchange();
    for (int64_t k = 0; k < nvl_; ++k) r_[k] = kernels::normal_root(a_.sigma2[k]);
    if (run_densities_) {
        run_densities_(team_, DensityPass::z);
    } else {
        for (int64_t b = 0; b < n_blocks_; ++b) {
            evaluate_block(b);
            weight_block(false);
        }
    }
    exchange();
}

template <class Lanes>
void Fit<Lanes>::run() {
    const bool e_first = order_ == Order::e_first;
    const bool z_from_start = order_ == Order::m_first_from_parameters;
    const int32_t max_iter = *a_.max_iter;
    prepare_codes();
    refresh_code_weights();
    // The starting log-likelihood. For the E-first driver the same densities
    // give the first iteration's responsibilities and their sums; so they do
    // for the M-first driver's start when it is made from the parameters.
    reset_sums();
    densities((e_first && max_iter >= 1) || z_from_start);
    log_likelihood();
    if (constrained_) line().f(*a_.loglik).end();

    const double tol = *a_.tol;
    bool go_on = true;
    bool stopped = false;  // by the sink
    int32_t iter = 0;
    while (go_on && iter < max_iter) {
        line().i(iter).end();
        if (e_first) {
            save_parameters();
        } else if (iter == 0 && !z_from_start) {
            reset_sums();
            if (run_densities_) {
                run_densities_(team_, DensityPass::sums_of_z);
            } else {
                for (int64_t b = 0; b < n_blocks_; ++b) {
                    gather_block(b);
                    accumulate_block(0);
                }
            }
        }
        update_weights();
        refresh_code_weights();
        update_means();
        variances();
        // Densities that no longer match the parameters must be evaluated
        // again for the log-likelihood.
        bool stale = true;
        if (!e_first) {
            // New responsibilities, and with them the sums of the next iteration.
            reset_sums();
            densities(true);
            stale = false;
        }
        if (constrained_ && apply_constraints()) stale = true;
        const double previous = *a_.loglik;
        // The E-first driver's log-likelihood pass also gives the next
        // iteration's responsibilities, unless there is none.
        const bool next_z = e_first && iter + 1 < max_iter;
        if (next_z) {
            reset_sums();
            densities(true);
        } else if (stale) {
            densities(false);
        }
        log_likelihood();
        if (tol > std::fabs(*a_.loglik - previous)) go_on = false;
        iter = iter + 1;
        if (sink_.progress && sink_.progress({iter - 1, weights_total_, weight_sum_, *a_.loglik}, sink_.context) != 0)
            stopped = true;
        if (next_z && (stopped || !go_on)) restore_responsibilities();
        if (stopped) break;
    }
    finish(iter, stopped);
}

}  // namespace zaltruvmix::em
