// Summaries of many folds over one chunk of observations, taken by the member
// of a team that makes the chunk's terms, from its lane vectors while they are
// in registers (parallel/fold_replay.hpp has the arithmetic). Each fold is
// summarised on the grid of the binade its running sum is guessed to lie in,
// and on the neighbouring one as well where the guess comes near a binade's
// edge, so that a guess a little off still gives a summary that holds, and
// a chunk whose running sum crosses an edge holds on either side of it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/lanes.hpp"
#include "em_fit/block_fold.hpp"
#include "parallel/fold_replay.hpp"

namespace zaltruvmix::em {

// The steps of `n_folds` folds over a chunk, on the grids guessed for each,
// segment by segment: a chunk whose summary does not hold (its running sum
// crosses a binade's edge, say) is continued segment by segment, and only the
// segment that does not hold either is folded plainly.
template <class Lanes>
class ChunkFolds {
    static constexpr int32_t kRegisters = Lanes::kRegisters;
    using Bits = lanes::BitRegister<Lanes::kRegisterWidth>;
    using Ints = lanes::IntRegister<Lanes::kRegisterWidth>;
    // Terms that cannot be negative are guarded by the extremes of their
    // bits where registers are AVX-512's (block_fold.hpp says why).
    static constexpr bool kByExtremes = Lanes::kRegisterWidth == 8;
    struct NoExtremes {
        void reset() {}
    };
    using Extremes = std::conditional_t<kByExtremes, block_fold_detail::StepGuard<8, true>, NoExtremes>;

    // One fold's steps on one grid over the segment, in one register: a
    // term's registers all go into the same one, since only the totals
    // count (sums modulo 2^64, extremes, flags). A register a lane vector
    // (3 KB a grid for 64 lanes of AVX-512) made the states of a block's
    // folds outgrow the first-level cache, and a member's pass at three
    // configurations a third dearer than the sequential one. Aligned as the
    // widest registers, whose types outside the wide paths' code align less.
    // Guarded by extremes, `up` sums the bits of t/u + 1.5 * 2^52, each its
    // step plus the rounder's bits, terms_ * kWidth of them in all.
    struct alignas(lanes::kMaxAlignment) Steps {
        Bits up, down;  // the negative ones negated
        Ints give_up;
        Extremes extremes;
        double scale;  // 1/u, negative for a negative running sum (mirrored)
        double limit;  // the largest step a term may take
    };
    // The same over the chunk's segments so far.
    struct Totals {
        parallel::Binade binade;
        uint64_t up, down;
        bool gave_up;
    };

public:
    explicit ChunkFolds(int32_t n_folds)
        : steps_(2 * static_cast<size_t>(n_folds)), terms_(steps_.size()), totals_(steps_.size()), grids_(n_folds) {}

    // Starts fold f on the grids of a running sum guessed to go from `first`
    // to `last` over the chunk, whose segments give it at most `most_terms`
    // terms each: then no segment's sum of steps can reach 2^62 (a chunk's
    // that would holds no summary).
    void start(int32_t f, double first, double last, int64_t most_terms) {
        double representative[2];
        start_on(f, representative, parallel::guessed_binades(first, last, representative), most_terms);
    }

    // Starts fold f on the grids of the binades of representative[0 ..
    // grids), grids 1 or 2.
    void start_on(int32_t f, const double* representative, int32_t grids, int64_t most_terms) {
        grids_[f] = grids;
        const double limit = std::min(parallel::replay_detail::kTermLimit, 0x1p62 / static_cast<double>(most_terms));
        for (int32_t g = 0; g < grids_[f]; ++g) {
            Totals& t = totals_[index(f, g)];
            t = {parallel::binade_of(representative[g]), 0, 0, false};
            Steps& s = steps_[index(f, g)];
            const double magnitude = t.binade.usable ? parallel::replay_detail::power_of_two(52 - t.binade.exponent) : 0.0;
            s.scale = t.binade.negative ? -magnitude : magnitude;
            s.limit = limit;
            clear(s);
            terms_[index(f, g)] = 0;
        }
    }

    // Every lane of `terms` added to fold f (each lane one term; their order
    // does not matter for the totals). kNonNegative: the fold's terms are
    // never negative but where its summary is to give up, which takes fewer
    // operations a term.
    template <bool kNonNegative>
    [[gnu::always_inline]] inline void add(int32_t f, const Lanes& terms) {
        for (int32_t g = 0; g < grids_[f]; ++g) {
            step<kNonNegative>(steps_[index(f, g)], terms);
            if constexpr (kNonNegative && kByExtremes) ++terms_[index(f, g)];
        }
    }

    // rows[0 .. n) added to fold f, its steps held in registers meanwhile.
    template <bool kNonNegative>
    [[gnu::always_inline]] inline void add_rows(int32_t f, const Lanes* rows, int64_t n) {
        add_each<kNonNegative>(f, n, [rows](int64_t c) -> const Lanes& { return rows[c]; });
    }

    // rows[codes[0 .. n)] added to fold f, likewise.
    template <bool kNonNegative>
    [[gnu::always_inline]] inline void add_codes(int32_t f, const Lanes* rows, const int32_t* codes, int64_t n) {
        add_each<kNonNegative>(f, n, [rows, codes](int64_t c) -> const Lanes& { return rows[codes[c]]; });
    }

