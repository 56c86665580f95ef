// The shapes the fitter works with: its data, the linking tables of a level
// count and a parameter set, all as the host API (zaltruvmix_host.h) gives them.
#pragma once
#include <cstdint>
#include <vector>

namespace zaltruvmix::cli {

// Observations by variables, row-major, as the library takes them.
struct Data {
    int32_t n_obs = 0;
    int32_t n_var = 0;
    std::vector<double> x;
};

struct Tables {
    int32_t n_level = 0, n_var = 0, n_config = 0, n_pattern = 0;
    std::vector<int32_t> pattern_table;  // n_pattern * n_level level counts
    std::vector<int32_t> pattern_of;     // per code: pattern number or diagonal mark
    std::vector<int32_t> multiplicity;   // per pattern
    std::vector<int32_t> diagonal_code;  // per level
};

// Throws std::runtime_error with the host API's message for a size it refuses.
Tables link(int32_t n_level, int32_t n_var);

// Levels of the configuration with this code, first variable first.
std::vector<int32_t> levels_of(const Tables& t, int32_t code);

struct Parameters {
    std::vector<double> pi, alpha, mu, sigma2;  // mu, sigma2: n_var * n_level
};

}  // namespace zaltruvmix::cli
