/*
 * Computes a model's sizes from its level and variable counts, then builds the lookup tables for
 * those sizes. model_size bounds the configuration count, which link relies on when it allocates
 * one entry per configuration and lets the library routines fill and index them.
 */
#include "model/model.hpp"

#include <algorithm>
#include <limits>

#include "c_boundary/failure.hpp"
#include "zaltruvmix.h"

namespace zaltruvmix::model {

using boundary::invalid;

ModelSize model_size(int32_t n_level, int32_t n_var, const std::string& argument) {
    if (n_level < 1) invalid(argument, "a level count must be at least 1 (got " + std::to_string(n_level) + ")");
    constexpr int64_t kMaxCodes = std::numeric_limits<int32_t>::max();
    int64_t n_config = 1;
    for (int32_t j = 0; j < n_var; ++j) {
        n_config *= n_level;  // at most 2^31 * 2^31 before the test: no overflow
        // Tested at each factor, because the full power could overflow: 100 levels of 12 variables
        // stop at the fifth, at 10^10.
        if (n_config > kMaxCodes)
            invalid(argument, std::to_string(n_level) + " levels of " + std::to_string(n_var) + " variables give " +
                                  std::to_string(n_level) + "^" + std::to_string(n_var) +
                                  " configurations, more than 2^31 - 1");
    }
    // Compositions of n_var into n_level counts, C(n_var + n_level - 1, n_var),
    // less the n_level diagonal ones. Each step is exact and stays below
    // n_config * (n_level + n_var) < 2^63.
    int64_t compositions = 1;
    // For 3 levels and 2 variables this goes 1, 3, 6; less the 3 diagonal ones, 3 patterns remain.
    for (int32_t k = 1; k <= n_var; ++k) compositions = compositions * (n_level - 1 + k) / k;
    return {n_level, n_var, static_cast<int32_t>(n_config), static_cast<int32_t>(compositions - n_level)};
}

Tables link(const ModelSize& s) {
    Tables t;
    t.size = s;
    // Without patterns one dummy row is kept, so the routine below still gets non-null arrays.
    const size_t room = static_cast<size_t>(s.n_pattern > 0 ? s.n_pattern : 1);
    t.pattern_table.assign(room * static_cast<size_t>(s.n_level), 0);
    t.multiplicity.assign(room, 0);
    t.pattern_of.assign(static_cast<size_t>(s.n_config), 0);
    std::vector<int32_t> config(static_cast<size_t>(s.n_var), 0);
    {
        std::vector<int32_t> diag_mark(static_cast<size_t>(s.n_config), 0);
        const int32_t n_obs = 0, pos = 1;
        int32_t n_pattern = 0;  // comes back as s.n_pattern: every composition is met
        linking_matrix(&n_obs, &s.n_level, &s.n_var, &pos, &n_pattern, t.multiplicity.data(), config.data(),
                       t.pattern_table.data(), t.pattern_of.data(), diag_mark.data());
    }
    // Drops the dummy row again, leaving the table empty when there are no patterns; multiplicity
    // keeps its one entry.
    t.pattern_table.resize(static_cast<size_t>(s.n_pattern) * static_cast<size_t>(s.n_level));
    t.diagonal_code.resize(static_cast<size_t>(s.n_level));
    for (int32_t l = 0; l < s.n_level; ++l) {
        // A diagonal configuration has every variable at the same level l; config is only scratch
        // space by now and can be overwritten.
        std::fill(config.begin(), config.end(), l);
        t.diagonal_code[static_cast<size_t>(l)] = index_of(&s.n_level, &s.n_var, config.data());
    }
    return t;
}

}  // namespace zaltruvmix::model
