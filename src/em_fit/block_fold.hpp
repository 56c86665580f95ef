// Folds over the rows of a block by exact replay (parallel/fold_replay.hpp):
// while a running sum s stays in one binade, adding t moves it by the nearest
// whole number of grid steps to t/u, so the block moves it by the sum of
// those steps, an integer sum that lane vectors take in any order. The rows
// are read as they lie; each fold is the sequential one term by term. E is
// one such fold over every row; the pattern masses are one per pattern, each
// over the rows of its configurations.
//
// Simpler than the chunk summaries: a tie, a term of 2^44 steps or more, or a
// non-finite term gives up, and the partial sums are bounded by the sums of
// the positive and of the negative steps, which can only give up more often.
// Giving up means the caller's plain folds.
#pragma once
#include <cstdint>

#include "common/lanes.hpp"
#include "parallel/fold_replay.hpp"

namespace zaltruvmix::em {

// The steps one fold has taken over a block so far.
template <class Lanes>
struct FoldSteps {
    static constexpr int32_t kRegisters = Lanes::kRegisters;
    lanes::BitRegister<Lanes::kRegisterWidth> up[kRegisters], down[kRegisters];  // the negative ones negated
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
        f.up[i] = f.down[i] = lanes::BitRegister<Lanes::kRegisterWidth>{};
        f.give_up[i] = lanes::IntRegister<Lanes::kRegisterWidth>{};
    }
    return true;
}

template <class Lanes>
inline void step(FoldSteps<Lanes>& f, const Lanes& row) {
    using I = lanes::IntRegister<Lanes::kRegisterWidth>;
    using U = lanes::BitRegister<Lanes::kRegisterWidth>;
    const uint64_t rounder_bits = detail::bits_of(detail::kRounder);
    for (int32_t i = 0; i < Lanes::kRegisters; ++i) {
        const auto q = row.p[i] * f.scale;        // t/u, exact: a power-of-two scaling
        const auto shifted = q + detail::kRounder;  // the nearest integer, ties to even, in its low bits
        const auto rest = q - (shifted - detail::kRounder);
        f.give_up[i] |= ~((q < kLimit) & (q > -kLimit)) | (rest == 0.5) | (rest == -0.5);
        const I steps = reinterpret_cast<I>(reinterpret_cast<U>(shifted) - rounder_bits);
        f.up[i] += reinterpret_cast<U>(steps & (steps > 0));
        f.down[i] += reinterpret_cast<U>(-steps & (steps < 0));
    }
}

// s moved by the steps, or false where a partial sum may have left the
// binade: every one lies between start - down and start + up, which must be
// strictly inside its 2^52 .. 2^53 steps (see fold_by_summary).
template <class Lanes>
bool finish(const FoldSteps<Lanes>& f, double& s) {
    uint64_t up = 0, down = 0;
    for (int32_t i = 0; i < Lanes::kRegisters; ++i)
        for (int32_t k = 0; k < Lanes::kRegisterWidth; ++k) {
            if (f.give_up[i][k] != 0) return false;
            up += f.up[i][k];
            down += f.down[i][k];
        }
    const parallel::Binade binade = parallel::binade_of(s);
    const int64_t start = static_cast<int64_t>((s < 0 ? -s : s) * (f.scale < 0 ? -f.scale : f.scale));
    const int64_t least = start - static_cast<int64_t>(down), greatest = start + static_cast<int64_t>(up);
    if (least <= detail::kLeastSignificand || greatest >= detail::kSignificandLimit) return false;
    const double end = static_cast<double>(start + static_cast<int64_t>(up) - static_cast<int64_t>(down)) *
                       detail::power_of_two(binade.exponent - 52);
    s = binade.negative ? -end : end;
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

// The folds of sums[0 .. n_sums) from their values, row c adding to
// sums[slot_of[c]] (a slot of n_sums or more: to none); `steps` holds n_sums.
// False, every sum untouched, where one of them gives up.
template <class Lanes>
bool fold_slots_by_replay(double* sums, int32_t n_sums, const int32_t* slot_of, const Lanes* rows, int64_t n_rows,
                          FoldSteps<Lanes>* steps) {
    namespace d = block_fold_detail;
    if (n_rows > d::kMostTerms / Lanes::kWidth) return false;
    for (int32_t p = 0; p < n_sums; ++p)
        if (!d::start(steps[p], sums[p])) return false;
    for (int64_t c = 0; c < n_rows; ++c)
        if (slot_of[c] < n_sums) d::step(steps[slot_of[c]], rows[c]);
    for (int32_t p = 0; p < n_sums; ++p) {
        double s = sums[p];
        if (!d::finish(steps[p], s)) return false;
    }
    for (int32_t p = 0; p < n_sums; ++p) d::finish(steps[p], sums[p]);
    return true;
}

}  // namespace zaltruvmix::em
