// Internal helpers of the configuration space, shared by every subsystem.
#pragma once
#include <cstdint>
#include <limits>

#include "common/checked_size.hpp"

namespace zaltruvmix {

// Deepest walk with two or more levels: 2^31 > n_level^n_var caps n_var at 30.
inline constexpr int32_t kMaxDepth = 32;

// n_level^n_var as an exact integer, or -1 when n_var < 0, n_level < 0 or the
// power exceeds 2^31 - 1 (codes are int32_t). 0^n_var is 0 for n_var >= 1.
inline int64_t config_count(int32_t n_level, int32_t n_var) {
    return checked::power(n_level, n_var, std::numeric_limits<int32_t>::max());
}

// True when every one of the first `count` levels lies in 0..n_level-1.
inline bool levels_valid(const int32_t* config, int32_t count, int32_t n_level) {
    for (int32_t j = 0; j < count; ++j)
        if (config[j] < 0 || config[j] >= n_level) return false;
    return true;
}

// Code of a configuration whose levels are known to be valid.
inline int64_t code_of(const int32_t* config, int32_t count, int32_t n_level) {
    int64_t code = 0;
    for (int32_t j = 0; j < count; ++j) code = code * n_level + config[j];
    return code;
}

// Code of the diagonal configuration of level l: l * (1 + L + ... + L^(n-1)).
inline int64_t diagonal_code(int32_t l, int32_t n_level, int32_t n_var) {
    int64_t code = 0;
    for (int32_t j = 0; j < n_var && (n_level > 1 || j == 0); ++j) code = code * n_level + l;
    return code;
}

// linking_matrix, with a choice of how a composition's pattern is found. Both
// give the same tables. The lookup costs a few steps per configuration and
// storage of 32 to 64 bytes per pattern plus 12 per level; it falls back on
// the scan, which
// compares each composition with every known row and needs no storage, when
// that storage cannot be had.
enum class PatternSearch { lookup, scan };
void link_configurations(PatternSearch search, const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                         const int32_t* pos, int32_t* n_pattern, int32_t* multiplicity, int32_t* config,
                         int32_t* pattern_table, int32_t* pattern_of, int32_t* diag_mark);

}  // namespace zaltruvmix
