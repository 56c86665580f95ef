// Helpers shared by the tests: bitwise comparison, standard-output capture at
// the file-descriptor level, and model tables built the way a host builds them.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zaltruvmix.h"

namespace support {

inline uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Index of the first entry whose bit pattern differs, or -1.
inline int64_t first_difference(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i])) return static_cast<int64_t>(i);
    return -1;
}

// Runs `body` with file descriptor 1 redirected to a temporary file and
// returns every byte written there.
inline std::string capture_stdout(const std::function<void()>& body) {
    std::fflush(stdout);
    FILE* sink = std::tmpfile();
    const int saved = dup(1);
    dup2(fileno(sink), 1);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    std::rewind(sink);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) out.append(buf, n);
    std::fclose(sink);
    return out;
}

inline int64_t power(int32_t base, int32_t exponent) {
    int64_t p = 1;
    for (int32_t j = 0; j < exponent; ++j) p *= base;
    return p;
}

// The linking tables of a model size, from the host calling sequence.
struct Tables {
    int32_t n_level = 0, n_var = 0, n_pattern = 0;
    int64_t n_config = 0;
    std::vector<int32_t> pattern_of, diag_mark, pattern_table, multiplicity;
};

inline int64_t pattern_room(int32_t n_level, int32_t n_var) {
    // C(n_var + n_level - 1, n_var) - n_level, computed exactly in 64 bits.
    int64_t c = 1;
    for (int32_t k = 1; k <= n_var; ++k) c = c * (n_level - 1 + k) / k;
    return c - n_level;
}

inline Tables tables(int32_t n_level, int32_t n_var) {
    Tables t;
    t.n_level = n_level;
    t.n_var = n_var;
    t.n_config = power(n_level, n_var);
    t.pattern_of.assign(static_cast<size_t>(t.n_config), 0);
    t.diag_mark.assign(static_cast<size_t>(t.n_config), 0);
    const int64_t room = std::max<int64_t>(pattern_room(n_level, n_var), 1);
    t.pattern_table.assign(static_cast<size_t>(room * n_level), 0);
    t.multiplicity.assign(static_cast<size_t>(room), 0);
    std::vector<int32_t> config(static_cast<size_t>(n_var), 0);
    const int32_t n_obs = 0, pos = 1;
    linking_matrix(&n_obs, &n_level, &n_var, &pos, &t.n_pattern, t.multiplicity.data(), config.data(),
                   t.pattern_table.data(), t.pattern_of.data(), t.diag_mark.data());
    return t;
}

inline std::vector<double> uniform(std::mt19937_64& rng, size_t n, double lo, double hi) {
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(n);
    for (auto& e : v) e = d(rng);
    return v;
}

}  // namespace support
