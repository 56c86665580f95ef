// A weighted block's terms into the in-pass summaries of the sums over
// observations (chunk_folds.hpp), as the member of a thread team and a
// chunk's engine take them while the block is in the lane buffers.
#pragma once
#include <cstdint>

#include "em_fit/chunk_folds.hpp"
#include "em_fit/fit_state.hpp"

namespace zaltruvmix::em {

// The block's rows of z (zb_) into the folds of E (fold `total`) and,
// numbered on from `first_pattern`, of the pattern masses.
template <class Lanes>
[[gnu::always_inline]] inline void summarise_z_terms(const Fit<Lanes>& f, ChunkFolds<Lanes>& folds, int32_t total,
                                                     int32_t first_pattern) {
    folds.template add_rows<true>(total, f.zb_, f.n_config_);
    // Each pattern's codes in turn, its steps held in registers meanwhile.
    for (int32_t p = 0; f.any_pattern_ && p < f.n_pattern_; ++p) {
        const int64_t first = p == 0 ? 0 : f.pattern_group_end_[p - 1];
        folds.template add_codes<true>(first_pattern + p, f.zb_, f.pattern_codes_ + first, f.pattern_group_end_[p] - first);
    }
}

// The block's rows of z (zb_) and mean moments (row_num_, row_den_) into the
// folds of E (fold `total`) and, numbered on from `first_pattern` in this
// order, of the pattern masses, the diagonal masses, the mean numerators and
// the denominators.
template <class Lanes>
[[gnu::always_inline]] inline void summarise_block_terms(const Fit<Lanes>& f, ChunkFolds<Lanes>& folds, int32_t total,
                                                         int32_t first_pattern) {
    summarise_z_terms(f, folds, total, first_pattern);
    const int32_t diagonal = first_pattern + f.n_pattern_, numerator = diagonal + f.n_level_;
    const int32_t denominator = numerator + static_cast<int32_t>(f.nvl_);
    for (int32_t l = 0; l < f.n_level_; ++l) folds.template add<true>(diagonal + l, f.zb_[f.diag_code_[l]]);
    for (int32_t k = 0; k < static_cast<int32_t>(f.nvl_); ++k) {
        folds.template add<false>(numerator + k, f.row_num_[k]);
        folds.template add<true>(denominator + k, f.row_den_[k]);
    }
}

}  // namespace zaltruvmix::em
