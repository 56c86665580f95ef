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
// partial sums lie between the start and the end; a step against the sum's
// sign, a tie, a term of 2^44 steps or more, or a non-finite term gives up.
// Giving up means the caller's plain folds.
#pragma once
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/lanes.hpp"
#include "parallel/fold_replay.hpp"

namespace zaltruvmix::em {

namespace block_fold_detail {

namespace detail = parallel::replay_detail;

// Below 2^44 steps a term, 2^18 terms sum to less than 2^62.
inline constexpr double kLimit = 0x1p44;
inline constexpr int64_t kMostTerms = int64_t{1} << 18;

// The lanes of a register of terms t/u = q (rest: q less its nearest whole
// number) whose step cannot be replayed: q not in [0, limit) (not a number
// included), with kSigned not in (-limit, limit), or a tie. On SSE2 by its
// comparisons of doubles: GCC 12 makes the generic form's comparison results
// integers there lane by lane, through general registers, on the chain of
// the running mask, and a 2-wide member's summaries took as long as the
// sequential fit.
template <bool kSigned, class F>
[[gnu::always_inline]] inline auto unsafe_lanes(F q, F rest, double limit) {
#if defined(__SSE2__)
    if constexpr (sizeof(F) == sizeof(__m128d)) {
        // The negated comparisons hold for a NaN as well.
        const __m128d below = kSigned ? _mm_cmpngt_pd(q, _mm_set1_pd(-limit)) : _mm_cmpnle_pd(_mm_setzero_pd(), q);
        const __m128d out = _mm_or_pd(below, _mm_cmpnlt_pd(q, _mm_set1_pd(limit)));
        const __m128d tie = _mm_or_pd(_mm_cmpeq_pd(rest, _mm_set1_pd(0.5)), _mm_cmpeq_pd(rest, _mm_set1_pd(-0.5)));
        return reinterpret_cast<lanes::IntRegister<2>>(_mm_or_pd(out, tie));
    } else
#endif
    {
        if constexpr (kSigned)
            return ~((q < limit) & (q > -limit)) | (rest == 0.5) | (rest == -0.5);
        else
            return ~((q >= 0.0) & (q < limit)) | (rest == 0.5) | (rest == -0.5);  // NaN is not >= 0
    }
}

// The lanes of a register of whole numbers of steps `rounded` (as doubles)
// above zero, or below it with kBelow; on SSE2 by a comparison of doubles,
// which it has for 64-bit lanes, where integers have none.
template <bool kBelow, class F>
[[gnu::always_inline]] inline auto sign_lanes(F rounded) {
#if defined(__SSE2__)
    if constexpr (sizeof(F) == sizeof(__m128d))
        return reinterpret_cast<lanes::IntRegister<2>>(kBelow ? _mm_cmplt_pd(rounded, _mm_setzero_pd())
                                                              : _mm_cmpgt_pd(rounded, _mm_setzero_pd()));
    else
#endif
        return kBelow ? rounded < 0.0 : rounded > 0.0;
}

// Whether every step of each lane of a register was safe: a term t/u
// rounding to 0 .. kLimit - 1 steps away from zero, not at a tie (-0.0 and
// the other sign's terms of less than half a step are safe). On AVX-512 by
// unsigned extremes of bits, since a comparison there makes a mask register
// whose way back into a vector is a chain of several instructions per term;
// on narrower registers, whose comparisons give vectors and which have no
// 64-bit extremes, by a mask of the lanes that were not.
template <int32_t R, bool kByExtremes = (R == 8)>
struct StepGuard;

template <int32_t R>
struct StepGuard<R, true> {
    using Bits = lanes::BitRegister<R>;
    // Of the bits of t/u + 1.5 * 2^52, which lie in [kRounder's, kRounder's
    // + kLimit) exactly for the terms of safe steps short of ties (a
    // non-finite term's sum has every exponent bit set), and of the bits of
    // |t/u - its step|, which order as the values do (0.5 at a tie).
    Bits least, greatest, farthest;

