// Moment sums of one block of rows of z: for every variable and level, the
// nested sums of z (the responsibility mass), of z * x and of (z * d) * d, in
// the order of the recursive definition.
//
// For variable v, the configurations with level l at v are the blocks
// (h*L + l)*B .. +B, B = L^(n-v), over the head prefixes h. Each block is
// summed over its tail positions, the fixed position adds 0.0 + that, and the
// head positions nest the results: level by level, every sum keeping its terms
// and order. With one level every sum is a chain of one-child sums, which is
// 0.0 + its leaf however long.
#pragma once
#include <cstdint>
#include <utility>

#include "densities/kernels.hpp"
#include "em_fit/working_storage.hpp"

namespace zaltruvmix::em {

template <class Lanes>
class RowMoments {
public:
    // Takes its scratch from `arena` (or only measures it).
    void lay_out(Arena& arena, int32_t n_level, int32_t n_var, int64_t n_config) {
        n_level_ = n_level;
        n_var_ = n_var;
        n_config_ = n_config;
        const bool branching = n_level >= 2;  // then n_var <= 30
        powers_ = arena.take<int64_t>(branching ? int64_t{n_var} + 1 : 0);
        tail_offset_ = arena.take<int64_t>(branching ? int64_t{n_var} + 1 : 0);
        int64_t tail_count = 0;
        for (int32_t k = 0; branching && k <= n_var; ++k) {
            const int64_t p = checked::power(n_level, k);
            if (powers_) powers_[k] = p;
            if (k >= 1 && k < n_var) {
                if (tail_offset_) tail_offset_[k] = tail_count;
                tail_count = checked::sum(tail_count, p);
            }
        }
        tails_ = arena.take<Lanes>(tail_count);
        buf_a_ = arena.take<Lanes>(n_config);
        buf_b_ = arena.take<Lanes>(n_config);
        d_ = arena.take<Lanes>(n_level);
    }

    // num and den receive n_var * n_level sums, variable-major.
    template <int32_t kL>
    void means(const Lanes* z, const Lanes* x, Lanes* num, Lanes* den);
    // Variance numerators about `mu`: d is taken at the level the
    // configuration gives variable v.
    template <int32_t kL>
    void variances(const Lanes* z, const Lanes* x, const double* mu, Lanes* sig);

private:
    int64_t nodes(int32_t v) const { return n_level_ == 1 ? 1 : powers_[v]; }
    template <int32_t kL, class Term>
    Lanes* tail_sums(const Lanes* z, int32_t v, Term&& term);
    template <int32_t kL>
    void head_sums(Lanes* fixed, int32_t v, Lanes* out);
    template <int32_t kL, class Term>
    void moment_of(const Lanes* z, int32_t v, Term&& term, Lanes* out);

