// Rows of z between their place in z (one observation's configurations side
// by side) and a block's lane vectors (one configuration's observations side
// by side). Moving doubles changes no bit; what differs is the cost: on
// AVX-512 each register of eight observations goes eight configurations at
// a time through an 8 x 8 transpose in registers, 24 shuffles for 64
// doubles, where the compiler's own loop took 48.
//
// Included by the engine's templates only: the shuffles are compiled for the
// instruction set of the path that instantiates them.
#pragma once
#include <cstdint>
#include <type_traits>

#include "common/lanes.hpp"

namespace zaltruvmix::em::lane_transpose {

template <class Lanes>
inline constexpr bool kInRegisters = Lanes::kRegisterWidth == 8;

namespace detail {

using Octet = lanes::Register<8>;
typedef int64_t Index __attribute__((vector_size(8 * sizeof(int64_t))));

// m[k] = (in[0][k], ..., in[7][k]) for the eight rows in[0 .. 7]. A template
// inlined into each caller, so that it is never one function compiled for
// one path and called from another.
template <class Octet>
[[gnu::always_inline]] inline void transpose(const Octet in[8], Octet m[8]) {
    Octet t[8], u[8];
    for (int32_t i = 0; i < 8; i += 2) {
        t[i] = __builtin_shuffle(in[i], in[i + 1], Index{0, 8, 2, 10, 4, 12, 6, 14});
        t[i + 1] = __builtin_shuffle(in[i], in[i + 1], Index{1, 9, 3, 11, 5, 13, 7, 15});
    }
    for (int32_t i = 0; i < 8; i += 4)
        for (int32_t j = 0; j < 2; ++j) {
            u[i + j] = __builtin_shuffle(t[i + j], t[i + j + 2], Index{0, 1, 8, 9, 4, 5, 12, 13});
            u[i + j + 2] = __builtin_shuffle(t[i + j], t[i + j + 2], Index{2, 3, 10, 11, 6, 7, 14, 15});
        }
    for (int32_t j = 0; j < 4; ++j) {
        m[j] = __builtin_shuffle(u[j], u[j + 4], Index{0, 1, 2, 3, 8, 9, 10, 11});
        m[j + 4] = __builtin_shuffle(u[j], u[j + 4], Index{4, 5, 6, 7, 12, 13, 14, 15});
    }
}

}  // namespace detail

// rows[lane][c] = block[c][lane] for c < n_config and every lane below `lanes`.
template <class Lanes>
inline void store_rows(const Lanes* block, double* const* rows, int32_t lanes, int64_t n_config) {
    int64_t c = 0;
    if constexpr (kInRegisters<Lanes>) {
        if (lanes == Lanes::kWidth)
            for (; c + 8 <= n_config; c += 8)
                for (int32_t r = 0; r < Lanes::kRegisters; ++r) {
                    detail::Octet in[8], m[8];
                    for (int32_t i = 0; i < 8; ++i) in[i] = block[c + i].p[r];
                    detail::transpose(in, m);
                    for (int32_t lane = 0; lane < 8; ++lane)
                        __builtin_memcpy(rows[r * 8 + lane] + c, &m[lane], sizeof m[lane]);
                }
    }
    for (int32_t lane = 0; lane < lanes; ++lane)
        for (int64_t k = c; k < n_config; ++k) rows[lane][k] = block[k][lane];
}

// block[c][lane] = rows[lane][c] for c < n_config and every lane.
template <class Lanes>
inline void load_rows(const double* const* rows, Lanes* block, int64_t n_config) {
    int64_t c = 0;
    if constexpr (kInRegisters<Lanes>) {
        for (; c + 8 <= n_config; c += 8)
            for (int32_t r = 0; r < Lanes::kRegisters; ++r) {
                detail::Octet in[8], m[8];
                for (int32_t lane = 0; lane < 8; ++lane)
                    __builtin_memcpy(&in[lane], rows[r * 8 + lane] + c, sizeof in[lane]);
                detail::transpose(in, m);
                for (int32_t i = 0; i < 8; ++i) block[c + i].p[r] = m[i];
            }
    }
    for (; c < n_config; ++c)
        for (int32_t lane = 0; lane < Lanes::kWidth; ++lane) block[c][lane] = rows[lane][c];
}

namespace detail {

// f(width) with a width of 1 to 4 as a constant, so that the compiler's
// strided loads and stores of short rows vectorise; false for wider rows.
template <class F>
inline bool with_short_width(int64_t width, F&& f) {
    switch (width) {
        case 1: return f(std::integral_constant<int64_t, 1>()), true;
        case 2: return f(std::integral_constant<int64_t, 2>()), true;
        case 3: return f(std::integral_constant<int64_t, 3>()), true;
        case 4: return f(std::integral_constant<int64_t, 4>()), true;
        default: return false;
    }
}

}  // namespace detail

// Short rows of a whole block, which lie side by side from `base`:
// block[c][lane] = base[lane * width + c] for c < width and every lane.
// False, nothing moved, for rows of more than four.
template <class Lanes>
inline bool load_short_rows(const double* base, Lanes* block, int64_t width) {
    return detail::with_short_width(width, [&](auto w) {
        for (int64_t c = 0; c < w(); ++c)
            for (int32_t lane = 0; lane < Lanes::kWidth; ++lane) block[c][lane] = base[lane * w() + c];
    });
}

// base[lane * width + c] = block[c][lane], as load_short_rows reads them.
template <class Lanes>
inline bool store_short_rows(const Lanes* block, double* base, int64_t width) {
    return detail::with_short_width(width, [&](auto w) {
        for (int32_t lane = 0; lane < Lanes::kWidth; ++lane)
            for (int64_t c = 0; c < w(); ++c) base[lane * w() + c] = block[c][lane];
    });
}

}  // namespace zaltruvmix::em::lane_transpose
