// What fitted (or starting) parameters say about observations: weighted
// responsibilities, log densities, configuration weights, classification.
#pragma once
#include <cstdint>

#include "model/model.hpp"
#include "host/validation.hpp"
#include "stable_fit/log_scorer.hpp"

namespace zaltruvmix::host {

// z: n_obs * n_config. The M-first driver's starting point, and the
// responsibilities of new data.
void responsibilities(const Data& d, const model::Tables& t, const model::Parameters& p, double* z);

// log(diagonal part + pattern part) per observation, as the drivers evaluate it.
void log_densities(const Data& d, const model::Tables& t, const model::Parameters& p, double* log_density);

// The log-domain scorer of a parameter set.
stable::LogScorer log_scorer(const model::Tables& t, const model::Parameters& p);

// Log densities and weighted responsibilities as zaltruvmix_score gives
// them for `numerics`; either output may be null.
void score(const Data& d, const model::Tables& t, const model::Parameters& p, int32_t numerics, double* log_density,
           double* z);

double configuration_weight(const model::Tables& t, const model::Parameters& p, int32_t code);

struct Classification {
    int32_t code = 0;
    double probability = 0.0;
    bool found = false;  // the row holds a number
};
Classification classify(const double* row, int32_t n_config);

}  // namespace zaltruvmix::host
