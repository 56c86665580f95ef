// Moment sums of one block of rows of z: for every variable and level, the
// nested sums of z (the responsibility mass), of z * x and of (z * d) * d, in
// the order of the recursive definition.
//
// For variable v, the configurations with level l at v are the blocks
// (h*L + l)*B .. +B, B = L^(n-v), over the head prefixes h. Each block is
// summed over its tail positions, the fixed position passes that on, and the
// head positions nest the results for every level at once. The sums are open
// (open_sums.hpp): 0.0 + the result is the written nested sum. With one level
// every sum is a chain of one-child sums, which is 0.0 + its leaf however
// long.
#pragma once
#include <cstdint>

#include "em_fit/open_sums.hpp"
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
    int64_t nodes(int32_t v) const { return powers_[v]; }
    Lanes* other(const Lanes* buffer) const { return buffer == buf_a_ ? buf_b_ : buf_a_; }
    template <int32_t kL, class Term>
    const Lanes* tail_sums(const Lanes* z, int32_t v, Term&& term);
    template <int32_t kL, class Term>
    void head_sums(const Lanes* fixed, int32_t v, Term&& term, Lanes* out);
    template <int32_t kL, class Term>
    void moment_of(const Lanes* z, int32_t v, Term&& term, Lanes* out);

    int32_t n_level_ = 0, n_var_ = 0;
    int64_t n_config_ = 0;
    int64_t* powers_ = nullptr;       // n_level^k for k = 0 .. n_var
    int64_t* tail_offset_ = nullptr;  // where the tail sums of each depth start in tails_
    Lanes *tails_ = nullptr, *buf_a_ = nullptr, *buf_b_ = nullptr, *d_ = nullptr;
};

// Open sums over the tail positions v+1..n (v < n) of term(leaf, level at v),
// one per node at depth v, several positions per step.
template <class Lanes>
template <int32_t kL, class Term>
const Lanes* RowMoments<Lanes>::tail_sums(const Lanes* z, int32_t v, Term&& term) {
    const int32_t L = kL > 0 ? kL : n_level_;
    const int64_t nodes = this->nodes(v), block = n_config_ / nodes;
    int32_t depth = n_var_ - v;  // positions left below each node
    int64_t count = 0;           // values per node after a step
    depth -= open_sums::with_depth<kL>(depth, [&](auto d) {
        count = block / powers_[d()];
        for (int64_t q = 0; q < nodes; ++q)
            open_sums::reduce_groups<kL, d()>(z + q * block, buf_a_ + q * count, count, L, static_cast<int32_t>(q % L),
                                              term);
    });
    Lanes* from = buf_a_;
    while (depth > 0) {
        Lanes* to = other(from);
        depth -= open_sums::with_depth<kL>(depth, [&](auto d) {
            count /= powers_[d()];
            open_sums::reduce_groups<kL, d()>(from, to, nodes * count, L, 0, open_sums::Leaf());
        });
        from = to;
    }
    return from;
}

// `fixed` holds a value for every node at depth v, as [L^(v-1)][L]: nests the
// head positions for every level at once, term(value, level) applied first,
// and writes the L written-order results.
template <class Lanes>
template <int32_t kL, class Term>
void RowMoments<Lanes>::head_sums(const Lanes* fixed, int32_t v, Term&& term, Lanes* out) {
    const int32_t L = kL > 0 ? kL : n_level_;
    if (v == 1) {
        for (int32_t l = 0; l < L; ++l) out[l] = 0.0 + term(fixed[l], l);
        return;
    }
    int64_t rows = nodes(v - 1);
    int32_t depth = v - 1;  // head positions left
    Lanes* to = fixed == buf_a_ ? buf_b_ : buf_a_;
    depth -= open_sums::with_depth<kL>(depth, [&](auto d) {
        rows /= powers_[d()];
        open_sums::reduce_rows<kL, d()>(fixed, to, rows, L, term);
    });
    const Lanes* from = to;
    while (depth > 0) {
        to = other(from);
        depth -= open_sums::with_depth<kL>(depth, [&](auto d) {
            rows /= powers_[d()];
            open_sums::reduce_rows<kL, d()>(from, to, rows, L, open_sums::Leaf());
        });
        from = to;
    }
    for (int32_t l = 0; l < L; ++l) out[l] = 0.0 + from[l];
}

template <class Lanes>
template <int32_t kL, class Term>
void RowMoments<Lanes>::moment_of(const Lanes* z, int32_t v, Term&& term, Lanes* out) {
    if (v == n_var_)
        head_sums<kL>(z, v, term, out);
    else
        head_sums<kL>(tail_sums<kL>(z, v, term), v, open_sums::Leaf(), out);
}

template <class Lanes>
template <int32_t kL>
void RowMoments<Lanes>::means(const Lanes* z, const Lanes* x, Lanes* num, Lanes* den) {
    const int32_t L = kL > 0 ? kL : n_level_, n = n_var_;
    if (L == 1) {
        for (int32_t v = 0; v < n; ++v) {
            den[v] = 0.0 + z[0];
            num[v] = 0.0 + z[0] * x[v];
        }
        return;
    }
    // Open tail sums of z itself at every depth n-1 .. 1, shared by all
    // denominators.
    const Lanes* below = z;
    for (int32_t k = n - 1; k >= 1; --k) {
        Lanes* here = tails_ + tail_offset_[k];
        open_sums::reduce_groups<kL, 1>(below, here, nodes(k), L, 0, open_sums::Leaf());
        below = here;
    }
    for (int32_t v = 1; v <= n; ++v) {
        const Lanes* tail = v == n ? z : tails_ + tail_offset_[v];
        head_sums<kL>(tail, v, open_sums::Leaf(), den + static_cast<int64_t>(v - 1) * L);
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
        Lanes* out = sig + static_cast<int64_t>(v - 1) * L;
        if (L == 1) {
            out[0] = 0.0 + (z[0] * d[0]) * d[0];
            continue;
        }
        moment_of<kL>(z, v, [d](Lanes zc, int32_t l) { return (zc * d[l]) * d[l]; }, out);
    }
}

}  // namespace zaltruvmix::em
