// Internal kernels of the densities: the building blocks behind the exported
// evaluation functions and the fitting drivers. Every floating-point operation
// keeps the operands and the order of the straightforward recursive definition;
// what they save is recomputation (shared factors, shared prefix products) and
// recursion.
#pragma once
#include <cmath>
#include <cstdint>
#include <utility>

#include "configuration_space/configuration_space.hpp"
#include "common/ordered_arithmetic.hpp"

namespace zaltruvmix::kernels {

// Lane vector types bring their own add and mul, found by argument lookup.
using ordered::add;
using ordered::mul;

// exp(0 - ((d * 0.5) * d) / s): "0 -" rather than negation keeps a NaN's sign.
inline double normal_exp(double x, double mean, double variance) {
    const double d = x - mean;
    return std::exp(0 - mul(mul(d, 0.5), d) / variance);
}

inline double normal_root(double variance) { return std::sqrt(mul(variance, 6.2831853)); }

// Nested sum over a complete tree of `depth` positions with `n_level` children
// per node, leaves added in code order: every node starts at 0.0 and adds its
// children in increasing level order. With depth 0 the sum is the leaf itself.
class NestedSum {
public:
    // Depth is at most kMaxDepth - 1 with two or more levels (codes fit int32_t).
    NestedSum(int32_t n_level, int32_t depth)
        : n_level_(n_level), depth_(depth < 0 ? 0 : (n_level >= 2 && depth >= kMaxDepth ? kMaxDepth - 1 : depth)) {
        for (int32_t k = 0; k < kMaxDepth; ++k) count_[k] = 0;
    }

    // Adds the next leaf; true once the tree is complete, which makes value()
    // the sum and leaves the object ready for the next tree of the same shape.
    bool add(double v) {
        if (depth_ == 0) {
            value_ = v;
            return true;
        }
        if (n_level_ == 1) {  // a chain of one-child nodes: 0.0 + (0.0 + ...) is 0.0 + v
            value_ = ordered::add(0.0, v);
            return true;
        }
        int32_t k = depth_ - 1;
        for (;;) {
            acc_[k] = ordered::add(count_[k] == 0 ? 0.0 : acc_[k], v);
            if (++count_[k] < n_level_) return false;
            count_[k] = 0;
            v = acc_[k];
            if (k == 0) {
                value_ = v;
                return true;
            }
            --k;
        }
    }

