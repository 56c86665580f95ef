// A fit in the stable mode from one start: plain EM, or EM accelerated by
// squared extrapolation (SQUAREM, Varadhan and Roland 2008) with a fallback
// to the plain update. The loop keeps the drivers' conventions: the
// starting log-likelihood, then per iteration an update and the
// log-likelihood of the new parameters, stopping when it changes by less
// than tol or after max_iter iterations.
#pragma once
#include <cstdint>

#include "em_fit/fit.hpp"
#include "model/model.hpp"
#include "stable_fit/em_map.hpp"

namespace zaltruvmix::stable {

struct Loop {
    double tol;
    int32_t max_iter;
    bool accelerate;
    // After every iteration, as the drivers' sink; nonzero stops the fit.
    int (*progress)(const em::IterationRecord& record, void* context);
    void* context;
};

struct Outcome {
    double loglik = 0.0;
    bool converged = false;  // fewer than max_iter iterations ran
};

// p: the start in, the fit out; z (n_obs * n_config): the responsibilities
// under the returned parameters.
Outcome fit(const Problem& problem, const Loop& loop, model::Parameters& p, double* z);

}  // namespace zaltruvmix::stable
