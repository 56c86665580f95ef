// The E-step passes of a fit, block by block of observations: normal factors,
// component and mixture densities, their logarithms, the weighted
// responsibilities written into z, and everything the updates need from them
// (E, the diagonal and pattern masses, the moment sums of the means), fused so
// that each row of z is produced and consumed while it is in the lane buffers.
//
// Every sum keeps its terms and order; what is saved is recomputation:
// normal factors once per (observation, variable, level) and parameter set,
// prefix products shared along the walk over configurations, and one
// evaluation of the component densities per parameter set, which gives both
// the log-likelihood and the responsibilities that follow from it.
#pragma once
#include <algorithm>
#include <tuple>
#include <utility>

#include "densities/component_densities.hpp"
#include "densities/kernels.hpp"
#include "em_fit/block_fold.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/lane_transpose.hpp"
#include "em_fit/open_sums.hpp"

namespace zaltruvmix::em {

// Normal roots and per-code weights under the parameters as they stand.
template <class Lanes>
void Fit<Lanes>::take_parameters() {
    for (int64_t k = 0; k < nvl_; ++k) r_[k] = kernels::normal_root(a_.sigma2[k]);
    refresh_code_weights();
}

// Every block in order, and the log-likelihood's sum of them: folded a run
// of kFoldRun observations at a time, from the first, as fold_by_runs folds
// the whole column.
template <class Lanes>
void Fit<Lanes>::densities_of_blocks(bool respond) {
    double loglik = 0.0;
    int64_t in_run = 0;
    for (int64_t b = 0; b < n_blocks_; ++b) {
        evaluate_block(b);
        if (respond) {
            weight_block(kSumWhileWeighting);
            accumulate_block(kSumWhileWeighting ? 1 : 0);
        }
        for (int32_t lane = 0; lane < block_lanes_; ++lane) loglik_run_[in_run++] = block_log_density_[lane];
        if (in_run == kFoldRun<Lanes>) {
            loglik = fold_by_runs<Lanes>(loglik, loglik_run_, in_run);
            in_run = 0;
        }
    }
    loglik_sum_ = fold_by_runs<Lanes>(loglik, loglik_run_, in_run);
}

template <class Lanes>
void Fit<Lanes>::load_block_data(int64_t b) {
    block_lanes_ = lanes_of(b);
    for (int32_t lane = 0; lane < kLanes; ++lane) block_obs_[lane] = obs_of(b, lane);
    if (block_lanes_ == kLanes && lane_transpose::load_short_rows(x_row(block_obs_[0]), xb_, n_var_)) return;
    // Variable by variable, so that the lanes of one are written together.
    for (int32_t j = 0; j < n_var_; ++j)
        for (int32_t lane = 0; lane < kLanes; ++lane) xb_[j][lane] = x_row(block_obs_[lane])[j];
}

// Leaves the component densities of the block's observations in phi_, and
// their mixture densities and logarithms in block_density_ and
// block_log_density_, and in density_ and log_density_ where they are kept.
template <class Lanes>
void Fit<Lanes>::evaluate_block(int64_t b) {
    load_block_data(b);
    // Normal factors exp(0 - ((d * 0.5) * d) / s): the exponents of the
    // block, then their exp in one call.
    Lanes* e = e_;
    for (int32_t j = 0; j < n_var_; ++j)
        for (int32_t l = 0; l < n_level_; ++l) {
            const int64_t k = static_cast<int64_t>(j) * n_level_ + l;
            const Lanes d = xb_[j] - a_.mu[k];
            exponent_[k] = 0.0 - ((d * 0.5) * d) / a_.sigma2[k];
        }
    exp_log::exp_each(exp_log_, &exponent_[0][0], &e[0][0], checked::product(nvl_, kLanes));
    Lanes pattern = Lanes{};
    by_levels([&](auto levels) {
        kernels::component_densities<levels()>(e, r_, n_level_, n_var_, phi_, buf_b_);
        // Without a single pattern configuration every term is +0.0, and so
        // is every nested sum of them.
        if (any_pattern_) pattern = pattern_part<levels()>();
    });
    // Diagonal part: one running sum over levels of density(l, ..., l) * pi[l],
    // whose products the component densities already hold.
    Lanes diagonal = Lanes{};
    for (int32_t l = 0; l < n_level_; ++l) diagonal = diagonal + phi_[diag_code_[l]] * a_.pi[l];
    block_density_ = diagonal + pattern;
    exp_log::log_each(exp_log_, &block_density_[0], &block_log_density_[0], kLanes);
    for (int32_t lane = 0; density_ && lane < block_lanes_; ++lane) {
        const int32_t obs = block_obs_[lane];
        density_[obs] = block_density_[lane];
        log_density_[obs] = block_log_density_[lane];
    }
}

// Nested sum over the row of alpha[p-1] * phi, +0.0 where a configuration has
// no pattern.
template <class Lanes>
template <int32_t kL>
Lanes Fit<Lanes>::pattern_part() {
    const int32_t L = kL > 0 ? kL : n_level_;
    Lanes* term = buf_a_;
    for (int64_t c = 0; c < n_config_; ++c) term[c] = lanes::keep_if(code_weight_[c] * phi_[c], code_mask_[c]);
    if (L == 1) return 0.0 + term[0];
    Lanes* from = term;
    int64_t count = n_config_;
    for (int32_t depth = n_var_; depth > 0;) {
        Lanes* to = from == buf_a_ ? buf_b_ : buf_a_;
        depth -= open_sums::with_depth<kL>(depth, [&](auto d) {
            for (int32_t k = 0; k < d(); ++k) count /= L;
            open_sums::reduce_groups<kL, d()>(from, to, count, L, 0, open_sums::Leaf());
        });
        from = to;
    }
    return 0.0 + from[0];
}

// Every observation's density line.
template <class Lanes>
void Fit<Lanes>::densities() {
    trace::CountedLines lines(sink_, true, run_room_, trace::kRunBytes);
    for (int32_t obs = 0; obs < n_obs_; ++obs) lines.write(density_[obs], log_density_[obs]);
}

// What every configuration code stands for: read once, since pattern_of does
// not change during a fit.
template <class Lanes>
void Fit<Lanes>::prepare_codes() {
    for (int32_t l = 0; l < n_level_; ++l) diag_code_[l] = diagonal_code(l, n_level_, n_var_);
    any_pattern_ = false;
    for (int64_t c = 0; c < n_config_; ++c) {
        const int32_t p = a_.pattern_of[c];
        const bool has_pattern = 1 <= p && p <= n_pattern_;
        code_mask_[c] = has_pattern ? ~uint64_t{0} : 0;
        pattern_slot_[c] = has_pattern ? p - 1 : n_pattern_;  // the last slot collects the rest
        any_pattern_ = any_pattern_ || has_pattern;
    }
    // The codes grouped by pattern: counted, then placed, each group's end
    // moving back to its start as its codes go in from the last.
    std::fill(pattern_group_end_, pattern_group_end_ + n_pattern_, int64_t{0});
    for (int64_t c = 0; c < n_config_; ++c)
        if (pattern_slot_[c] < n_pattern_) ++pattern_group_end_[pattern_slot_[c]];
    for (int32_t p = 1; p < n_pattern_; ++p) pattern_group_end_[p] += pattern_group_end_[p - 1];
    const int64_t grouped = n_pattern_ > 0 ? pattern_group_end_[n_pattern_ - 1] : 0;
    for (int64_t c = n_config_ - 1; c >= 0; --c)
        if (pattern_slot_[c] < n_pattern_) pattern_codes_[--pattern_group_end_[pattern_slot_[c]]] = static_cast<int32_t>(c);
    for (int32_t p = 0; p + 1 < n_pattern_; ++p) pattern_group_end_[p] = pattern_group_end_[p + 1];
    if (n_pattern_ > 0) pattern_group_end_[n_pattern_ - 1] = grouped;
}

// The pattern weight of each code, 1.0 where it has none (1.0 * v is v, NaN
// included).
template <class Lanes>
void Fit<Lanes>::refresh_code_weights() {
    for (int64_t c = 0; c < n_config_; ++c) code_weight_[c] = code_mask_[c] ? a_.alpha[a_.pattern_of[c] - 1] : 1.0;
    std::fill(code_pi_, code_pi_ + n_config_, 1.0);
    for (int32_t l = 0; l < n_level_; ++l) code_pi_[diag_code_[l]] = a_.pi[l];
}

template <class Lanes>
void Fit<Lanes>::reset_sums() {
    total_ = 0;
    std::fill(diag_acc_, diag_acc_ + n_level_, 0.0);
    std::fill(pattern_acc_, pattern_acc_ + n_pattern_ + 1, 0.0);
    std::fill(num_sum_, num_sum_ + nvl_, 0.0);
    std::fill(den_sum_, den_sum_ + nvl_, 0.0);
}

// The block's rows of z, lane by lane, into zb_.
template <class Lanes>
void Fit<Lanes>::gather_block(int64_t b) {
    load_block_data(b);
    if (block_lanes_ == kLanes && lane_transpose::load_short_rows(row(block_obs_[0]), zb_, n_config_)) return;
    const double* rows[kLanes];
    for (int32_t lane = 0; lane < kLanes; ++lane) rows[lane] = row(block_obs_[lane]);
    lane_transpose::load_rows(rows, zb_, n_config_);
}

// Density ratio, then the pattern weight, then the diagonal weight, each its
// own multiplication (with per-code factors, 1.0 where a code has no such
// weight), into zb_ and the block's rows of z. With `sums`, the first lane's terms of E and of the
// pattern masses are added as they come: their chains of adds then run under
// the divisions.
template <class Lanes>
void Fit<Lanes>::weight_block(bool sums) {
    const Lanes density = block_density_;
    auto weighted = [&](int64_t c) { return code_pi_[c] * (code_weight_[c] * (phi_[c] / density)); };
    if (!sums) {
        // The diagonal weights apart: sixteen lanes of three temporaries
        // would not stay in registers.
        for (int64_t c = 0; c < n_config_; ++c) zb_[c] = code_weight_[c] * (phi_[c] / density);
        for (int32_t l = 0; l < n_level_; ++l) zb_[diag_code_[l]] = a_.pi[l] * zb_[diag_code_[l]];
    } else {
        double total = total_;
        if (any_pattern_) {
            for (int64_t c = 0; c < n_config_; ++c) {
                const Lanes v = weighted(c);
                zb_[c] = v;
                total = ordered::add(total, v[0]);
                double& slot = pattern_acc_[pattern_slot_[c]];
                slot = ordered::add(slot, v[0]);
            }
        } else {
            for (int64_t c = 0; c < n_config_; ++c) {
                const Lanes v = weighted(c);
                zb_[c] = v;
                total = ordered::add(total, v[0]);
            }
        }
        total_ = total;
    }
    if (block_lanes_ == kLanes && lane_transpose::store_short_rows(zb_, row(block_obs_[0]), n_config_)) return;
    double* rows[kLanes];
    for (int32_t lane = 0; lane < kLanes; ++lane) rows[lane] = row(block_obs_[lane]);
    lane_transpose::store_rows(zb_, rows, block_lanes_, n_config_);
}

// Everything the updates need from the block's rows of z (in zb_), added to
// the running sums in observation order; E and the pattern masses from lane
// `from_lane` on (weight_block has added those of the lanes before).
template <class Lanes>
void Fit<Lanes>::accumulate_block(int32_t from_lane) {
    accumulate_z_sums(from_lane);
    accumulate_moments(true);
}

// E and the pattern masses of the block's rows of z.
template <class Lanes>
void Fit<Lanes>::accumulate_z_sums(int32_t from_lane) {
    const int32_t lanes = block_lanes_;
    // E and the pattern masses by replay where it holds for the whole block:
    // their chains of adds are what a row's sums wait for.
    const bool whole = from_lane == 0 && lanes == kLanes;
    if (whole && fold_rows_by_replay(total_, zb_, n_config_)) {
        if (any_pattern_ &&
            !fold_groups_by_replay(pattern_acc_, n_pattern_, pattern_codes_, pattern_group_end_, zb_, pattern_steps_))
            for (int32_t lane = 0; lane < lanes; ++lane)
                for (int64_t c = 0; c < n_config_; ++c) {
                    double& slot = pattern_acc_[pattern_slot_[c]];
                    slot = ordered::add(slot, zb_[c][lane]);
                }
    } else {
        double total = total_;
        // E's chain of adds and the pattern sums in one loop, so that they
        // overlap; a row without patterns has only the chain.
        for (int32_t lane = from_lane; lane < lanes; ++lane) {
            if (any_pattern_) {
                for (int64_t c = 0; c < n_config_; ++c) {
                    const double v = zb_[c][lane];
                    total = ordered::add(total, v);
                    double& slot = pattern_acc_[pattern_slot_[c]];
                    slot = ordered::add(slot, v);
                }
            } else {
                for (int64_t c = 0; c < n_config_; ++c) total = ordered::add(total, zb_[c][lane]);
            }
        }
        total_ = total;
    }
}

template <class Lanes>
void Fit<Lanes>::codes_of_patterns(const int32_t* patterns, int32_t n, std::vector<int32_t>& codes,
                                   std::vector<int64_t>& group_end) const {
    codes.clear();
    group_end.clear();
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = patterns[i];
        codes.insert(codes.end(), pattern_codes_ + (p == 0 ? 0 : pattern_group_end_[p - 1]),
                     pattern_codes_ + pattern_group_end_[p]);
        group_end.push_back(static_cast<int64_t>(codes.size()));
    }
}

