// Nested sums over the configurations of a row, in their open form: every
// node starts from its first child instead of from 0.0.
//
// In the written order each node starts at 0.0 and adds its children in level
// order. Starting from the first child changes a node only where every term
// below it is -0.0 (0.0 + -0.0 is +0.0, the open sum stays -0.0) or where its
// one term is a signalling NaN (which the add would quiet). The partial sums
// of the two forms thus differ at most in the sign of a zero, and no addition
// turns that difference into another value or another NaN, so the written
// nested sum of a whole tree is 0.0 + its open sum: one add per tree instead
// of one per node. A node with one child (the fixed position of a moment sum)
// is that child in the open form.
#pragma once
#include <cstdint>
#include <type_traits>

#include "common/lanes.hpp"

namespace zaltruvmix::em::open_sums {

using lanes::add;

template <int32_t kL, int32_t kDepth>
inline constexpr int64_t kLeaves = [] {
    int64_t n = 1;
    for (int32_t k = 0; k < kDepth; ++k) n *= kL;
    return n;
}();

// The most positions one step sums in registers: about 16 leaves where the
// level count is fixed, so that a step writes 1/16 of what it reads; one
// position at a time otherwise.
template <int32_t kL>
inline constexpr int32_t kMostPositions = kL == 2 ? 4 : kL == 3 ? 3 : kL == 4 ? 2 : 1;

// Calls step(depth) with depth = min(wanted, kMostPositions) as a constant,
// and returns it; wanted >= 1.
template <int32_t kL, class Step>
inline int32_t with_depth(int32_t wanted, Step&& step) {
    if constexpr (kMostPositions<kL> >= 4)
        if (wanted >= 4) return step(std::integral_constant<int32_t, 4>()), 4;
    if constexpr (kMostPositions<kL> >= 3)
        if (wanted >= 3) return step(std::integral_constant<int32_t, 3>()), 3;
    if constexpr (kMostPositions<kL> >= 2)
        if (wanted >= 2) return step(std::integral_constant<int32_t, 2>()), 2;
    return step(std::integral_constant<int32_t, 1>()), 1;
}

// Open nested sum of the L^kDepth leaves g[0], g[stride], g[2 * stride], ...
// in registers, term(leaf, w) applied to each.
template <int32_t kL, int32_t kDepth, class T, class Term>
inline T block(const T* g, int64_t stride, int32_t w, Term& term) {
    if constexpr (kDepth == 0) {
        return term(g[0], w);
    } else {
        constexpr int64_t child = kLeaves<kL, kDepth - 1>;
        T s = block<kL, kDepth - 1>(g, stride, w, term);
        for (int32_t l = 1; l < kL; ++l) s = add(s, block<kL, kDepth - 1>(g + l * child * stride, stride, w, term));
        return s;
    }
}

// out[q] = open sum of the q-th group of L^kDepth consecutive leaves, for
// q < count, every leaf taken as term(leaf, level). kL = 0: L from n_level,
// one position at a time.
template <int32_t kL, int32_t kDepth, class T, class Term>
inline void reduce_groups(const T* in, T* out, int64_t count, int32_t n_level, int32_t level, Term&& term) {
    if constexpr (kL > 0) {
        constexpr int64_t size = kLeaves<kL, kDepth>;
        for (int64_t q = 0; q < count; ++q) out[q] = block<kL, kDepth>(in + q * size, 1, level, term);
    } else {
        static_assert(kDepth == 1, "positions one at a time when the level count is not fixed");
        for (int64_t q = 0; q < count; ++q) {
            const T* g = in + q * n_level;
            T s = term(g[0], level);
            for (int32_t l = 1; l < n_level; ++l) s = add(s, term(g[l], level));
            out[q] = s;
        }
    }
}

// Rows of L columns, L^kDepth consecutive rows to a group, summed column by
// column: out[g][w] = open sum over the group's rows of term(in[row][w], w).
template <int32_t kL, int32_t kDepth, class T, class Term>
inline void reduce_rows(const T* in, T* out, int64_t groups, int32_t n_level, Term&& term) {
    if constexpr (kL > 0) {
        constexpr int64_t rows = kLeaves<kL, kDepth>;
        for (int64_t g = 0; g < groups; ++g)
            for (int32_t w = 0; w < kL; ++w) out[g * kL + w] = block<kL, kDepth>(in + g * rows * kL + w, kL, w, term);
    } else {
        static_assert(kDepth == 1, "positions one at a time when the level count is not fixed");
        const int32_t L = n_level;
        for (int64_t g = 0; g < groups; ++g) {
            T* o = out + g * L;
            const T* first = in + g * L * L;
            for (int32_t w = 0; w < L; ++w) o[w] = term(first[w], w);
            for (int32_t k = 1; k < L; ++k)
                for (int32_t w = 0; w < L; ++w) o[w] = add(o[w], term(first[k * L + w], w));
        }
    }
}

// The identity term.
struct Leaf {
    template <class T>
    T operator()(const T& v, int32_t) const {
        return v;
    }
};

}  // namespace zaltruvmix::em::open_sums
