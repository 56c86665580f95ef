// The E-step passes of a fit, block by block of observations: normal factors,
// component and mixture densities, their logarithms, the weighted
// responsibilities written into z, and everything the updates need from them
// (E, the diagonal and pattern masses, the moment sums of the means), fused so
// that each row of z is produced and consumed while it is at hand.
//
// Every sum keeps its terms and order; what is saved is recomputation:
// normal factors once per (observation, variable, level) and parameter set,
// prefix products shared along the walk over configurations, and the mixture
// density once per observation, taken from the log-likelihood evaluation that
// used the same parameters.
#pragma once
#include <algorithm>
#include <cmath>

#include "densities/kernels.hpp"
#include "em_fit/fit_state.hpp"

namespace zaltruvmix::em {

// Normal factors, mixture densities and their logarithms under the parameters
// as they stand. With `responsibilities`, each row of z is also rewritten from
// the same component densities and added to the sums of the next updates.
template <class Lanes>
void Fit<Lanes>::densities(bool responsibilities) {
    for (int64_t k = 0; k < nvl_; ++k) r_[k] = kernels::normal_root(a_.sigma2[k]);
    for (int64_t b = 0; b < n_blocks_; ++b) {
        evaluate_block(b);
        if (responsibilities) {
            weight_block(phi_);
            accumulate_block();
        }
    }
}

template <class Lanes>
void Fit<Lanes>::load_block_data(int64_t b) {
    block_lanes_ = lanes_of(b);
    for (int32_t lane = 0; lane < kLanes; ++lane) block_obs_[lane] = obs_of(b, lane);
    for (int32_t lane = 0; lane < kLanes; ++lane) {
        const double* x = x_row(block_obs_[lane]);
        for (int32_t j = 0; j < n_var_; ++j) xb_[j][lane] = x[j];
    }
}

// Leaves the component densities of the block's observations in phi_.
template <class Lanes>
void Fit<Lanes>::evaluate_block(int64_t b) {
    load_block_data(b);
    Lanes* e = e_ + b * nvl_;
    for (int32_t j = 0; j < n_var_; ++j)
        for (int32_t l = 0; l < n_level_; ++l) {
            const int64_t k = static_cast<int64_t>(j) * n_level_ + l;
            for (int32_t lane = 0; lane < kLanes; ++lane)
                e[k][lane] = kernels::normal_exp(xb_[j][lane], a_.mu[k], a_.sigma2[k]);
        }
    by_levels([&](auto levels) { kernels::component_densities<levels()>(e, r_, n_level_, n_var_, phi_, buf_b_); });
    // Without a single pattern configuration every term is +0.0, and so is
    // every nested sum of them.
    Lanes pattern = Lanes{};
    if (any_pattern_) {
        Lanes* term = buf_a_;
        for (int64_t c = 0; c < n_config_; ++c) term[c] = code_has_pattern_[c] ? code_alpha_[c] * phi_[c] : Lanes{};
        pattern = nested_total(term);
    }
    // Diagonal part: one running sum over levels of density(l, ..., l) * pi[l].
    Lanes diagonal = Lanes{};
    for (int32_t l = 0; l < n_level_; ++l) {
        Lanes product = e[l] / r_[l];
        for (int32_t k = 1; k < n_var_; ++k) {
            const int64_t i = static_cast<int64_t>(k) * n_level_ + l;
            product = (product * e[i]) / r_[i];
        }
        diagonal = diagonal + product * a_.pi[l];
    }
    const Lanes d = diagonal + pattern;
    for (int32_t lane = 0; lane < block_lanes_; ++lane) {
        const int32_t obs = block_obs_[lane];
        density_[obs] = d[lane];
        log_density_[obs] = std::log(d[lane]);
    }
}

// Nested sum of a whole row held in `values` (which is overwritten); the
// other of buf_a_/buf_b_ is the second half of a ping-pong.
template <class Lanes>
Lanes Fit<Lanes>::nested_total(Lanes* values) {
    if (n_level_ == 1) return 0.0 + values[0];
    Lanes* from = values;
    Lanes* to = values == buf_b_ ? buf_a_ : buf_b_;
    int64_t count = n_config_;
    for (int32_t k = 0; k < n_var_; ++k) {
        count /= n_level_;
        kernels::reduce_groups(from, to, count, n_level_, [](Lanes v) { return v; });
        std::swap(from, to);
    }
    return from[0];
}

template <class Lanes>
void Fit<Lanes>::log_likelihood() {
    double& loglik = *a_.loglik;
    loglik = 0;
    for (int32_t obs = 0; obs < n_obs_; ++obs) {
        loglik = ordered::add(loglik, log_density_[obs]);
        if (!constrained_ && tracing_) line().i(obs + 1).f(density_[obs]).f(log_density_[obs]).end();
    }
}

template <class Lanes>
void Fit<Lanes>::refresh_code_weights() {
    any_pattern_ = false;
    for (int64_t c = 0; c < n_config_; ++c) {
        const int32_t p = a_.pattern_of[c];
        code_has_pattern_[c] = 1 <= p && p <= n_pattern_;
        code_alpha_[c] = code_has_pattern_[c] ? a_.alpha[p - 1] : 0.0;
        any_pattern_ = any_pattern_ || code_has_pattern_[c];
    }
}

template <class Lanes>
void Fit<Lanes>::reset_sums() {
    total_ = 0;
    std::fill(diag_acc_, diag_acc_ + n_level_, 0.0);
    std::fill(pattern_acc_, pattern_acc_ + n_pattern_, 0.0);
    std::fill(num_sum_, num_sum_ + nvl_, 0.0);
    std::fill(den_sum_, den_sum_ + nvl_, 0.0);
}

// The block's rows of z, lane by lane, into zb_.
template <class Lanes>
void Fit<Lanes>::gather_block(int64_t b) {
    load_block_data(b);
    const double* rows[kLanes];
    for (int32_t lane = 0; lane < kLanes; ++lane) rows[lane] = row(block_obs_[lane]);
    for (int64_t c = 0; c < n_config_; ++c)
        for (int32_t lane = 0; lane < kLanes; ++lane) zb_[c][lane] = rows[lane][c];
}

// Responsibilities of the block from the factors of the last evaluation.
template <class Lanes>
void Fit<Lanes>::produce_block(int64_t b) {
    load_block_data(b);
    by_levels([&](auto levels) {
        kernels::component_densities<levels()>(e_ + b * nvl_, r_, n_level_, n_var_, zb_, buf_b_);
    });
    weight_block(zb_);
}

// Density ratio, then the pattern weight, then the diagonal weight, each its
// own multiplication, into zb_ and the block's rows of z; `phi` may be zb_.
template <class Lanes>
void Fit<Lanes>::weight_block(const Lanes* phi) {
    Lanes density;
    for (int32_t lane = 0; lane < kLanes; ++lane) density[lane] = density_[block_obs_[lane]];
    for (int64_t c = 0; c < n_config_; ++c) {
        const Lanes v = phi[c] / density;
        zb_[c] = code_has_pattern_[c] ? code_alpha_[c] * v : v;
    }
    for (int32_t l = 0; l < n_level_; ++l) zb_[diag_code_[l]] = a_.pi[l] * zb_[diag_code_[l]];
    for (int32_t lane = 0; lane < block_lanes_; ++lane) {
        double* z = row(block_obs_[lane]);
        for (int64_t c = 0; c < n_config_; ++c) z[c] = zb_[c][lane];
    }
}

// Everything the updates need from the block's rows of z (in zb_), added to
// the running sums in observation order.
template <class Lanes>
void Fit<Lanes>::accumulate_block() {
    const int32_t lanes = block_lanes_;
    double total = total_;
    for (int32_t lane = 0; lane < lanes; ++lane) {
        const double* z = row(block_obs_[lane]);
        for (int64_t c = 0; c < n_config_; ++c) {
            total = ordered::add(total, z[c]);
            if (code_has_pattern_[c]) {
                const int32_t p = a_.pattern_of[c] - 1;
                pattern_acc_[p] = ordered::add(pattern_acc_[p], z[c]);
            }
        }
        for (int32_t l = 0; l < n_level_; ++l) diag_acc_[l] = ordered::add(diag_acc_[l], z[diag_code_[l]]);
    }
    total_ = total;

    by_levels([&](auto levels) { moments_.template means<levels()>(zb_, xb_, row_num_, row_den_); });
    for (int32_t lane = 0; lane < lanes; ++lane) {
        const int32_t obs = block_obs_[lane];
        for (int64_t k = 0; k < nvl_; ++k) {
            num_sum_[k] = ordered::add(num_sum_[k], row_num_[k][lane]);
            den_sum_[k] = ordered::add(den_sum_[k], row_den_[k][lane]);
        }
        if (!constrained_)
            for (int64_t k = 0; k < nvl_; ++k) {
                obs_num_[at(obs, k)] = row_num_[k][lane];
                obs_den_[at(obs, k)] = row_den_[k][lane];
            }
    }
}

}  // namespace zaltruvmix::em