// By replay where the block is whole and every sum holds, as the sequential
// pass folds them; lane by lane otherwise.
template <class Lanes>
void Fit<Lanes>::fold_code_groups(int32_t n, const int32_t* codes, const int64_t* group_end, double* sums) {
    if (n == 0 || (block_lanes_ == kLanes && fold_groups_by_replay(sums, n, codes, group_end, zb_, pattern_steps_)))
        return;
    for (int32_t lane = 0; lane < block_lanes_; ++lane)
        for (int32_t i = 0, k = 0; i < n; ++i)
            for (double& s = sums[i]; k < group_end[i]; ++k) s = ordered::add(s, zb_[codes[k]][lane]);
}

template <class Lanes>
void Fit<Lanes>::fold_code_groups_of_rows(int64_t first, int64_t end, int32_t n, const int32_t* codes,
                                          const int64_t* group_end, double* sums) const {
    for (int32_t i = 0; i < n; ++i) {
        const int64_t k = i == 0 ? 0 : group_end[i - 1];
        double s = sums[i];
        for (int64_t obs = first; obs < end; ++obs) {
            const double* z = a_.z + obs * n_config_;
            for (int64_t j = k; j < group_end[i]; ++j) s = ordered::add(s, z[codes[j]]);
        }
        sums[i] = s;
    }
}

