// The conventions of the default start, written once for the host, which
// holds the whole data, and for the chain over chunks, which holds none:
// which element of a sorted column each level's mean is, and the weights
// and variances made from the pooled variances.
#pragma once
#include <cstdint>
#include <cstring>

namespace zaltruvmix::model {

// The order the default start sorts a column in, as unsigned keys: ascending,
// -0.0 before +0.0. The two zeros compare equal, so a plain sort would leave
// which one lands at a quantile to its algorithm; with a total order a client
// holding the column in pieces selects the same element.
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

}  // namespace zaltruvmix::model
