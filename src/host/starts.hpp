// Starting values: the default start and the random starts of a seed.
#pragma once
#include <cstdint>
#include <cstring>

#include "host/model.hpp"
#include "host/validation.hpp"

namespace zaltruvmix::host {

class SplitMix64 {
public:
    static constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        state_ += kGamma;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // The state only ever grows by kGamma, so skipping draws is one product.
    void skip(uint64_t draws) { state_ += draws * kGamma; }

private:
    uint64_t state_;
};

// The order the default start sorts a column in, as unsigned keys: ascending,
// -0.0 before +0.0. The two zeros compare equal, so a plain sort would leave
// which one lands at a quantile to its algorithm; with a total order a client
// holding the column in pieces selects the same element (chunked/).
inline uint64_t order_key(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b >> 63 ? ~b : b | (uint64_t{1} << 63);
}

inline double of_order_key(uint64_t key) {
    const uint64_t b = key >> 63 ? key & ~(uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The rank in its sorted column of level l's starting mean.
inline int64_t quantile_rank(int64_t level, int64_t n_obs, int64_t n_level) {
    // (2^32 - 1) * (2^31 - 1) < 2^63: the product cannot overflow.
    return (2 * level + 1) * n_obs / (2 * n_level);
}

// sigma2 of the default start from a variable's pooled variance.
inline double start_variance(double pooled, int64_t n_level) {
    const double s = pooled / static_cast<double>(n_level * n_level);
    return s > 0.0 ? s : 1.0;  // not > 0: a constant column
}

// pi and alpha of the default start: equal configuration weights.
inline double start_weight(int64_t n_config) { return 1.0 / static_cast<double>(n_config); }

// v_j of the default start: column j's squared deviations from its mean,
// summed in row order, over n_obs.
double pooled_variance(const Data& d, int32_t j);

// Pooled variances per variable and equal weights; means left at 0.
Parameters default_weights_and_variances(const Data& d, const ModelSize& size);

// Means at the quantiles of each column.
Parameters default_start(const Data& d, const ModelSize& size);

// Means drawn from the data with `rng`, sorted per variable; the rest copied
// from `defaults`.
Parameters random_start(const Data& d, const ModelSize& size, const Parameters& defaults, SplitMix64& rng);

}  // namespace zaltruvmix::host
