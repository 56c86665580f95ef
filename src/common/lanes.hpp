// Lane vectors: observations side by side, each lane running exactly the
// scalar sequence of its own observation, so that vectorising across
// observations keeps every bit. A lane vector of W doubles is held in
// registers of R doubles: SSE2 pairs (R = 2, which every x86-64 processor
// has), AVX2 quads (4) or AVX-512 octets (8).
//
// Everything here is inlined into its callers, so that it runs with the
// instruction set of the engine path that calls it (engine_path.hpp); a wider
// register's arithmetic is valid only there.
#pragma once
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "common/instruction_sets.hpp"
#include "common/ordered_arithmetic.hpp"

namespace zaltruvmix::lanes {

// Alignment of the widest lane vector, and of every working array.
inline constexpr int64_t kMaxAlignment = 64;

template <int32_t R>
struct RegisterOf;
template <>
struct RegisterOf<2> {
    typedef ordered::Pair type;
    typedef int64_t ints __attribute__((vector_size(2 * sizeof(int64_t))));
    typedef uint64_t bits __attribute__((vector_size(2 * sizeof(uint64_t))));
};
template <>
struct RegisterOf<4> {
    typedef double type __attribute__((vector_size(4 * sizeof(double)), __may_alias__));
    typedef int64_t ints __attribute__((vector_size(4 * sizeof(int64_t))));
    typedef uint64_t bits __attribute__((vector_size(4 * sizeof(uint64_t))));
};
template <>
struct RegisterOf<8> {
    typedef double type __attribute__((vector_size(8 * sizeof(double)), __may_alias__));
    typedef int64_t ints __attribute__((vector_size(8 * sizeof(int64_t))));
    typedef uint64_t bits __attribute__((vector_size(8 * sizeof(uint64_t))));
};
// A register of R doubles, and of R 64-bit integers of either sign.
template <int32_t R>
using Register = typename RegisterOf<R>::type;
template <int32_t R>
using IntRegister = typename RegisterOf<R>::ints;
template <int32_t R>
using BitRegister = typename RegisterOf<R>::bits;

#define ZALTRUVMIX_LANE_INLINE [[gnu::always_inline]] inline
// Wide registers never pass through a call: every function here is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// + and * with the written operand order (see ordered_arithmetic.hpp): the
// first operand's NaN wins.
ZALTRUVMIX_LANE_INLINE Register<2> add_registers(Register<2> a, Register<2> b) { return ordered::add(a, b); }
ZALTRUVMIX_LANE_INLINE Register<2> mul_registers(Register<2> a, Register<2> b) { return ordered::mul(a, b); }
#if ZALTRUVMIX_WIDE_PATHS
ZALTRUVMIX_LANE_INLINE Register<4> add_registers(Register<4> a, Register<4> b) {
    Register<4> r;
    __asm__("vaddpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
}
ZALTRUVMIX_LANE_INLINE Register<4> mul_registers(Register<4> a, Register<4> b) {
    Register<4> r;
    __asm__("vmulpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
}
ZALTRUVMIX_LANE_INLINE Register<8> add_registers(Register<8> a, Register<8> b) {
    Register<8> r;
    __asm__("vaddpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
    return r;
}
ZALTRUVMIX_LANE_INLINE Register<8> mul_registers(Register<8> a, Register<8> b) {
    Register<8> r;
    __asm__("vmulpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
    return r;
}
#endif

template <int32_t W, int32_t R = 2>
struct Lanes {
    static_assert(W % R == 0, "whole registers");
    static constexpr int32_t kWidth = W;
    static constexpr int32_t kRegisterWidth = R;
    static constexpr int32_t kRegisters = W / R;
    alignas(W * sizeof(double) < kMaxAlignment ? W * sizeof(double) : kMaxAlignment) Register<R> p[kRegisters];
    // A copy of its own makes a lane vector pass and return through memory:
    // one AVX register alone would be returned in it, and GCC 12 clears the
    // register's upper half on the way out (vzeroupper) when it is wrapped
    // in a struct.
    Lanes() = default;
    ZALTRUVMIX_LANE_INLINE Lanes(const Lanes& o) {
        for (int32_t i = 0; i < kRegisters; ++i) p[i] = o.p[i];
    }
    Lanes& operator=(const Lanes&) = default;
    ZALTRUVMIX_LANE_INLINE double& operator[](int32_t i) { return reinterpret_cast<double*>(p)[i]; }
    ZALTRUVMIX_LANE_INLINE double operator[](int32_t i) const { return reinterpret_cast<const double*>(p)[i]; }
};

template <class T>
inline constexpr bool kIsLanes = false;
template <int32_t W, int32_t R>
inline constexpr bool kIsLanes<Lanes<W, R>> = true;

// A lane vector with a lane vector of its type, or with a double that every
// lane shares.
template <class A, class B>
concept Operands = (kIsLanes<A> && (std::same_as<A, B> || std::same_as<B, double>)) ||
                   (std::same_as<A, double> && kIsLanes<B>);

template <class A, class B>
using ResultOf = std::conditional_t<kIsLanes<A>, A, B>;

// Register i of an operand: of a lane vector, or a double in every lane.
template <class L>
ZALTRUVMIX_LANE_INLINE Register<L::kRegisterWidth> register_at(const L& a, int32_t i) {
    return a.p[i];
}
// A double in every lane. This header is compiled for the baseline (the
// paths include it before they name their instruction sets), where GCC 12
// builds a wide register from a double lane by lane, one masked broadcast
// per lane; one instruction does it.
ZALTRUVMIX_LANE_INLINE Register<2> broadcast(double a, Register<2>) { return Register<2>{a, a}; }
#if ZALTRUVMIX_WIDE_PATHS
ZALTRUVMIX_LANE_INLINE Register<4> broadcast(double a, Register<4>) {
    Register<4> r;
    __asm__("vbroadcastsd %1, %0" : "=x"(r) : "xm"(a));
    return r;
}
ZALTRUVMIX_LANE_INLINE Register<8> broadcast(double a, Register<8>) {
    Register<8> r;
    __asm__("vbroadcastsd %1, %0" : "=v"(r) : "xm"(a));
    return r;
}
#endif
template <class L>
ZALTRUVMIX_LANE_INLINE Register<L::kRegisterWidth> register_at(double a, int32_t) {
    return broadcast(a, Register<L::kRegisterWidth>{});
}

// - and / with the compiler's vector arithmetic, as they cannot be reordered.
template <class A, class B>
    requires Operands<A, B>
ZALTRUVMIX_LANE_INLINE auto operator+(const A& a, const B& b) {
    using L = ResultOf<A, B>;
    L r;
    for (int32_t i = 0; i < L::kRegisters; ++i) r.p[i] = add_registers(register_at<L>(a, i), register_at<L>(b, i));
    return r;
}
template <class A, class B>
    requires Operands<A, B>
ZALTRUVMIX_LANE_INLINE auto operator*(const A& a, const B& b) {
    using L = ResultOf<A, B>;
    L r;
    for (int32_t i = 0; i < L::kRegisters; ++i) r.p[i] = mul_registers(register_at<L>(a, i), register_at<L>(b, i));
    return r;
}
template <class A, class B>
    requires Operands<A, B>
ZALTRUVMIX_LANE_INLINE auto operator-(const A& a, const B& b) {
    using L = ResultOf<A, B>;
    L r;
    for (int32_t i = 0; i < L::kRegisters; ++i) r.p[i] = register_at<L>(a, i) - register_at<L>(b, i);
    return r;
}
template <class A, class B>
    requires Operands<A, B>
ZALTRUVMIX_LANE_INLINE auto operator/(const A& a, const B& b) {
    using L = ResultOf<A, B>;
    L r;
    for (int32_t i = 0; i < L::kRegisters; ++i) r.p[i] = register_at<L>(a, i) / register_at<L>(b, i);
    return r;
}

// v where `mask` is all ones, +0.0 where it is zero: a selection without a
// branch.
template <int32_t W, int32_t R>
ZALTRUVMIX_LANE_INLINE Lanes<W, R> keep_if(const Lanes<W, R>& v, uint64_t mask) {
    Lanes<W, R> r;
    for (int32_t i = 0; i < W / R; ++i)
        r.p[i] = reinterpret_cast<Register<R>>(reinterpret_cast<BitRegister<R>>(v.p[i]) & mask);
    return r;
}

// The kernels' add and mul on lanes, found by argument lookup; more
// specialised than ordered's deleted catch-all.
template <int32_t W, int32_t R, class B>
ZALTRUVMIX_LANE_INLINE Lanes<W, R> add(const Lanes<W, R>& a, const B& b) { return a + b; }
template <int32_t W, int32_t R>
ZALTRUVMIX_LANE_INLINE Lanes<W, R> add(double a, const Lanes<W, R>& b) { return a + b; }
template <int32_t W, int32_t R, class B>
ZALTRUVMIX_LANE_INLINE Lanes<W, R> mul(const Lanes<W, R>& a, const B& b) { return a * b; }
template <int32_t W, int32_t R>
ZALTRUVMIX_LANE_INLINE Lanes<W, R> mul(double a, const Lanes<W, R>& b) { return a * b; }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef ZALTRUVMIX_LANE_INLINE

}  // namespace zaltruvmix::lanes
