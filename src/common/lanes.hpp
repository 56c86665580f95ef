// Lane vectors: observations side by side, each lane running exactly the
// scalar sequence of its own observation, so that vectorising across
// observations keeps every bit. Lanes come in SSE2 pairs, which every x86-64
// processor has.
#pragma once
#include <concepts>
#include <cstdint>

#include "common/ordered_arithmetic.hpp"

namespace zaltruvmix::lanes {

// Alignment of the widest lane vector, and of every working array.
inline constexpr int64_t kMaxAlignment = 64;

template <int32_t W>
struct Lanes {
    static_assert(W % 2 == 0, "lanes come in SSE2 pairs");
    static constexpr int32_t kWidth = W;
    static constexpr int32_t kPairs = W / 2;
    alignas(W * sizeof(double) < kMaxAlignment ? W * sizeof(double) : kMaxAlignment) ordered::Pair p[kPairs];
    double& operator[](int32_t i) { return reinterpret_cast<double*>(p)[i]; }
    double operator[](int32_t i) const { return reinterpret_cast<const double*>(p)[i]; }
};

template <class T>
inline constexpr int32_t kWidthOf = 0;
template <int32_t W>
inline constexpr int32_t kWidthOf<Lanes<W>> = W;

// A lane vector with a lane vector of its width, or with a double that every
// lane shares.
template <class A, class B>
concept Operands = (kWidthOf<A> > 0 && (kWidthOf<B> == kWidthOf<A> || std::same_as<B, double>)) ||
                   (std::same_as<A, double> && kWidthOf<B> > 0);

template <class A, class B>
inline constexpr int32_t kResultWidth = kWidthOf<A> > 0 ? kWidthOf<A> : kWidthOf<B>;

// Pair i of an operand: of a lane vector, or a double broadcast to a pair.
template <int32_t W>
inline ordered::Pair pair_at(const Lanes<W>& a, int32_t i) { return a.p[i]; }
inline ordered::Pair pair_at(double a, int32_t) { return ordered::Pair{a, a}; }

template <class A, class B, class PairOp>
inline Lanes<kResultWidth<A, B>> pairwise(const A& a, const B& b, PairOp op) {
    Lanes<kResultWidth<A, B>> r;
    for (int32_t i = 0; i < r.kPairs; ++i) r.p[i] = op(pair_at(a, i), pair_at(b, i));
    return r;
}

// + and * in the written operand order (see ordered_arithmetic.hpp); - and /
// with the compiler's vector arithmetic, as they cannot be reordered.
template <class A, class B>
    requires Operands<A, B>
inline auto operator+(const A& a, const B& b) {
    return pairwise(a, b, [](ordered::Pair x, ordered::Pair y) { return ordered::add(x, y); });
}
template <class A, class B>
    requires Operands<A, B>
inline auto operator*(const A& a, const B& b) {
    return pairwise(a, b, [](ordered::Pair x, ordered::Pair y) { return ordered::mul(x, y); });
}
template <class A, class B>
    requires Operands<A, B>
inline auto operator-(const A& a, const B& b) {
    return pairwise(a, b, [](ordered::Pair x, ordered::Pair y) { return x - y; });
}
template <class A, class B>
    requires Operands<A, B>
inline auto operator/(const A& a, const B& b) {
    return pairwise(a, b, [](ordered::Pair x, ordered::Pair y) { return x / y; });
}

// v where `mask` is all ones, +0.0 where it is zero: a selection without a
// branch.
template <int32_t W>
inline Lanes<W> keep_if(const Lanes<W>& v, uint64_t mask) {
    typedef uint64_t Bits __attribute__((vector_size(2 * sizeof(uint64_t))));
    Lanes<W> r;
    for (int32_t i = 0; i < W / 2; ++i) r.p[i] = reinterpret_cast<ordered::Pair>(reinterpret_cast<Bits>(v.p[i]) & mask);
    return r;
}

// The kernels' add and mul on lanes, found by argument lookup; more
// specialised than ordered's deleted catch-all.
template <int32_t W, class B>
inline Lanes<W> add(const Lanes<W>& a, const B& b) { return a + b; }
template <int32_t W>
inline Lanes<W> add(double a, const Lanes<W>& b) { return a + b; }
template <int32_t W, class B>
inline Lanes<W> mul(const Lanes<W>& a, const B& b) { return a * b; }
template <int32_t W>
inline Lanes<W> mul(double a, const Lanes<W>& b) { return a * b; }

}  // namespace zaltruvmix::lanes
