/*
 * Builds the parameter sets a fit starts from. The default start fills variances and equal weights
 * through default_weights_and_variances, then reads each variable's means off its sorted column; a
 * random start copies an already built default set and replaces only the means with observed
 * values. Either way a variable's means ascend with the level.
 */
#include "host/starts.hpp"

#include <algorithm>

#include "model/start_conventions.hpp"

namespace zaltruvmix::host {

using model::ModelSize;
using model::Parameters;

namespace {

double value(const Data& d, int64_t obs, int32_t j) { return d.x[obs * d.n_var + j]; }

}  // namespace

double pooled_variance(const Data& d, int32_t j) {
    double sum = 0.0;
    for (int64_t i = 0; i < d.n_obs; ++i) sum = sum + value(d, i, j);
    // Needs n_obs of at least 1; with no rows this would be 0/0.
    const double m = sum / d.n_obs;
    double ss = 0.0;
    for (int64_t i = 0; i < d.n_obs; ++i) {
        const double dev = value(d, i, j) - m;
        ss = ss + dev * dev;
    }
    return ss / d.n_obs;
}

Parameters default_weights_and_variances(const Data& d, const ModelSize& size) {
    Parameters p(size);
    const int32_t L = size.n_level;
    for (int32_t j = 0; j < d.n_var; ++j) {
        std::fill_n(p.sigma2.begin() + static_cast<int64_t>(j) * L, L, model::start_variance(pooled_variance(d, j), L));
    }
    const double w = model::start_weight(size.n_config);
    std::fill(p.pi.begin(), p.pi.end(), w);
    std::fill(p.alpha.begin(), p.alpha.end(), w);
    return p;
}

Parameters default_start(const Data& d, const ModelSize& size) {
    Parameters p = default_weights_and_variances(d, size);
    const int64_t L = size.n_level;
    std::vector<uint64_t> sorted(static_cast<size_t>(d.n_obs));
    for (int32_t j = 0; j < d.n_var; ++j) {
        for (int64_t i = 0; i < d.n_obs; ++i) sorted[static_cast<size_t>(i)] = model::order_key(value(d, i, j));
        std::sort(sorted.begin(), sorted.end());
        for (int64_t l = 0; l < L; ++l) {
            // With 10 rows and 3 levels the ranks are 1, 5 and 8. With fewer rows than levels
            // ranks repeat, so some levels share a mean.
            const auto rank = static_cast<size_t>(model::quantile_rank(l, d.n_obs, L));
            p.mu[static_cast<size_t>(j * L + l)] = model::of_order_key(sorted[rank]);
        }
    }
    return p;
}

Parameters random_start(const Data& d, const ModelSize& size, const Parameters& defaults, SplitMix64& rng) {
    Parameters p = defaults;
    const int64_t L = size.n_level;
    for (int32_t j = 0; j < d.n_var; ++j) {
        const auto first = p.mu.begin() + j * L;
        for (int64_t l = 0; l < L; ++l)
            first[l] = value(d, static_cast<int64_t>(rng.next() % static_cast<uint64_t>(d.n_obs)), j);
        // Draws are with replacement, so equal means can occur. Each start consumes n_var * L
        // draws, variable by variable, the count to pass to skip().
        std::sort(first, first + L);
    }
    return p;
}

}  // namespace zaltruvmix::host
