/*
 * Records a fit's first degeneracy and turns the outcome into its final status, where a recorded
 * degeneracy outranks everything else.
 */
#include "model/degeneracy.hpp"

#include <cmath>

#include "zaltruvmix_host.h"

namespace zaltruvmix::model {

void DegeneracyWatch::test(int32_t iteration, double loglik) {
    if (!stops_ || found_) return;
    Degeneracy found;
    found.iteration = iteration;
    const std::vector<double>& sigma2 = *sigma2_;
    // Variances go first, so a bad one is located even when the log-likelihood has failed too.
    // With 3 levels, k = 5 gives variable 2, level 2.
    for (size_t k = 0; k < sigma2.size(); ++k)
        if (!(std::isfinite(sigma2[k]) && sigma2[k] > 0)) {
            found.variable = static_cast<int32_t>(k / static_cast<size_t>(n_level_)) + 1;
            found.level = static_cast<int32_t>(k % static_cast<size_t>(n_level_));
            found_ = found;
            return;
        }
    if (!std::isfinite(loglik)) found_ = found;
}

int32_t DegeneracyWatch::status(double loglik, int32_t converged) {
    test(iterations_ - 1, loglik);
    return degenerate() ? ZALTRUVMIX_DEGENERATE
         : stopped_     ? ZALTRUVMIX_STOPPED
         : converged == 1 ? ZALTRUVMIX_CONVERGED
                          : ZALTRUVMIX_ITERATION_CAP;
}

}  // namespace zaltruvmix::model