    double value() const { return value_; }

private:
    int32_t n_level_;
    int32_t depth_;
    int32_t count_[kMaxDepth];
    double acc_[kMaxDepth];
    double value_ = 0.0;
};

// Nested sum of term(v[i]) over a contiguous block of n_level^depth leaves.
template <class Term>
inline double block_sum(const double* v, int32_t n_level, int32_t depth, Term&& term) {
    if (depth == 0) return term(v[0]);
    NestedSum upper(n_level, depth - 1);
    for (int64_t i = 0;; i += n_level) {
        double group = 0.0;
        for (int32_t l = 0; l < n_level; ++l) group = add(group, term(v[i + l]));
        if (upper.add(group)) return upper.value();
    }
}

// Normal factors of one observation computed when asked, for callers that may
// not allocate.
struct DirectFactors {
    const double* x_row;
    const double* mu;
    const double* sigma2;
    int32_t n_level;
    double exp_factor(int32_t k, int32_t l) const {
        const int64_t i = static_cast<int64_t>(k) * n_level + l;
        return normal_exp(x_row[k], mu[i], sigma2[i]);
    }
    double root_factor(int32_t k, int32_t l) const {
        return normal_root(sigma2[static_cast<int64_t>(k) * n_level + l]);
    }
};

// One more variable on a running product: (P * e) / r.
template <class Factors>
inline double extend(const Factors& f, double product, int32_t k, int32_t l) {
    return mul(product, f.exp_factor(k, l)) / f.root_factor(k, l);
}

template <class Factors>
inline double first(const Factors& f, int32_t l) {
    return f.exp_factor(0, l) / f.root_factor(0, l);
}

// Component density of the configuration `levels` (all n_var of them).
template <class Factors>
inline double component_density(const Factors& f, const int32_t* levels, int32_t n_var) {
    double product = first(f, levels[0]);
    for (int32_t k = 1; k < n_var; ++k) product = extend(f, product, k, levels[k]);
    return product;
}

// Diagonal part: one running sum over levels of density(l, ..., l) * pi[l].
template <class Factors>
inline double diagonal_part(const Factors& f, int32_t n_level, int32_t n_var, const double* pi) {
    double sum = 0.0;
    for (int32_t l = 0; l < n_level; ++l) {
        double product = first(f, l);
        for (int32_t k = 1; k < n_var; ++k) product = extend(f, product, k, l);
        sum = add(sum, mul(product, pi[l]));
    }
    return sum;
}

// Calls leaf(phi) with the component density of every configuration that
// extends the first `start` entries of `prefix`, in increasing code order.
// Prefix products are shared: the product of a prefix is the same number in
// every configuration that has it. Needs n_level >= 1 and valid prefix levels.
template <class Factors, class Leaf>
inline void for_each_density(const Factors& f, int32_t n_level, int32_t n_var, int32_t start,
                             const int32_t* prefix, Leaf&& leaf) {
    if (n_var < 1) return;
    if (n_level == 1) {  // one configuration, possibly very long
        double product = first(f, 0);
        for (int32_t k = 1; k < n_var; ++k) product = extend(f, product, k, 0);
        leaf(product);
        return;
    }
    if (n_var > kMaxDepth) return;  // two or more levels keep n_var <= 30
    double product[kMaxDepth];  // product[k]: over positions 0..k
    int32_t digit[kMaxDepth];
    for (int32_t k = 0; k < start; ++k) {
        digit[k] = prefix[k];
        product[k] = k == 0 ? first(f, digit[k]) : extend(f, product[k - 1], k, digit[k]);
    }
    if (start >= n_var) {
        leaf(product[n_var - 1]);
        return;
    }
    const int32_t last = n_var - 1;
    for (int32_t k = start; k < last; ++k) {
        digit[k] = 0;
        product[k] = k == 0 ? first(f, 0) : extend(f, product[k - 1], k, 0);
    }
    for (;;) {
        if (last == 0) {
            for (int32_t l = 0; l < n_level; ++l) leaf(first(f, l));
        } else {
            const double base = product[last - 1];
            for (int32_t l = 0; l < n_level; ++l) leaf(extend(f, base, last, l));
        }
        int32_t k = last - 1;
        while (k >= start && digit[k] == n_level - 1) --k;
        if (k < start) return;
        digit[k] += 1;
        product[k] = k == 0 ? first(f, digit[k]) : extend(f, product[k - 1], k, digit[k]);
        for (int32_t j = k + 1; j < last; ++j) {
            digit[j] = 0;
            product[j] = extend(f, product[j - 1], j, 0);
        }
    }
}

// Pattern part over the configurations extending `prefix` (first `start`
// positions): nested sum of alpha[p-1] * phi, or 0.0 when pattern_of is out of
// 1..n_pattern. `first_code` is the code of the first such configuration.
template <class Factors>
inline double pattern_part(const Factors& f, int32_t n_level, int32_t n_var, int32_t start, const int32_t* prefix,
                           int64_t first_code, int32_t n_pattern, const int32_t* pattern_of,
                           const double* alpha) {
    NestedSum sum(n_level, n_var - start);
    int64_t code = first_code;
    for_each_density(f, n_level, n_var, start, prefix, [&](double phi) {
        const int32_t p = pattern_of[code++];
        sum.add((1 <= p && p <= n_pattern) ? mul(alpha[p - 1], phi) : 0.0);
    });
    return sum.value();
}

}  // namespace zaltruvmix::kernels
