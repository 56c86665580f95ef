/*
 * Evaluates a parameter set on observations, giving weighted responsibilities, log densities and
 * the most probable configuration. The exact route calls the library's per-observation kernels and
 * works with plain densities, which can underflow. score() therefore starts from the exact results
 * when asked for them and hands only the rows whose density is too small to the log-domain scorer;
 * other numerics use the scorer throughout. Configuration codes index both the rows of z and
 * pattern_of, so both routes share one layout.
 */
#include "host/evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/ordered_arithmetic.hpp"
#include "stable_fit/log_scorer.hpp"
#include "zaltruvmix.h"

namespace zaltruvmix::host {

using model::ModelSize;
using model::Parameters;
using model::Tables;


// The kernel fills z one observation at a time, then the mixture weights are multiplied in: alpha
// for pattern configurations in the first inner loop, pi for diagonal ones in the second.
void responsibilities(const Data& d, const Tables& t, const Parameters& p, double* z) {
    const ModelSize& s = t.size;
    const int32_t pos = 1;
    std::vector<int32_t> config(static_cast<size_t>(s.n_var));
    for (int32_t obs = 1; obs <= d.n_obs; ++obs) {
        // The kernel gets a zeroed config and position 1 on each call, so nothing from the
        // previous observation carries over.
        std::fill(config.begin(), config.end(), 0);
        nest_ez_k(&d.n_obs, &s.n_level, &s.n_var, &obs, &pos, &s.n_pattern, config.data(), t.pattern_of.data(), z,
                  p.pi.data(), p.alpha.data(), d.x, p.mu.data(), p.sigma2.data());
        // Observations count from 1 for the kernels, so the offset subtracts 1; the cast keeps the
        // product in 64 bits when z is large.
        double* row = z + static_cast<int64_t>(obs - 1) * s.n_config;
        for (int32_t c = 0; c < s.n_config; ++c) {
            const int32_t pattern = t.pattern_of[static_cast<size_t>(c)];
            // A value outside 1 .. n_pattern marks a diagonal configuration; it has no alpha to
            // index and gets its pi below.
            if (pattern >= 1 && pattern <= s.n_pattern)
                row[c] = ordered::mul(p.alpha[static_cast<size_t>(pattern - 1)], row[c]);
        }
        for (int32_t l = 0; l < s.n_level; ++l) {
            double& entry = row[t.diagonal_code[static_cast<size_t>(l)]];
            entry = ordered::mul(p.pi[static_cast<size_t>(l)], entry);
        }
    }
}

void log_densities(const Data& d, const Tables& t, const Parameters& p, double* log_density) {
    const ModelSize& s = t.size;
    const int32_t pos = 1;
    std::vector<int32_t> config(static_cast<size_t>(s.n_var));
    for (int32_t obs = 1; obs <= d.n_obs; ++obs) {
        std::fill(config.begin(), config.end(), 0);
        const double diagonal = fruvpart1_k(&d.n_obs, &s.n_level, &s.n_var, &obs, p.pi.data(), d.x, p.mu.data(),
                                            p.sigma2.data());
        const double patterns =
            nest_of_fruvpart2_k(&d.n_obs, &s.n_level, &s.n_var, &obs, &pos, &s.n_pattern, config.data(),
                                t.pattern_of.data(), p.alpha.data(), d.x, p.mu.data(), p.sigma2.data());
        // The sum is formed before the logarithm, so when both parts underflow to 0 the result is
        // -inf; score() replaces such values.
        log_density[obs - 1] = std::log(ordered::add(diagonal, patterns));
    }
}

stable::LogScorer log_scorer(const Tables& t, const Parameters& p) {
    const ModelSize& s = t.size;
    stable::LogScorer scorer(s.n_level, s.n_var);
    std::vector<double> weights(static_cast<size_t>(s.n_config));
    for (int32_t c = 0; c < s.n_config; ++c) weights[static_cast<size_t>(c)] = configuration_weight(t, p, c);
    scorer.set(weights.data(), p.mu.data(), p.sigma2.data());
    return scorer;
}

void score(const Data& d, const Tables& t, const Parameters& p, int32_t numerics, double* log_density, double* z) {
    const ModelSize& s = t.size;
    // Stays empty unless exact numerics are asked for, and the loop below uses that emptiness to
    // send all rows to the scorer.
    std::vector<double> exact;  // the drivers' log densities, which decide where they underflow
    if (numerics == ZALTRUVMIX_EXACT) {
        exact.resize(static_cast<size_t>(d.n_obs));
        log_densities(d, t, p, exact.data());
        if (z) responsibilities(d, t, p, z);
    }
    // About -708.4. Below it a density is subnormal or 0 and has lost digits, so a log density of
    // -50 is kept while -750 or -inf is computed again.
    const double smallest = std::log(std::numeric_limits<double>::min());
    stable::LogScorer scorer = log_scorer(t, p);
    std::vector<double> row(static_cast<size_t>(s.n_config));
    for (int64_t i = 0; i < d.n_obs; ++i) {
        // A NaN fails this comparison too and goes to the scorer. Skipping a row leaves the z that
        // responsibilities() wrote; a rescored row is overwritten, so its z and log density come
        // from the same method.
        if (!exact.empty() && exact[static_cast<size_t>(i)] >= smallest) {
            if (log_density) log_density[i] = exact[static_cast<size_t>(i)];
            continue;
        }
        // The scorer needs somewhere to write responsibilities even when the caller wants none,
        // hence the scratch row.
        double* out = z ? z + i * s.n_config : row.data();
        const double l = scorer.score(d.x + i * s.n_var, out);
        if (log_density) log_density[i] = l;
    }
}

double configuration_weight(const Tables& t, const Parameters& p, int32_t code) {
    const int32_t pattern = t.pattern_of[static_cast<size_t>(code)];
    if (pattern >= 1 && pattern <= t.size.n_pattern) return p.alpha[static_cast<size_t>(pattern - 1)];
    // Diagonal codes store the complement of their level: -1 gives pi[0] and -2 gives pi[1].
    return p.pi[static_cast<size_t>(~pattern)];
}

// Needs at least one configuration, since row[0] is read first. NaN entries are passed over and
// the lowest code wins a tie: {NaN, 0.2, 0.7, 0.7} gives code 2. A row of NaNs alone returns code
// 0 with found false.
Classification classify(const double* row, int32_t n_config) {
    Classification best{0, row[0], !std::isnan(row[0])};
    for (int32_t c = 1; c < n_config; ++c) {
        if (std::isnan(row[c])) continue;
        // The found test is needed because a comparison with a NaN in row[0] is false and would
        // block later numbers.
        if (!best.found || row[c] > best.probability) best = {c, row[c], true};
    }
    return best;
}

}  // namespace zaltruvmix::host
