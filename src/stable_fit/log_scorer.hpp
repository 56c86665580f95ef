// One parameter set's evaluation of rows in the log domain: each
// configuration's log weight plus its variables' log normal densities,
// scaled by the row's largest term before exponentiating, so that a finite
// row far from every level still gets a finite log density and
// responsibilities that sum to 1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zaltruvmix::stable {

class LogScorer {
public:
    LogScorer(int32_t n_level, int32_t n_var);

    int32_t n_config() const { return n_config_; }
    // Level of variable j (from 0) in configuration `code`.
    int32_t level(int32_t code, int32_t j) const { return levels_[static_cast<size_t>(code) * n_var_ + j]; }

    // weights[n_config] per code; mu, sigma2 [n_var * n_level].
    void set(const double* weights, const double* mu, const double* sigma2);

    // Row x[n_var]: z[n_config] and the returned log density. A row whose
    // every term is -inf (all weights 0) gets -inf and NaN responsibilities.
    double score(const double* x, double* z);

private:
    int32_t n_level_, n_var_, n_config_;
    std::vector<int32_t> levels_;       // n_config * n_var
    std::vector<double> log_weight_;    // n_config
    std::vector<double> mu_, sigma2_;   // n_var * n_level
    std::vector<double> log_norm_;      // 0.5 * log(sigma2 * 6.2831853)
    std::vector<double> log_factor_;    // the row's log normal density per component
};

}  // namespace zaltruvmix::stable