// The mean moments of the block's rows of z (row_num_, row_den_); with
// `sums`, they and the diagonal masses added to their running sums.
template <class Lanes>
void Fit<Lanes>::accumulate_moments(bool sums) {
    by_levels([&](auto levels) { moments_.template means<levels()>(zb_, xb_, row_num_, row_den_); });
    if (keeps_moment_terms_) {
        keep_terms(row_num_, obs_num_);
        keep_terms(row_den_, obs_den_);
    }
    if (!sums) return;
    // The diagonal masses, then the numerators and the denominators, as one
    // list of sums.
    const int64_t n_level = n_level_;
    add_lanes(n_level + 2 * nvl_, [&](int64_t k) -> std::pair<const Lanes*, double*> {
        if (k < n_level) return {&zb_[diag_code_[k]], &diag_acc_[k]};
        k -= n_level;
        return k < nvl_ ? std::pair{&row_num_[k], &num_sum_[k]} : std::pair{&row_den_[k - nvl_], &den_sum_[k - nvl_]};
    });
}

// The block's terms into the per-observation columns of the detailed trace:
// a block's observations are consecutive.
template <class Lanes>
void Fit<Lanes>::keep_terms(const Lanes* terms, double* columns) const {
    for (int64_t k = 0; k < nvl_; ++k) {
        double* column = columns + at(block_obs_[0], k);
        for (int32_t lane = 0; lane < block_lanes_; ++lane) column[lane] = terms[k][lane];
    }
}

