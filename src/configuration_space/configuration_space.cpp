#include "configuration_space.hpp"

#include <algorithm>

#include "zaltruvmix.h"

namespace {

constexpr int32_t kFactorials[13] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880, 3628800, 39916800, 479001600};

// pattern_of[code] + diag_mark[code] on caller data that may hold anything:
// wrap instead of overflowing.
int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The composition of a configuration of at most 12 variables, kept as its
// present levels in ascending order with their counts, so that no scratch of
// n_level entries is needed however many levels there are.
struct Composition {
    int32_t level[12];
    int32_t count[12];
    int32_t size = 0;

    explicit Composition(const int32_t* config, int32_t n_var) {
        // Insertion sort: at most 12 entries.
        int32_t sorted[12];
        for (int32_t j = 0; j < n_var; ++j) {
            int32_t k = j;
            for (; k > 0 && sorted[k - 1] > config[j]; --k) sorted[k] = sorted[k - 1];
            sorted[k] = config[j];
        }
        for (int32_t j = 0; j < n_var; ++j) {
            if (size > 0 && level[size - 1] == sorted[j]) {
                ++count[size - 1];
            } else {
                level[size] = sorted[j];
                count[size] = 1;
                ++size;
            }
        }
    }

    bool matches(const int32_t* row, int32_t n_level) const {
        int32_t next = 0;
        for (int32_t l = 0; l < n_level; ++l) {
            int32_t expected = 0;
            if (next < size && level[next] == l) expected = count[next++];
            if (row[l] != expected) return false;
        }
        return true;
    }

    void write(int32_t* row, int32_t n_level) const {
        std::fill(row, row + n_level, 0);
        for (int32_t k = 0; k < size; ++k) row[level[k]] = count[k];
    }

    // Product of the counts' factorials in ascending level order; absent levels
    // contribute 0! = 1, which leaves the product unchanged.
    int32_t factorial_product() const {
        int32_t m = 1;
        for (int32_t k = 0; k < size; ++k) m = m * kFactorials[count[k]];
        return m;
    }
};

}  // namespace

extern "C" {

int32_t index_of(const int32_t* n_level, const int32_t* upto, const int32_t* config) {
    const int32_t count = *upto;
    if (count < 1) return -1;
    // Both the product and the sum of each Horner step must fit 32 bits, as in
    // the 32-bit arithmetic the code is defined by.
    auto fits = [](int64_t v) {
        return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    };
    int64_t code = config[0];
    for (int32_t j = 1; j < count; ++j) {
        code = code * *n_level;
        if (!fits(code)) return -1;
        code = code + config[j];
        if (!fits(code)) return -1;
    }
    return static_cast<int32_t>(code);
}

int32_t fact(const int32_t* n) {
    return (*n < 0 || *n > 12) ? 0 : kFactorials[*n];
}

void linking_matrix(const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                    int32_t* n_pattern, int32_t* multiplicity, int32_t* config, int32_t* pattern_table,
                    int32_t* pattern_of, int32_t* diag_mark) {
    const int32_t levels = *n_level, vars = *n_var;
    if (vars < 1 || vars > 12 || levels < 0 || *pos < 1 || *n_pattern < 0) return;
    if (zaltruvmix::config_count(levels, vars) < 0) return;
    const int32_t start = std::min(*pos - 1, vars);
    if (!zaltruvmix::levels_valid(config, start, levels)) return;
    if (start < vars && levels == 0) return;

    const int32_t n_fact = kFactorials[vars];
    for (int32_t j = start; j < vars; ++j) config[j] = 0;
    for (;;) {
        const auto code = static_cast<int32_t>(zaltruvmix::code_of(config, vars, levels));
        const Composition composition(config, vars);
        if (composition.size == 1) {
            diag_mark[code] = -(composition.level[0] + 1);
        } else {
            const int32_t quotient = n_fact / composition.factorial_product();
            bool found = false;
            for (int32_t p = 1; p <= *n_pattern; ++p) {
                if (composition.matches(pattern_table + static_cast<int64_t>(p - 1) * levels, levels)) {
                    pattern_of[code] = p;
                    multiplicity[p - 1] = quotient;
                    found = true;
                }
            }
            if (!found) {
                *n_pattern += 1;
                composition.write(pattern_table + static_cast<int64_t>(*n_pattern - 1) * levels, levels);
                pattern_of[code] = *n_pattern;
                multiplicity[*n_pattern - 1] = quotient;
            }
        }
        pattern_of[code] = wrapping_add(pattern_of[code], diag_mark[code]);

        // Next configuration in ascending code order; the walk ends with every
        // free position at n_level - 1, as the depth-first recursion leaves it.
        int32_t j = vars - 1;
        while (j >= start && config[j] == levels - 1) --j;
        if (j < start) break;
        config[j] += 1;
        for (int32_t k = j + 1; k < vars; ++k) config[k] = 0;
    }
}

}  // extern "C"
