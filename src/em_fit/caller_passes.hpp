// A pass over every observation on the calling thread, as the iteration asks
// for it: the runner of the sequential fit and of a chunk's rows.
#pragma once
#include <algorithm>

#include "em_fit/block_fold.hpp"
#include "em_fit/e_step.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/variance_pass.hpp"

namespace zaltruvmix::em {

template <class Lanes>
void Fit<Lanes>::run() {
    Iteration iteration(order_, a_, sums(), sink_, start_, this);
    iteration.run([&](Pass pass) { run_pass(pass); });
}

template <class Lanes>
void Fit<Lanes>::run_pass(Pass pass) {
    switch (pass) {
        case Pass::densities:
        case Pass::z_and_sums: {
            const bool respond = pass == Pass::z_and_sums;
            take_parameters();
            if (respond) reset_sums();
            densities_of_blocks(respond);
            return;
        }
        case Pass::sums_of_z:
            reset_sums();
            for (int64_t b = 0; b < n_blocks_; ++b) {
                gather_block(b);
                accumulate_block(0);
            }
            return;
        case Pass::variance_sums:
            std::fill(sig_sum_, sig_sum_ + nvl_, 0.0);
            variance_sums_of_blocks(0, n_blocks_, true);
            return;
        case Pass::restore_z:
            take_parameters();
            for (int64_t b = 0; b < n_blocks_; ++b) {
                evaluate_block(b);
                weight_block(false);
            }
            return;
        case Pass::none: return;
    }
}

}  // namespace zaltruvmix::em
