// The M-step of a fit: weights, means and variances from the sums of the
// E-step, with their trace lines, and the mean-sign constraints.
#pragma once
#include <algorithm>
#include <cstring>

#include "em_fit/e_step.hpp"
#include "em_fit/fit_state.hpp"

namespace zaltruvmix::em {

template <class Lanes>
void Fit<Lanes>::update_weights() {
    const double e = total_;
    weights_total_ = e;
    line().f(e).end();
    for (int32_t l = 0; l < n_level_; ++l) {
        a_.pi[l] = diag_acc_[l] / e;
        line().i(l).f(a_.pi[l]).end();
    }
    for (int32_t p = 0; p < n_pattern_; ++p) {
        a_.alpha[p] = pattern_acc_[p] / ordered::mul(static_cast<double>(a_.multiplicity[p]), e);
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

template <class Lanes>
void Fit<Lanes>::update_means() {
    divide_moments(a_.mu, num_sum_, obs_num_);
}

// target[k] = sums[k] / den_sum_[k], variable by variable and level by level,
// each followed by its trace lines.
template <class Lanes>
void Fit<Lanes>::divide_moments(double* target, const double* sums, const double* obs_terms) {
    for (int32_t v = 0; v < n_var_; ++v)
        for (int32_t l = 0; l < n_level_; ++l) {
            const int64_t k = static_cast<int64_t>(v) * n_level_ + l;
            target[k] = sums[k] / den_sum_[k];
            if (!constrained_ && tracing_) trace_moments(v, l, obs_terms, sums[k], target[k]);
        }
}

// The detail lines of one (variable, level) and its summary line.
template <class Lanes>
void Fit<Lanes>::trace_moments(int32_t v, int32_t l, const double* obs_terms, double total, double value) {
    const int64_t k = static_cast<int64_t>(v) * n_level_ + l;
    {
        trace::CountedLines details(sink_, v + 1, l, false, run_room_, trace::kRunBytes);
        const double* terms = obs_terms + at(0, k);
        const double* masses = obs_den_ + at(0, k);
        for (int32_t obs = 0; obs < n_obs_; ++obs) details.write(terms[obs], masses[obs]);
    }  // its last lines handed over before the summary line
    line().i(v + 1).i(l).f(total).f(den_sum_[k]).f(value).end();
}

// Variance numerators about the new means, one pass over z; the
// responsibility masses are those of the mean update.
template <class Lanes>
void Fit<Lanes>::variances() {
    std::fill(sig_sum_, sig_sum_ + nvl_, 0.0);
    if (run_variance_sums_) {
        run_variance_sums_(team_);
    } else {
        variance_sums_of_blocks(0, n_blocks_);
    }
    divide_moments(a_.sigma2, sig_sum_, obs_sig_);
}

// Blocks first .. end - 1 in order, as for the densities.
template <class Lanes>
void Fit<Lanes>::variance_sums_of_blocks(int64_t first, int64_t end) {
    for (int64_t b = first; b < end; ++b) {
        gather_block(b);
        by_levels([&](auto levels) { moments_.template variances<levels()>(zb_, xb_, a_.mu, row_sig_); });
        add_lanes(nvl_, [&](int64_t k) { return std::pair<const Lanes*, double*>{&row_sig_[k], &sig_sum_[k]}; });
        if (!constrained_) keep_terms(row_sig_, obs_sig_);
    }
}

// Mean-sign constraints; true when a mean or variance changed bits.
template <class Lanes>
bool Fit<Lanes>::apply_constraints() {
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

}  // namespace zaltruvmix::em
