// Sizes and flat indices in 64-bit arithmetic that reports overflow instead
// of wrapping. A size that does not fit is storage that cannot be had, so
// every result here is either exact or kOverflow, and kOverflow propagates.
#pragma once
#include <cstdint>
#include <limits>

namespace zaltruvmix::checked {

inline constexpr int64_t kOverflow = -1;

// a * b for a, b >= 0; kOverflow when an operand is negative (kOverflow
// included) or the product passes 2^63 - 1.
inline int64_t product(int64_t a, int64_t b) {
    int64_t r;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) return kOverflow;
    return r;
}

// a + b for a, b >= 0, with the same rule.
inline int64_t sum(int64_t a, int64_t b) {
    int64_t r;
    if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &r)) return kOverflow;
    return r;
}

// base^exponent for base, exponent >= 0, or kOverflow when it passes `limit`.
// 0^0 is 1. Bases 0 and 1 need no loop, so huge exponents cost nothing.
inline int64_t power(int64_t base, int64_t exponent, int64_t limit = std::numeric_limits<int64_t>::max()) {
    if (base < 0 || exponent < 0) return kOverflow;
    if (base <= 1) return exponent == 0 ? 1 : base;
    int64_t p = 1;
    for (int64_t j = 0; j < exponent; ++j) {
        p = product(p, base);
        if (p == kOverflow || p > limit) return kOverflow;
    }
    return p;
}

}  // namespace zaltruvmix::checked
