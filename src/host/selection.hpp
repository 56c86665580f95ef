// Fits of several level counts and the choice among them by BIC.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "host/validation.hpp"
#include "zaltruvmix_host.h"

namespace zaltruvmix::host {

struct Selection {
    int32_t status = ZALTRUVMIX_OK;
    int32_t selected = -1;
    std::string message;
};

// Inputs already checked; results[i] set up for sizes[i].
Selection select(const Data& d, const std::vector<model::ModelSize>& sizes, const zaltruvmix_fit_settings& s,
                 zaltruvmix_fit_result* results, double* selected_z);

// What zaltruvmix_fit reports about one fit: its status sentence, or a note
// on starts that degenerated and were passed over.
std::string fit_message(const Data& d, const zaltruvmix_fit_result& result, int32_t starts, int32_t degenerate_starts);

}  // namespace zaltruvmix::host
