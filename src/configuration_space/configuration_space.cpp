#include "configuration_space.hpp"

#include <algorithm>
#include <memory>
#include <new>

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

// The arrays linking_matrix fills.
struct LinkingOutputs {
    int32_t* n_pattern;
    int32_t* multiplicity;
    int32_t* pattern_table;
    int32_t* pattern_of;
    int32_t* diag_mark;

    int32_t* row(int32_t p, int32_t n_level) const { return pattern_table + static_cast<int64_t>(p - 1) * n_level; }

    int32_t append(const Composition& composition, int32_t n_level, int32_t quotient) const {
        const int32_t p = ++*n_pattern;
        composition.write(row(p, n_level), n_level);
        multiplicity[p - 1] = quotient;
        return p;
    }
};

// Steps the free positions start..n_var-1 to the next configuration in
// ascending code order and returns the position that was increased, or -1
// when the walk is over; it then leaves every free position at n_level - 1,
// as the depth-first recursion does.
int32_t next_configuration(int32_t* config, int32_t start, int32_t n_var, int32_t n_level) {
    int32_t j = n_var - 1;
    while (j >= start && config[j] == n_level - 1) --j;
    if (j < start) return -1;
    config[j] += 1;
    for (int32_t k = j + 1; k < n_var; ++k) config[k] = 0;
    return j;
}

// Upper bound on the patterns a walk from `start` can create: the
// compositions of the free positions, C(free + n_level - 1, free), less the
// diagonal ones the fixed prefix still allows.
int64_t new_pattern_bound(const int32_t* config, int32_t start, int32_t n_var, int32_t n_level) {
    const int32_t free = n_var - start;
    // Every partial product is at most n_level^free <= 2^31 - 1 times a
    // factor below 2^31, so 64 bits hold it.
    int64_t compositions = 1;
    for (int32_t k = 1; k <= free; ++k) compositions = compositions * (n_level - 1 + k) / k;
    if (start == 0) return compositions - n_level;
    for (int32_t j = 1; j < start; ++j)
        if (config[j] != config[0]) return compositions;
    return compositions - 1;
}

// The literal search: every configuration compares its composition with every
// row known so far. Used when the lookup table cannot be allocated.
void link_by_scan(const LinkingOutputs& out, int32_t* config, int32_t start, int32_t n_var, int32_t n_level) {
    const int32_t n_fact = kFactorials[n_var];
    for (int32_t j = start; j < n_var; ++j) config[j] = 0;
    do {
        const auto code = static_cast<int32_t>(zaltruvmix::code_of(config, n_var, n_level));
        const Composition composition(config, n_var);
        if (composition.size == 1) {
            out.diag_mark[code] = -(composition.level[0] + 1);
        } else {
            const int32_t quotient = n_fact / composition.factorial_product();
            bool found = false;
            for (int32_t p = 1; p <= *out.n_pattern; ++p) {
                if (composition.matches(out.row(p, n_level), n_level)) {
                    out.pattern_of[code] = p;
                    out.multiplicity[p - 1] = quotient;
                    found = true;
                }
            }
            if (!found) out.pattern_of[code] = out.append(composition, n_level, quotient);
        }
        out.pattern_of[code] = wrapping_add(out.pattern_of[code], out.diag_mark[code]);
    } while (next_configuration(config, start, n_var, n_level) >= 0);
}

// A slot of the lookup table; pattern 0 marks it empty.
struct Slot {
    uint64_t key;
    int32_t pattern;
    bool multiplicity_written;
};

template <typename T>
std::unique_ptr<T[]> try_allocate(int64_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(count)]());
}

uint64_t mix(uint64_t v) {
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
    return v ^ (v >> 31);
}

// True when a row passed in holds a non-diagonal composition of n_var: no
// other row can ever match a configuration.
bool holds_pattern(const int32_t* row, int32_t n_var, int32_t n_level) {
    int64_t sum = 0;
    for (int32_t l = 0; l < n_level; ++l) {
        if (row[l] < 0 || row[l] >= n_var) return false;
        sum += row[l];
    }
    return sum == n_var;
}

