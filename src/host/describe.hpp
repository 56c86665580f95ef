// The sentences of a fit's status: what degenerated where, and what may help.
#pragma once
#include <string>

#include "zaltruvmix_host.h"

namespace zaltruvmix::host {

// Empty for a fit that converged or reached its iteration cap.
std::string describe(const zaltruvmix_fit_result& result);

}  // namespace zaltruvmix::host