    int32_t n_level_ = 0, n_var_ = 0;
    int64_t n_config_ = 0;
    int64_t* powers_ = nullptr;       // n_level^k for k = 0 .. n_var
    int64_t* tail_offset_ = nullptr;  // where the tail sums of each depth start in tails_
    Lanes *tails_ = nullptr, *buf_a_ = nullptr, *buf_b_ = nullptr, *d_ = nullptr;
};

// Sums over the tail positions v+1..n of term(leaf, level at v), leaving the
// L^v node values in buf_a_ or buf_b_; returns where.
template <class Lanes>
template <int32_t kL, class Term>
Lanes* RowMoments<Lanes>::tail_sums(const Lanes* z, int32_t v, Term&& term) {
    const int32_t L = kL > 0 ? kL : n_level_;
    const int64_t nodes = this->nodes(v);
    if (v == n_var_) {
        for (int64_t h = 0; h < nodes / L; ++h)
            for (int32_t l = 0; l < L; ++l) buf_a_[h * L + l] = term(z[h * L + l], l);
        return buf_a_;
    }
    if (L == 1) {
        buf_a_[0] = 0.0 + term(z[0], 0);
        return buf_a_;
    }
    const int64_t block = n_config_ / nodes;
    for (int64_t q = 0; q < nodes; ++q) {
        const int32_t level = static_cast<int32_t>(q % L);
        kernels::reduce_groups<kL>(z + q * block, buf_a_ + q * (block / L), block / L, L,
                                   [&](Lanes zc) { return term(zc, level); });
    }
    Lanes* from = buf_a_;
    Lanes* to = buf_b_;
    for (int64_t count = n_config_ / L; count > nodes;) {
        count /= L;
        kernels::reduce_groups<kL>(from, to, count, L, [](Lanes t) { return t; });
        std::swap(from, to);
    }
    return from;
}

// `fixed` holds 0.0 + tail sum for every node at depth v, as [L^(v-1)][L];
// nests the head positions for every level at once and writes the L results.
template <class Lanes>
template <int32_t kL>
void RowMoments<Lanes>::head_sums(Lanes* fixed, int32_t v, Lanes* out) {
    const int32_t L = kL > 0 ? kL : n_level_;
    if (L == 1) {
        out[0] = v > 1 ? 0.0 + fixed[0] : fixed[0];
        return;
    }
    Lanes* from = fixed;
    Lanes* to = fixed == buf_a_ ? buf_b_ : buf_a_;
    int64_t rows = nodes(v - 1);
    for (int32_t k = 1; k < v; ++k) {
        rows /= L;
        kernels::reduce_rows<kL>(from, to, rows, L);
        std::swap(from, to);
    }
    for (int32_t l = 0; l < L; ++l) out[l] = from[l];
}

template <class Lanes>
template <int32_t kL, class Term>
void RowMoments<Lanes>::moment_of(const Lanes* z, int32_t v, Term&& term, Lanes* out) {
    Lanes* t = tail_sums<kL>(z, v, term);
    const int64_t nodes = this->nodes(v);
    for (int64_t q = 0; q < nodes; ++q) t[q] = 0.0 + t[q];
    head_sums<kL>(t, v, out);
}

template <class Lanes>
template <int32_t kL>
void RowMoments<Lanes>::means(const Lanes* z, const Lanes* x, Lanes* num, Lanes* den) {
    const int32_t L = kL > 0 ? kL : n_level_, n = n_var_;
    if (L == 1) {  // every sum is 0.0 + its one leaf
        for (int32_t v = 0; v < n; ++v) {
            den[v] = 0.0 + z[0];
            num[v] = 0.0 + z[0] * x[v];
        }
        return;
    }
    // Tail sums of z itself at every depth n-1 .. 1, shared by all denominators.
    const Lanes* below = z;
    for (int32_t k = n - 1; k >= 1; --k) {
        Lanes* here = tails_ + tail_offset_[k];
        kernels::reduce_groups<kL>(below, here, nodes(k), L, [](Lanes t) { return t; });
        below = here;
    }
    for (int32_t v = 1; v <= n; ++v) {
        const Lanes* tail = v == n ? z : tails_ + tail_offset_[v];
        const int64_t nodes = this->nodes(v);
        for (int64_t q = 0; q < nodes; ++q) buf_a_[q] = 0.0 + tail[q];
        head_sums<kL>(buf_a_, v, den + static_cast<int64_t>(v - 1) * L);
        const Lanes xv = x[v - 1];
        moment_of<kL>(z, v, [xv](Lanes zc, int32_t) { return zc * xv; }, num + static_cast<int64_t>(v - 1) * L);
    }
}

template <class Lanes>
template <int32_t kL>
void RowMoments<Lanes>::variances(const Lanes* z, const Lanes* x, const double* mu, Lanes* sig) {
    const int32_t L = kL > 0 ? kL : n_level_;
    for (int32_t v = 1; v <= n_var_; ++v) {
        for (int32_t l = 0; l < L; ++l) d_[l] = x[v - 1] - mu[static_cast<int64_t>(v - 1) * L + l];
        const Lanes* d = d_;
        moment_of<kL>(z, v, [d](Lanes zc, int32_t l) { return (zc * d[l]) * d[l]; },
                      sig + static_cast<int64_t>(v - 1) * L);
    }
}

}  // namespace zaltruvmix::em