// The same tables as link_by_scan, with each composition found in a hash table
// instead of by comparing it with every row: a configuration costs the few
// levels the walk changes, not n_pattern rows. Returns false, having written
// nothing, when its storage cannot be had.
//
// A composition's key is the sum over variables of a weight per level, so the
// walk keeps it up to date by adding and subtracting. With the weights
// (n_var + 1)^l the key spells the counts as digits, and equal keys mean equal
// compositions; when that leaves 64 bits the weights are hashes, and a key
// match is confirmed on the row's counts at the configuration's levels (a row
// of non-negative counts summing to n_var that agrees there is zero elsewhere).
bool link_by_lookup(const LinkingOutputs& out, int32_t* config, int32_t start, int32_t n_var, int32_t n_level,
                    int64_t new_patterns) {
    const int32_t known = *out.n_pattern;
    int64_t matchable = 0;
    for (int32_t p = 1; p <= known; ++p) matchable += holds_pattern(out.row(p, n_level), n_var, n_level);
    // At most half full, so that a probe ends within a few slots. The caller
    // keeps known + new_patterns within 2^31 - 1, so 32 bits suffice.
    int32_t bits = 1;
    while ((int64_t{1} << bits) < 2 * (matchable + new_patterns)) ++bits;
    const int64_t capacity = int64_t{1} << bits;

    auto weight = try_allocate<uint64_t>(n_level);
    auto count = try_allocate<int32_t>(n_level);
    auto slots = try_allocate<Slot>(capacity);
    // earlier[p - 1]: the previous row passed in with the same composition as
    // row p, or 0. Every equal row gets the multiplicity, and the last one
    // the configuration, as in the scan.
    auto earlier = try_allocate<int32_t>(known);
    if (!weight || !count || !slots || !earlier) return false;

    bool exact = true;
    uint64_t digit = 1;
    const auto base = static_cast<uint64_t>(n_var) + 1;
    for (int32_t l = 0; l < n_level && exact; ++l) {
        weight[l] = digit;
        const bool last = l + 1 == n_level;
        if (digit > UINT64_MAX / static_cast<uint64_t>(n_var) || (!last && digit > UINT64_MAX / base))
            exact = false;
        else if (!last)
            digit *= base;
    }
    if (!exact)
        for (int32_t l = 0; l < n_level; ++l) weight[l] = mix(static_cast<uint64_t>(l) + 1);

    const uint64_t mask = static_cast<uint64_t>(capacity) - 1;
    auto first_slot = [&](uint64_t key) { return (key * 0x9e3779b97f4a7c15ULL) >> (64 - bits); };

    for (int32_t p = 1; p <= known; ++p) {
        const int32_t* row = out.row(p, n_level);
        if (!holds_pattern(row, n_var, n_level)) continue;
        uint64_t key = 0;
        for (int32_t l = 0; l < n_level; ++l) key += static_cast<uint64_t>(row[l]) * weight[l];
        for (uint64_t i = first_slot(key);; i = (i + 1) & mask) {
            Slot& s = slots[i];
            if (s.pattern == 0) {
                s = {key, p, false};
                break;
            }
            if (s.key == key && (exact || std::equal(row, row + n_level, out.row(s.pattern, n_level)))) {
                earlier[p - 1] = s.pattern;
                s.pattern = p;
                break;
            }
        }
    }

    const int32_t n_fact = kFactorials[n_var];
    uint64_t key = 0;
    for (int32_t j = start; j < n_var; ++j) config[j] = 0;
    for (int32_t j = 0; j < n_var; ++j) {
        count[config[j]] += 1;
        key += weight[config[j]];
    }
    auto same_counts = [&](int32_t p) {
        if (exact) return true;
        const int32_t* row = out.row(p, n_level);
        for (int32_t j = 0; j < n_var; ++j)
            if (row[config[j]] != count[config[j]]) return false;
        return true;
    };
    auto pattern_with_key = [&]() {
        for (uint64_t i = first_slot(key);; i = (i + 1) & mask) {
            Slot& s = slots[i];
            if (s.pattern == 0) {
                const Composition composition(config, n_var);
                s = {key, out.append(composition, n_level, n_fact / composition.factorial_product()), true};
                return s.pattern;
            }
            if (s.key == key && same_counts(s.pattern)) {
                if (!s.multiplicity_written) {
                    const int32_t quotient = n_fact / Composition(config, n_var).factorial_product();
                    for (int32_t q = s.pattern; q != 0; q = earlier[q - 1]) out.multiplicity[q - 1] = quotient;
                    s.multiplicity_written = true;
                }
                return s.pattern;
            }
        }
    };

    auto code = static_cast<int32_t>(zaltruvmix::code_of(config, n_var, n_level));
    for (;;) {
        const int32_t first = config[0];
        if (count[first] == n_var)
            out.diag_mark[code] = -(first + 1);
        else
            out.pattern_of[code] = pattern_with_key();
        out.pattern_of[code] = wrapping_add(out.pattern_of[code], out.diag_mark[code]);

        const int32_t j = next_configuration(config, start, n_var, n_level);
        if (j < 0) return true;
        // Positions after j went from n_level - 1 to 0; position j rose by one.
        const int32_t reset = n_var - 1 - j;
        count[n_level - 1] -= reset;
        count[0] += reset;
        key += static_cast<uint64_t>(reset) * (weight[0] - weight[n_level - 1]);
        count[config[j] - 1] -= 1;
        count[config[j]] += 1;
        key += weight[config[j]] - weight[config[j] - 1];
        ++code;
    }
}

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

void linking_matrix(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                    int32_t* n_pattern, int32_t* multiplicity, int32_t* config, int32_t* pattern_table,
                    int32_t* pattern_of, int32_t* diag_mark) {
    zaltruvmix::link_configurations(zaltruvmix::PatternSearch::lookup, n_obs, n_level, n_var, pos, n_pattern,
                                    multiplicity, config, pattern_table, pattern_of, diag_mark);
}

}  // extern "C"

namespace zaltruvmix {

void link_configurations(PatternSearch search, const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var,
                         const int32_t* pos, int32_t* n_pattern, int32_t* multiplicity, int32_t* config,
                         int32_t* pattern_table, int32_t* pattern_of, int32_t* diag_mark) {
    const int32_t levels = *n_level, vars = *n_var;
    if (vars < 1 || vars > 12 || levels < 0 || *pos < 1 || *n_pattern < 0) return;
    if (config_count(levels, vars) < 0) return;
    const int32_t start = std::min(*pos - 1, vars);
    if (!levels_valid(config, start, levels)) return;
    if (start < vars && levels == 0) return;
    // Pattern numbers beyond 2^31 - 1 cannot be written.
    const int64_t new_patterns = new_pattern_bound(config, start, vars, levels);
    if (new_patterns > std::numeric_limits<int32_t>::max() - *n_pattern) return;

    const LinkingOutputs out{n_pattern, multiplicity, pattern_table, pattern_of, diag_mark};
    // With no pattern to find (every configuration diagonal) the scan never
    // searches, and needs no per-level storage however many levels there are.
    if (search == PatternSearch::scan || new_patterns == 0 ||
        !link_by_lookup(out, config, start, vars, levels, new_patterns))
        link_by_scan(out, config, start, vars, levels);
}

}  // namespace zaltruvmix