    // Fold f's summary of the segment just ended, which then counts towards
    // the chunk's. A grid where a term gave up (a tie, a term too large for
    // the grid, a term not finite) or whose binade is unusable holds none.
    parallel::FoldSummary end_segment(int32_t f) {
        parallel::FoldSummary summary;
        for (int32_t g = 0; g < grids_[f]; ++g) {
            Steps& s = steps_[index(f, g)];
            Totals& t = totals_[index(f, g)];
            uint64_t up = 0, down = 0;
            bool gave_up = false;
            for (int32_t k = 0; k < Lanes::kRegisterWidth; ++k) {
                gave_up |= s.give_up[k] != 0;
                if constexpr (kByExtremes) gave_up |= !s.extremes.safe(k, s.limit);
                up += s.up[k];
                down += s.down[k];
            }
            // Modulo 2^64, as they were added.
            if constexpr (kByExtremes) up -= rounder_bits() * static_cast<uint64_t>(terms_[index(f, g)] * Lanes::kWidth);
            clear(s);
            terms_[index(f, g)] = 0;
            constexpr uint64_t kMost = uint64_t{1} << 62;
            t.gave_up |= gave_up || up > kMost - t.up || down > kMost - t.down;
            t.up += up;
            t.down += down;
            if (t.binade.usable && !gave_up) summary.on[g] = {t.binade, up, down};
        }
        return summary;
    }

    // Fold f's summary of the whole chunk, once its last segment has ended.
    parallel::FoldSummary finish(int32_t f) const {
        parallel::FoldSummary summary;
        for (int32_t g = 0; g < grids_[f]; ++g) {
            const Totals& t = totals_[index(f, g)];
            if (t.binade.usable && !t.gave_up) summary.on[g] = {t.binade, t.up, t.down};
        }
        return summary;
    }

    // What fold f's terms add, as its steps on its first usable grid over
    // the segments so far make it: each term rounded to that grid, so within
    // half a step a term of their sum where their steps are exact, which
    // ties do not spoil. A term of more than half the grid's binade (of no
    // partial sum the guess expected) counts less than it is.
    double estimate(int32_t f) const {
        for (int32_t g = 0; g < grids_[f]; ++g) {
            const Totals& t = totals_[index(f, g)];
            if (!t.binade.usable) continue;
            const double steps = static_cast<double>(static_cast<int64_t>(t.up - t.down));
            return (t.binade.negative ? -steps : steps) * parallel::replay_detail::power_of_two(t.binade.exponent - 52);
        }
        return 0.0;
    }

private:
    template <bool kNonNegative, class Row>
    [[gnu::always_inline]] inline void add_each(int32_t f, int64_t n, Row&& row) {
        for (int32_t g = 0; g < grids_[f]; ++g) {
            Steps s = steps_[index(f, g)];
            for (int64_t c = 0; c < n; ++c) step<kNonNegative>(s, row(c));
            steps_[index(f, g)] = s;
            if constexpr (kNonNegative && kByExtremes) terms_[index(f, g)] += n;
        }
    }
    template <bool kNonNegative>
    [[gnu::always_inline]] static inline void step(Steps& s, const Lanes& terms) {
        namespace d = parallel::replay_detail;
        const uint64_t rounder_bits = d::bits_of(d::kRounder);
        for (int32_t i = 0; i < kRegisters; ++i) {
            const auto q = terms.p[i] * s.scale;   // t/u, exact: a power-of-two scaling
            const auto shifted = q + d::kRounder;  // the nearest integer, ties to even, in its low bits
            const auto rounded = shifted - d::kRounder;
            const auto rest = q - rounded;
            const Bits steps = reinterpret_cast<Bits>(shifted) - rounder_bits;
            if constexpr (kNonNegative && kByExtremes) {
                // A term of the other sign short of half a step takes none:
                // a summary holds only where every partial sum lies a step
                // or more above the binade's floor, where such a term
                // leaves the sum as it is.
                s.extremes.see(q, shifted, rest);
                s.up += reinterpret_cast<Bits>(shifted);
            } else if constexpr (kNonNegative) {
                s.give_up |= block_fold_detail::unsafe_lanes<false>(q, rest, s.limit);
                s.up += steps;
            } else {
                // A step's sign is its rounded term's, where it can be replayed.
                const Ints signed_steps = reinterpret_cast<Ints>(steps);
                s.give_up |= block_fold_detail::unsafe_lanes<true>(q, rest, s.limit);
                s.up += reinterpret_cast<Bits>(signed_steps & block_fold_detail::sign_lanes<false>(rounded));
                s.down += reinterpret_cast<Bits>(-signed_steps & block_fold_detail::sign_lanes<true>(rounded));
            }
        }
    }
    static size_t index(int32_t f, int32_t g) { return 2 * static_cast<size_t>(f) + static_cast<size_t>(g); }
    static uint64_t rounder_bits() { return parallel::replay_detail::bits_of(parallel::replay_detail::kRounder); }
    static void clear(Steps& s) {
        s.up = s.down = Bits{};
        s.give_up = Ints{};
        s.extremes.reset();
    }

    std::vector<Steps> steps_;    // by fold, then grid
    std::vector<int64_t> terms_;  // by fold, then grid: of the segment, to a lane
    std::vector<Totals> totals_;  // by fold, then grid
    std::vector<int32_t> grids_;  // by fold: 1 or 2
};

}  // namespace zaltruvmix::em
