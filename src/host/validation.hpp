// The one validation of the host API's inputs. Each check throws an
// INVALID_INPUT Failure whose message names the argument (and for x the row
// and column, from 1) and says what is allowed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "zaltruvmix_host.h"

namespace zaltruvmix::host {

// Observations by variables, row-major, in the drivers' integer range.
struct Data {
    const double* x;
    int32_t n_obs;
    int32_t n_var;
};

// Sizes only: n_obs in min_obs..2^31-1, n_var in 1..12.
void check_shape(int64_t n_obs, int32_t n_var, int64_t min_obs);
// Sizes and every value finite.
Data check_data(const double* x, int64_t n_obs, int32_t n_var, int64_t min_obs);

// The settings of fitting levels[n_levels] (levels null: settings->n_level
// alone) to n_var variables; returns each level count's model size.
std::vector<model::ModelSize> check_settings(const zaltruvmix_fit_settings* settings, int32_t n_var,
                                             const int32_t* levels, int32_t n_levels);

// ZALTRUVMIX_EXACT or ZALTRUVMIX_STABLE.
void check_numerics(int32_t numerics);

// A parameter set to be read: pi, alpha finite and >= 0, mu finite, sigma2
// finite and > 0.
void check_parameters(const zaltruvmix_parameters* p, const model::ModelSize& size, const char* argument);
// A parameter set to be written: its arrays are there.
void check_parameter_room(const zaltruvmix_parameters* p, const model::ModelSize& size, const char* argument);

}  // namespace zaltruvmix::host
