// The host side of a fit, as docs/host-conventions.md fixes it for every host:
// linking tables, starting values, parameter count, BIC and classification.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace zaltruvmix::cli {

inline constexpr int32_t kMaxVariables = 12;

// Observations by variables, row-major, as the library takes them.
struct Data {
    int32_t n_obs = 0;
    int32_t n_var = 0;
    std::vector<double> x;
};

// n_level^n_var, or nothing when it exceeds 2^31 - 1.
std::optional<int32_t> config_count(int32_t n_level, int32_t n_var);

struct Tables {
    int32_t n_level = 0, n_var = 0, n_config = 0, n_pattern = 0;
    std::vector<int32_t> pattern_table;  // n_pattern * n_level level counts
    std::vector<int32_t> pattern_of;     // per code: pattern number or diagonal mark
    std::vector<int32_t> multiplicity;   // per pattern
    std::vector<int32_t> diagonal_code;  // per level
};

// Precondition: 1 <= n_var <= 12, n_level >= 1, config_count defined.
Tables link(int32_t n_level, int32_t n_var);

// Levels of the configuration with this code, first variable first.
std::vector<int32_t> levels_of(const Tables& t, int32_t code);

struct Parameters {
    std::vector<double> pi, alpha, mu, sigma2;  // mu, sigma2: n_var * n_level
};

Parameters default_start(const Data& d, const Tables& t);

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t next();

private:
    uint64_t state_;
};

// A further start: means drawn from the data, variances and weights default.
Parameters random_start(const Data& d, const Tables& t, SplitMix64& rng);

// Weighted responsibilities at a starting point, what the M-first driver
// starts from: z must hold n_obs * n_config doubles.
void starting_responsibilities(const Data& d, const Tables& t, const Parameters& p, std::vector<double>& z);

double configuration_weight(const Tables& t, const Parameters& p, int32_t code);

// mean_sign empty: unconstrained.
int64_t parameter_count(const Tables& t, const std::vector<int32_t>& mean_sign);
double bic(double loglik, int64_t parameter_count, int32_t n_obs);

struct Classification {
    int32_t code = 0;
    double probability = 0.0;
};
Classification classify(const double* row, int32_t n_config);

}  // namespace zaltruvmix::cli
