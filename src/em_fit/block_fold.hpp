// Folds over the rows of a block by exact replay (parallel/fold_replay.hpp):
// while a running sum s stays in one binade, adding t moves it by the nearest
// whole number of grid steps to t/u, so the block moves it by the sum of
// those steps, an integer sum that lane vectors take in any order. The rows
// are read as they lie; each fold is the sequential one term by term. E is
// one such fold over every row; the pattern masses are one per pattern, each
// over the rows of its configurations.
//
// Simpler than the chunk summaries: the terms of these folds (rows of z)
// cannot be of the other sign than the sum, so a fold walks one way and its
// partial sums lie between the start and the end; a term of the other sign,
// a tie, a term of 2^44 steps or more, or a non-finite term gives up. Giving
// up means the caller's plain folds.
#pragma once
#include <cstdint>

#include "common/lanes.hpp"
#include "parallel/fold_replay.hpp"

namespace zaltruvmix::em {

// The steps one fold has taken over a block so far, away from zero.
template <class Lanes>
struct FoldSteps {
    static constexpr int32_t kRegisters = Lanes::kRegisters;
    lanes::BitRegister<Lanes::kRegisterWidth> steps[kRegisters];
    lanes::IntRegister<Lanes::kRegisterWidth> give_up[kRegisters];
    double scale;  // 1/u, negative for a negative s (mirrored)
};

namespace block_fold_detail {

namespace detail = parallel::replay_detail;

// Below 2^44 steps a term, 2^18 terms sum to less than 2^62.
inline constexpr double kLimit = 0x1p44;
inline constexpr int64_t kMostTerms = int64_t{1} << 18;

template <class Lanes>
bool start(FoldSteps<Lanes>& f, double s) {
    const parallel::Binade binade = parallel::binade_of(s);
    if (!binade.usable) return false;
    const double magnitude = detail::power_of_two(52 - binade.exponent);
    f.scale = binade.negative ? -magnitude : magnitude;
    for (int32_t i = 0; i < Lanes::kRegisters; ++i) {
        f.steps[i] = lanes::BitRegister<Lanes::kRegisterWidth>{};
        f.give_up[i] = lanes::IntRegister<Lanes::kRegisterWidth>{};
    }
    return true;
}

template <class Lanes>
inline void step(FoldSteps<Lanes>& f, const Lanes& row) {
    using U = lanes::BitRegister<Lanes::kRegisterWidth>;
    const uint64_t rounder_bits = detail::bits_of(detail::kRounder);
    for (int32_t i = 0; i < Lanes::kRegisters; ++i) {
        const auto q = row.p[i] * f.scale;        // t/u, exact: a power-of-two scaling
        const auto shifted = q + detail::kRounder;  // the nearest integer, ties to even, in its low bits
        const auto rest = q - (shifted - detail::kRounder);
        // -0.0 passes (its step is 0); NaN does not.
        f.give_up[i] |= ~((q >= 0.0) & (q < kLimit)) | (rest == 0.5) | (rest == -0.5);
        f.steps[i] += reinterpret_cast<U>(shifted) - rounder_bits;
    }
}

// s moved by the steps, or false where the walk may have left the binade:
// its end must lie strictly inside its 2^52 .. 2^53 steps (see
// fold_by_summary), and every partial sum lies between its start and end.
template <class Lanes>
bool finish(const FoldSteps<Lanes>& f, double& s) {
    uint64_t steps = 0;
    for (int32_t i = 0; i < Lanes::kRegisters; ++i)
        for (int32_t k = 0; k < Lanes::kRegisterWidth; ++k) {
            if (f.give_up[i][k] != 0) return false;
            steps += f.steps[i][k];
        }
    const parallel::Binade binade = parallel::binade_of(s);
    const int64_t start = static_cast<int64_t>((s < 0 ? -s : s) * (f.scale < 0 ? -f.scale : f.scale));
    const int64_t end = start + static_cast<int64_t>(steps);
    if (end >= detail::kSignificandLimit) return false;
    const double magnitude = static_cast<double>(end) * detail::power_of_two(binade.exponent - 52);
    s = binade.negative ? -magnitude : magnitude;
    return true;
}

}  // namespace block_fold_detail

// E's fold from s over every row; false, s untouched, where it gives up.
template <class Lanes>
bool fold_rows_by_replay(double& s, const Lanes* rows, int64_t n_rows) {
    namespace d = block_fold_detail;
    FoldSteps<Lanes> f;
    if (n_rows > d::kMostTerms / Lanes::kWidth || !d::start(f, s)) return false;
    for (int64_t c = 0; c < n_rows; ++c) d::step(f, rows[c]);
    return d::finish(f, s);
}

// The folds of sums[0 .. n_sums) from their values, sum p over the rows
// codes[group_end[p-1] .. group_end[p]) (group_end[-1] taken as 0), one
// fold at a time in registers; `steps` holds n_sums. False, every sum
// untouched, where one of them gives up.
template <class Lanes>
bool fold_groups_by_replay(double* sums, int32_t n_sums, const int32_t* codes, const int64_t* group_end,
                           const Lanes* rows, FoldSteps<Lanes>* steps) {
    namespace d = block_fold_detail;
    int64_t k = 0;
    for (int32_t p = 0; p < n_sums; ++p) {
        FoldSteps<Lanes> f;
        if (group_end[p] - k > d::kMostTerms / Lanes::kWidth || !d::start(f, sums[p])) return false;
        for (; k < group_end[p]; ++k) d::step(f, rows[codes[k]]);
        steps[p] = f;
    }
    for (int32_t p = 0; p < n_sums; ++p) {
        double s = sums[p];
        if (!d::finish(steps[p], s)) return false;
    }
    for (int32_t p = 0; p < n_sums; ++p) d::finish(steps[p], sums[p]);
    return true;
}

}  // namespace zaltruvmix::em
