// The moment passes of a fit that the updates divide (iteration.hpp): the
// variance sums, and the moments' detail lines.
#pragma once
#include <algorithm>
#include <cstring>

#include "em_fit/e_step.hpp"
#include "em_fit/fit_state.hpp"

namespace zaltruvmix::em {

// The detail lines of (variable, level) k.
template <class Lanes>
void Fit<Lanes>::moments(int64_t k, bool variances) {
    const auto v = static_cast<int32_t>(k / n_level_), l = static_cast<int32_t>(k % n_level_);
    trace::CountedLines details(sink_, v + 1, l, false, run_room_, trace::kRunBytes);
    const double* terms = (variances ? obs_sig_ : obs_num_) + at(0, k);
    const double* masses = obs_den_ + at(0, k);
    for (int32_t obs = 0; obs < n_obs_; ++obs) details.write(terms[obs], masses[obs]);
}

// Blocks first .. end - 1 in order, as for the densities; without `sums`,
// their terms (row_sig_) only.
template <class Lanes>
void Fit<Lanes>::variance_sums_of_blocks(int64_t first, int64_t end, bool sums) {
    for (int64_t b = first; b < end; ++b) {
        gather_block(b);
        by_levels([&](auto levels) { moments_.template variances<levels()>(zb_, xb_, a_.mu, row_sig_); });
        if (sums) add_lanes(nvl_, [&](int64_t k) { return std::pair<const Lanes*, double*>{&row_sig_[k], &sig_sum_[k]}; });
        if (keeps_moment_terms_) keep_terms(row_sig_, obs_sig_);
    }
}

}  // namespace zaltruvmix::em
