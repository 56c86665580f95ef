// The EM map of the stable mode: the drivers' model and updates, with the
// responsibilities from the log domain (LogScorer). evaluate() scores every
// row under a parameter set and gathers the sums of the next update in the
// same pass; update() turns them into the next parameter set. Every sum runs
// over the observations in order, so a fit is the same on every machine.
#pragma once
#include <cstdint>
#include <vector>

#include "model/model.hpp"
#include "stable_fit/log_scorer.hpp"

namespace zaltruvmix::stable {

struct Problem {
    const double* x;  // n_obs * n_var
    int32_t n_obs;
    const model::Tables* tables;
    const int32_t* mean_sign;  // null: unconstrained
    std::vector<double> floor;  // added to each variance of variable j
};

class EmMap {
public:
    explicit EmMap(const Problem& problem);

    // Scores every row under p into z (n_obs * n_config) and returns the
    // log-likelihood, the rows' log densities summed in order.
    double evaluate(const model::Parameters& p, double* z);

    // The EM update from the last evaluate() into `next`. total: E, the sum of
    // every responsibility; weight_sum: sum of pi + sum of multiplicity * alpha.
    void update(model::Parameters& next, double& total, double& weight_sum);

private:
    const Problem& problem_;
    LogScorer scorer_;
    std::vector<double> weights_;    // per code
    std::vector<double> marginal_;   // n_obs * n_param: each row's mass per component
    std::vector<double> diagonal_, pattern_, mass_, moment_;
    double total_ = 0.0;
};

// Bytes of an EmMap's storage and of the parameter sets of a stable fit, for
// the host's estimate; saturated at 2^64 - 1.
uint64_t working_bytes(int64_t n_obs, const model::ModelSize& size);

// Whether p lies in the parameter space: weights finite and >= 0, means
// finite and on their constrained side, variances finite and > 0.
bool feasible(const model::Parameters& p, const model::ModelSize& size, const int32_t* mean_sign);

}  // namespace zaltruvmix::stable