    void reset() {
        greatest = farthest = Bits{};
        least = ~Bits{};
    }
    template <class F>
    void see(F, F shifted, F rest) {
        const Bits bits = reinterpret_cast<Bits>(shifted);
        const Bits distance = reinterpret_cast<Bits>(rest) & INT64_MAX;
        least = bits < least ? bits : least;
        greatest = bits > greatest ? bits : greatest;
        farthest = distance > farthest ? distance : farthest;
    }
    void merge(const StepGuard& o) {
        least = o.least < least ? o.least : least;
        greatest = o.greatest > greatest ? o.greatest : greatest;
        farthest = o.farthest > farthest ? o.farthest : farthest;
    }
    // With terms of fewer than `limit` steps (at most 2^51: the bits of
    // doubles from 1.5 * 2^52 to 2^53 count one a step).
    bool safe(int32_t k, double limit = kLimit) const {
        const uint64_t rounder_bits = detail::bits_of(detail::kRounder);
        return (least[k] >= rounder_bits) & (greatest[k] < rounder_bits + static_cast<uint64_t>(limit)) &
               (farthest[k] < detail::bits_of(0.5));
    }
};

template <int32_t R>
struct StepGuard<R, false> {
    lanes::IntRegister<R> unsafe;

    void reset() { unsafe = lanes::IntRegister<R>{}; }
    template <class F>
    void see(F q, F, F rest) {
        unsafe |= unsafe_lanes<false>(q, rest, kLimit);
    }
    void merge(const StepGuard& o) { unsafe |= o.unsafe; }
    bool safe(int32_t k) const { return unsafe[k] == 0; }
};

}  // namespace block_fold_detail

// What one fold has seen over a block so far, lane by lane: the sum of the
// bits of its rounded terms t/u + 1.5 * 2^52, each its step plus the
// rounder's bits (which finish() takes off), and whether every step was safe.
template <class Lanes>
struct FoldSteps {
    static constexpr int32_t kRegisters = Lanes::kRegisters;
    lanes::BitRegister<Lanes::kRegisterWidth> steps[kRegisters];
    block_fold_detail::StepGuard<Lanes::kRegisterWidth> guard[kRegisters];
    int64_t terms;  // per lane
    double scale;   // 1/u, negative for a negative s (mirrored)
    double end;     // the sum after the fold, once finished
};

namespace block_fold_detail {

template <class Lanes>
bool start(FoldSteps<Lanes>& f, double s, int64_t terms) {
    const parallel::Binade binade = parallel::binade_of(s);
    if (!binade.usable || terms > kMostTerms / Lanes::kWidth) return false;
    const double magnitude = detail::power_of_two(52 - binade.exponent);
    f.scale = binade.negative ? -magnitude : magnitude;
    f.terms = terms;
    for (int32_t i = 0; i < Lanes::kRegisters; ++i) {
        f.steps[i] = lanes::BitRegister<Lanes::kRegisterWidth>{};
        f.guard[i].reset();
    }
    return true;
}

// One term in each lane of register i; a fold takes its terms register by
// register, so that only one register's state is live at a time.
template <class Lanes>
inline void step(FoldSteps<Lanes>& f, int32_t i, lanes::Register<Lanes::kRegisterWidth> term) {
    const auto q = term * f.scale;              // t/u, exact: a power-of-two scaling
    const auto shifted = q + detail::kRounder;  // the nearest integer, ties to even, in its low bits
    const auto rest = q - (shifted - detail::kRounder);
    f.guard[i].see(q, shifted, rest);
    f.steps[i] += reinterpret_cast<lanes::BitRegister<Lanes::kRegisterWidth>>(shifted);
}

// s moved by the steps, or false where a step was not safe or the walk may
// have left the binade: its start and end must lie strictly inside its
// 2^52 .. 2^53 steps (see fold_by_summary), and every partial sum lies
// between them. At 2^52 itself a term of the other sign, short of half a
// step, rounds on the finer grid below.
template <class Lanes>
bool finish(const FoldSteps<Lanes>& f, double& s) {
    // The registers merged first, then their lanes.
    StepGuard<Lanes::kRegisterWidth> guard = f.guard[0];
    lanes::BitRegister<Lanes::kRegisterWidth> register_steps = f.steps[0];
    for (int32_t i = 1; i < Lanes::kRegisters; ++i) {
        guard.merge(f.guard[i]);
        register_steps += f.steps[i];
    }
    uint64_t steps = 0;
    bool safe = true;  // gathered without a branch per lane
    for (int32_t k = 0; k < Lanes::kRegisterWidth; ++k) {
        safe &= guard.safe(k);
        steps += register_steps[k];
    }
    if (!safe) return false;
    // Modulo 2^64, as they were added.
    steps -= detail::bits_of(detail::kRounder) * static_cast<uint64_t>(f.terms * Lanes::kWidth);
    const parallel::Binade binade = parallel::binade_of(s);
    const int64_t start = static_cast<int64_t>((s < 0 ? -s : s) * (f.scale < 0 ? -f.scale : f.scale));
    const int64_t end = start + static_cast<int64_t>(steps);
    if (start <= detail::kLeastSignificand || end >= detail::kSignificandLimit) return false;
    const double magnitude = static_cast<double>(end) * detail::power_of_two(binade.exponent - 52);
    s = binade.negative ? -magnitude : magnitude;
    return true;
}

}  // namespace block_fold_detail

namespace block_fold_detail {

// The fold from s over n_rows rows, register i of row c being row(c, i).
template <class Lanes, class Row>
bool fold_by_replay(double& s, int64_t n_rows, Row&& row) {
    FoldSteps<Lanes> f;
    if (!start(f, s, n_rows)) return false;
    for (int32_t i = 0; i < Lanes::kRegisters; ++i)
        for (int64_t c = 0; c < n_rows; ++c) step(f, i, row(c, i));
    return finish(f, s);
}

}  // namespace block_fold_detail

// E's fold from s over every row; false, s untouched, where it gives up.
template <class Lanes>
bool fold_rows_by_replay(double& s, const Lanes* rows, int64_t n_rows) {
    return block_fold_detail::fold_by_replay<Lanes>(s, n_rows, [rows](int64_t c, int32_t i) { return rows[c].p[i]; });
}

// The plain fold from s over terms[0 .. n): by replay over runs of terms in
// lane vectors of Lanes, where it holds (for terms all of the sum's sign,
// as the logarithms of densities all below 1 are), term by term elsewhere.
template <class Lanes>
inline constexpr int64_t kFoldRun = 64 * Lanes::kWidth;

template <class Lanes>
double fold_by_runs(double s, const double* terms, int64_t n) {
    constexpr int64_t kRows = kFoldRun<Lanes> / Lanes::kWidth, kRun = kFoldRun<Lanes>;
    using Register = lanes::Register<Lanes::kRegisterWidth>;
    int64_t k = 0;
    for (; k + kRun <= n; k += kRun) {
        const double* run = terms + k;
        const bool replayed = block_fold_detail::fold_by_replay<Lanes>(s, kRows, [run](int64_t c, int32_t i) {
            Register r;
            __builtin_memcpy(&r, run + c * Lanes::kWidth + i * Lanes::kRegisterWidth, sizeof r);
            return r;
        });
        if (!replayed)
            for (int64_t j = 0; j < kRun; ++j) s = ordered::add(s, run[j]);
    }
    for (; k < n; ++k) s = ordered::add(s, terms[k]);
    return s;
}

// The folds of sums[0 .. n_sums) from their values, sum p over the rows
// codes[group_end[p-1] .. group_end[p]) (group_end[-1] taken as 0), one
// fold at a time in registers; `steps` holds n_sums. False, every sum
// untouched, where one of them gives up.
template <class Lanes>
bool fold_groups_by_replay(double* sums, int32_t n_sums, const int32_t* codes, const int64_t* group_end,
                           const Lanes* rows, FoldSteps<Lanes>* steps) {
    namespace d = block_fold_detail;
    for (int32_t p = 0; p < n_sums; ++p) {
        const int64_t first = p == 0 ? 0 : group_end[p - 1];
        FoldSteps<Lanes> f;
        if (!d::start(f, sums[p], group_end[p] - first)) return false;
        for (int32_t i = 0; i < Lanes::kRegisters; ++i)
            for (int64_t k = first; k < group_end[p]; ++k) d::step(f, i, rows[codes[k]].p[i]);
        steps[p] = f;
    }
    for (int32_t p = 0; p < n_sums; ++p) {
        steps[p].end = sums[p];
        if (!d::finish(steps[p], steps[p].end)) return false;
    }
    for (int32_t p = 0; p < n_sums; ++p) sums[p] = steps[p].end;
    return true;
}

}  // namespace zaltruvmix::em
