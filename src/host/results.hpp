// A LevelFit handed over in the caller's zaltruvmix_fit_result.
#pragma once
#include "host/fitting.hpp"
#include "zaltruvmix_host.h"

namespace zaltruvmix::host {

// The result's arrays are there for a fit of this size (z, starts optional).
void check_result_room(const zaltruvmix_fit_result* result, const model::ModelSize& size, const char* argument);

// Copies everything but z, which the fit wrote in place or returned.
void store(const LevelFit& fit, zaltruvmix_fit_result& result);

}  // namespace zaltruvmix::host
