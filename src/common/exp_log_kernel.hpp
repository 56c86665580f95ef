// The vector exp and log of exp_log.hpp, for vectors of W doubles; each
// instruction set's file includes this after naming its instruction set.
//
// Both evaluate the function as a double-double hi + lo (against 200-bit
// values on 3 * 10^5 arguments: within 2^-16 of an ulp for exp, 2^-7.9 for
// log), round it, and check that rounding: when every value within the
// margin of hi + lo rounds to the same double, that double is the correctly
// rounded result, and it is the C library's as long as the library's error
// beyond half an ulp and this evaluation's together stay within the margin.
// Lanes that fail the check, and the inputs outside the range where the
// evaluation holds (non-finite, zero, subnormal, overflowing or underflowing,
// negative for log), are flagged for the caller to give to the C library.
#pragma once
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "common/exp_log_tables.hpp"

namespace zaltruvmix::exp_log_kernel {
// Internal linkage: each instruction set's copy stays in its own file, so the
// linker can never hand a wider instance to a plain SSE2 caller.
namespace {

namespace tables = exp_log_tables;

template <int32_t W>
struct Vec {
    typedef double F __attribute__((vector_size(W * sizeof(double))));
    typedef int64_t I __attribute__((vector_size(W * sizeof(double))));
    typedef uint64_t U __attribute__((vector_size(W * sizeof(double))));
};

// 1.5 * 2^52: adding it rounds a double of magnitude below 2^51 to an integer,
// which then sits in the low bits of the sum.
inline constexpr double kShifter = 0x1.8p52;
inline constexpr uint64_t kExponentBits = 0x7ff0000000000000;
inline constexpr uint64_t kMantissaBits = 0x000fffffffffffff;
inline constexpr double kSmallestNormal = 0x1p-1022;
inline constexpr double kLargest = 0x1.fffffffffffffp+1023;

// Results closer than this many ulps to a rounding boundary go to the C
// library. A margin must cover the C library's own error beyond half an ulp
// (glibc 2.36 here: 0.0071 ulps for exp, 0.0129 for log, the most over 10^8
// arguments each; see bench/README.md) plus this evaluation's, with room to
// spare; each doubling of a margin doubles the share of scalar calls (3% and
// 6% here).
inline constexpr double kExpMargin = 0x1p-6;
inline constexpr double kLogMargin = 0x1p-5;

// exp's range here: results normal and finite whatever the rounding of k.
inline constexpr double kExpLowest = -707.0;
inline constexpr double kExpHighest = 709.0;

template <class To, class From>
inline To bits_as(From v) {
    return __builtin_bit_cast(To, v);
}

// One bit per lane of a mask, lane 0 lowest. A template, so that each width's
// instruction is compiled only in the file of the instruction set that has it
// (the preprocessor does not see the instruction sets those files name).
template <int32_t W>
inline uint64_t lane_bits(typename Vec<W>::I mask) {
    if constexpr (W == 2) return static_cast<uint64_t>(_mm_movemask_pd(reinterpret_cast<__m128d>(mask)));
    if constexpr (W == 4) return static_cast<uint64_t>(_mm256_movemask_pd(reinterpret_cast<__m256d>(mask)));
    if constexpr (W == 8) return _mm512_movepi64_mask(reinterpret_cast<__m512i>(mask));
}

// table[j[i]] in every lane i (one gather per vector was measured slower).
template <int32_t W>
inline typename Vec<W>::F lookup(const double* table, typename Vec<W>::U j) {
    typename Vec<W>::F v;
    for (int32_t i = 0; i < W; ++i) v[i] = table[j[i]];
    return v;
}

template <int32_t W>
struct Result {
    typename Vec<W>::F value;
    typename Vec<W>::I to_scalar;  // all ones in lanes the caller computes itself
    // The double-double before rounding, for the search of the check's inputs.
    typename Vec<W>::F hi, lo;
};

// The lanes where a value within margin ulps of hi + lo would not round to y,
// the rounded hi + lo.
template <int32_t W>
inline typename Vec<W>::I uncertain(typename Vec<W>::F hi, typename Vec<W>::F lo, typename Vec<W>::F y,
                                    double margin) {
    using F = typename Vec<W>::F;
    using U = typename Vec<W>::U;
    // 2^(exponent of y) * margin * 2^-52: margin ulps of y (of a normal y).
    const F m = bits_as<F>(bits_as<U>(y) & kExponentBits) * (margin * 0x1p-52);
    return (hi + (lo - m)) != (hi + (lo + m));
}

// exp(x) = 2^(k/N) exp(r), x = k ln2/N + r with |r| <= ln2/(2N) (a little
// more from the rounding of k), exp(r) by its Taylor series to r^6.
template <int32_t W>
inline Result<W> exp_vector(typename Vec<W>::F x) {
    using F = typename Vec<W>::F;
    using I = typename Vec<W>::I;
    using U = typename Vec<W>::U;
    const F magnitude = bits_as<F>(bits_as<U>(x) & ~(U{} + (uint64_t{1} << 63)));
    // The lanes outside compute garbage harmlessly: table indices are masked
    // and the integer arithmetic is unsigned.
    const I in_range = (magnitude >= kSmallestNormal) & (x >= kExpLowest) & (x <= kExpHighest);

    const F kd = x * tables::kNByLn2 + kShifter;
    const F kf = kd - kShifter;
    const U k = bits_as<U>(kd) - bits_as<uint64_t>(kShifter);  // two's complement in 64 bits
    // x - k ln2/N as rh0 + rl0: k * head is exact (17 + 36 bits) and so is its
    // difference from x (the two are within a factor of two unless k is 0).
    const F r1 = x - kf * tables::kLn2ByNHead;
    // Exact where |r1| >= |the tail term|; elsewhere both are below 2^-29 and
    // the error below 2^-82.
    const F p = kf * tables::kLn2ByNTail;
    const F rh0 = r1 - p;
    const F rl0 = (r1 - rh0) - p;
    // rh on 27 bits, so that its product with a 26-bit table head is exact.
    const F rh = bits_as<F>(bits_as<U>(rh0) & ~(U{} + ((uint64_t{1} << 26) - 1)));
    const F rl = (rh0 - rh) + rl0;
    // r^2 (1/2 + r/6 + r^2/24 + r^3/120 + r^4/720), in pairs of terms to
    // shorten the chain of dependent operations.
    const F r2 = rh0 * rh0;
    const F q = r2 * ((0.5 + rh0 * (1.0 / 6)) + (r2 * (1.0 / 24 + rh0 * (1.0 / 120)) + (r2 * r2) * (1.0 / 720)));

    const U j = k & (U{} + (tables::kSize - 1));
    const F head = lookup<W>(tables::kExpHead, j), tail = lookup<W>(tables::kExpTail, j);
    // (head + tail)(1 + r + q) = head + head rh + [head (rl + q) + tail (1 + r + q)].
    const F a = head * rh;
    const F b = head * (rl + q) + (tail + tail * (rh0 + q));
    const F hi = head + a;  // |a| < head: its error is exact as a - (hi - head)
    const F lo = (a - (hi - head)) + b;
    const F y = hi + lo;

    // 2^(k >> 7) from the bits: k + 1023 * 128 is positive in this range.
    const U biased = k + (U{} + uint64_t{1023} * tables::kSize);
    const F scale = bits_as<F>((biased << 45) & kExponentBits);
    return {y * scale, ~in_range | uncertain<W>(hi, lo, y, kExpMargin), hi, lo};
}

// log(x) = e ln2 - log(c) + log(1 + r), x = 2^e m, r = m c - 1 exactly with
// |r| <= 2^-8 (c from the table of m's interval), log(1 + r) by its Taylor
// series to r^8. 1.0 lies in the middle of an interval whose c is 1, so that
// near 1 the result is r and its small corrections, without cancellation.
template <int32_t W>
inline Result<W> log_vector(typename Vec<W>::F x) {
    using F = typename Vec<W>::F;
    using I = typename Vec<W>::I;
    using U = typename Vec<W>::U;
    const I in_range = (x >= kSmallestNormal) & (x <= kLargest);  // the rest as in exp_vector
    const U bits = bits_as<U>(x);

    // t = bits - offset + 2^63 lies in [0, 2^64): its top 12 bits are e + 2048,
    // its low 52 bits m's.
    const U t = bits - tables::kLogOffset + (uint64_t{1} << 63);
    const U biased_e = t >> 52;
    const F e = bits_as<F>(biased_e + bits_as<uint64_t>(kShifter)) - (kShifter + 2048.0);
    const F m = bits_as<F>((t & kMantissaBits) + tables::kLogOffset);
    const U j = (t >> 45) & (U{} + (tables::kSize - 1));
    const F c = lookup<W>(tables::kLogC, j), log_head = lookup<W>(tables::kLogHead, j),
            log_tail = lookup<W>(tables::kLogTail, j);
    // m c - 1 exactly: m split into 33 and 20 bits, c has 20.
    const F mh = bits_as<F>(bits_as<U>(m) & ~(U{} + ((uint64_t{1} << 20) - 1)));
    const F ml = m - mh;
    // m c - 1 is exact, and |ml c| < 2^-32 is below it unless m c - 1 is 0.
    const F r1 = mh * c - 1.0;
    const F p = ml * c;
    const F rh = r1 + p;
    const F rl = p - (rh - r1);
    // r^2 (-1/2 + r/3 - r^2/4 + r^3/5 - r^4/6 + r^5/7 - r^6/8), in pairs.
    const F r2 = rh * rh;
    const F q = r2 * ((-0.5 + rh * (1.0 / 3)) + (r2 * (-0.25 + rh * 0.2) +
                                                (r2 * r2) * ((-1.0 / 6 + rh * (1.0 / 7)) + r2 * -0.125)));
    // e ln2 head + log head is exact: both on the grid of 2^-42, below 2^11;
    // it is 0 or larger than |rh| (the intervals are twice as wide as r).
    const F h = e * tables::kLn2Head + log_head;
    const F hi = h + rh;
    const F err = rh - (hi - h);
    // log(1 + rh + rl) = rh + rl (1 - rh) + q(rh), to well below the error of q.
    const F lo = err + (((e * tables::kLn2Tail + log_tail) + (rl - rh * rl)) + q);
    const F y = hi + lo;
    return {y, ~in_range | uncertain<W>(hi, lo, y, kLogMargin), hi, lo};
}

// y[i] = f(x[i]) for n values; y must not overlap x. Up to 64 values at a
// time: first the vector results without a branch, so that the evaluations
// overlap, then the flagged ones by `scalar`.
template <int32_t W, class Kernel>
inline void apply(Kernel kernel, double (*scalar)(double), const double* x, double* y, int64_t n) {
    using F = typename Vec<W>::F;
    for (int64_t start = 0; start < n; start += 64) {
        const int32_t count = n - start < 64 ? static_cast<int32_t>(n - start) : 64;
        uint64_t flagged = 0;
        int32_t i = 0;
        for (; i + W <= count; i += W) {
            F v;
            std::memcpy(&v, x + start + i, sizeof v);
            const Result<W> r = kernel(v);
            std::memcpy(y + start + i, &r.value, sizeof r.value);
            flagged |= lane_bits<W>(r.to_scalar) << i;
        }
        for (; i < count; ++i) flagged |= uint64_t{1} << i;  // fewer than W left
        for (; flagged != 0; flagged &= flagged - 1) {
            const int64_t k = start + __builtin_ctzll(flagged);
            y[k] = scalar(x[k]);
        }
    }
}

}  // namespace
}  // namespace zaltruvmix::exp_log_kernel
