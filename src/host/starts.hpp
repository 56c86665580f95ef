// Starting values: the default start and the random starts of a seed.
#pragma once
#include <cstdint>

#include "host/validation.hpp"
#include "model/model.hpp"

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

// v_j of the default start: column j's squared deviations from its mean,
// summed in row order, over n_obs.
double pooled_variance(const Data& d, int32_t j);

// Pooled variances per variable and equal weights; means left at 0.
model::Parameters default_weights_and_variances(const Data& d, const model::ModelSize& size);

// Means at the quantiles of each column.
model::Parameters default_start(const Data& d, const model::ModelSize& size);

// Means drawn from the data with `rng`, sorted per variable; the rest copied
// from `defaults`.
model::Parameters random_start(const Data& d, const model::ModelSize& size, const model::Parameters& defaults,
                               SplitMix64& rng);

}  // namespace zaltruvmix::host