// *sum += (*terms)[lane] for every lane of the block in observation order,
// for every (terms, sum) = at(k), k < n: several sums at a time in
// registers, so that their chains of adds overlap (a replay of so short a
// chain was measured slower).
template <class Lanes>
template <class At>
void Fit<Lanes>::add_lanes(int64_t n, At&& at) const {
    int64_t k = 0;
    // The sums k .. k + size() - 1.
    auto group = [&](auto size) {
        constexpr int64_t g = size();
        const Lanes* terms[g];
        double* sums[g];
        double acc[g];
        for (int64_t j = 0; j < g; ++j) {
            std::tie(terms[j], sums[j]) = at(k + j);
            acc[j] = *sums[j];
        }
        for (int32_t lane = 0; lane < block_lanes_; ++lane)
            for (int64_t j = 0; j < g; ++j) acc[j] = ordered::add(acc[j], (*terms[j])[lane]);
        for (int64_t j = 0; j < g; ++j) *sums[j] = acc[j];
        k += g;
    };
    // Groups of up to eight, as even as they can be: a group of one would be
    // a chain alone.
    while (k < n) {
        const int64_t groups = (n - k + 7) / 8;
        switch ((n - k + groups - 1) / groups) {
            case 1: group(std::integral_constant<int64_t, 1>()); break;
            case 2: group(std::integral_constant<int64_t, 2>()); break;
            case 3: group(std::integral_constant<int64_t, 3>()); break;
            case 4: group(std::integral_constant<int64_t, 4>()); break;
            case 5: group(std::integral_constant<int64_t, 5>()); break;
            case 6: group(std::integral_constant<int64_t, 6>()); break;
            case 7: group(std::integral_constant<int64_t, 7>()); break;
            default: group(std::integral_constant<int64_t, 8>()); break;
        }
    }
}

}  // namespace zaltruvmix::em
