// Sizes of a model and its linking tables, built by the calling sequence of
// zaltruvmix.h, and the parameter sets of a model.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zaltruvmix::model {

inline constexpr int32_t kMaxVariables = 12;

struct ModelSize {
    int32_t n_level = 0, n_var = 0, n_config = 0, n_pattern = 0;
    int64_t n_param() const { return static_cast<int64_t>(n_var) * n_level; }
};

// Throws INVALID_INPUT naming `argument` (the level count's) when n_level < 1
// or n_level^n_var exceeds 2^31 - 1; n_var must already lie in 1..12.
ModelSize model_size(int32_t n_level, int32_t n_var, const std::string& argument);

struct Tables {
    ModelSize size;
    std::vector<int32_t> pattern_table;  // n_pattern * n_level level counts
    std::vector<int32_t> pattern_of;     // per code: pattern number or diagonal mark
    std::vector<int32_t> multiplicity;   // per pattern, at least one entry
    std::vector<int32_t> diagonal_code;  // per level
};

Tables link(const ModelSize& size);

struct Parameters {
    std::vector<double> pi, alpha, mu, sigma2;  // mu, sigma2: n_var * n_level

    // alpha keeps at least one entry, so that no driver is handed a null array.
    explicit Parameters(const ModelSize& s)
        : pi(static_cast<size_t>(s.n_level)),
          alpha(static_cast<size_t>(s.n_pattern > 0 ? s.n_pattern : 1)),
          mu(static_cast<size_t>(s.n_param())),
          sigma2(static_cast<size_t>(s.n_param())) {}
};

}  // namespace zaltruvmix::model
