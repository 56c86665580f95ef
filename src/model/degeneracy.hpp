// When a fit has degenerated: one test for every way of running it, so that
// the host's fits and the chain over chunks stop at the same iteration.
#pragma once
#include <cstdint>
#include <optional>

namespace zaltruvmix::model {

// Where a fit went wrong. iteration -1: already at the start.
struct Degeneracy {
    int32_t iteration = -1;
    int32_t variable = 0;  // from 1; 0: the log-likelihood alone
    int32_t level = -1;
    // The cause under the last finite parameters: the first row (from 1)
    // whose density is 0 at every configuration, else for a variance that
    // reached 0 the observations whose likeliest configuration puts that
    // variable at that level; 0 when unknown.
    int64_t row = 0;
    int64_t collapsed = 0;
};

// Where a fit stands degenerate after `iteration`: at the first variance
// (of n_param) that is not a positive finite number, else at a log-likelihood
// that is not finite; nothing when neither.
std::optional<Degeneracy> degeneracy_of(int32_t n_level, int64_t n_param, const double* sigma2, double loglik,
                                        int32_t iteration);

}  // namespace zaltruvmix::model
