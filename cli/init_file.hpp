// Explicit starting values from JSON: an object with "pi" (one weight per
// level), "alpha" (one per pattern), "mu" and "sigma2" (one array per
// variable of one value per level). A fit's "parameters" in the --json output
// has this form, and the whole output is read as its fit of the level count
// wanted.
#pragma once
#include <string>
#include <string_view>

#include "model.hpp"

namespace zaltruvmix::cli {

// Throws std::runtime_error saying what does not fit the model (the caller
// adds the file name).
Parameters parse_init(std::string_view json_text, const Tables& tables);

}  // namespace zaltruvmix::cli
