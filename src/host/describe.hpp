// The sentences of a fit's status: what degenerated where, and what may help.
#pragma once
#include <string>

#include "zaltruvmix_host.h"

namespace zaltruvmix::host {

// Empty for a fit that converged. x, when given (n_var values per row),
// puts the values of a degenerate row into the sentence.
std::string describe(const zaltruvmix_fit_result& result, const double* x = nullptr, int32_t n_var = 0);

}  // namespace zaltruvmix::host
