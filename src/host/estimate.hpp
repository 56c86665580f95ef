// What a fit will cost, known before anything is allocated.
#pragma once
#include <cstdint>
#include <vector>

#include "model/model.hpp"
#include "zaltruvmix_host.h"

namespace zaltruvmix::host {

// Inputs already checked.
zaltruvmix_estimate estimate(int32_t n_obs, const std::vector<model::ModelSize>& sizes,
                             const zaltruvmix_fit_settings& s, bool keep_z);

// Bytes of working storage a driver acquires for this fit, measured by the
// driver itself: it is handed an allocator that notes the size and refuses.
// `tracing`: trace lines will be formatted (the detailed trace keeps more).
uint64_t working_storage_bytes(int32_t driver, int32_t n_obs, const model::ModelSize& size, bool constrained,
                               bool tracing);

}  // namespace zaltruvmix::host
