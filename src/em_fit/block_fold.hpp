// E's fold over the rows of a block by exact replay (parallel/fold_replay.hpp):
// while the running sum s stays in one binade, adding t moves it by the
// nearest whole number of grid steps to t/u, so the block moves it by the sum
// of those steps, an integer sum that lane vectors take in any order. The
// rows are read as they lie; the fold is the sequential one term by term.
//
// Simpler than the chunk summaries: a tie, a term of 2^44 steps or more, or a
// non-finite term gives up, and the partial sums are bounded by the sums of
// the positive and of the negative steps, which can only give up more often.
// Giving up means the caller's plain fold.
#pragma once
#include <cstdint>
#include <optional>

#include "common/lanes.hpp"
#include "parallel/fold_replay.hpp"

namespace zaltruvmix::em {

template <class Lanes>
std::optional<double> fold_rows_by_replay(double s, const Lanes* rows, int64_t n_rows) {
    namespace detail = parallel::replay_detail;
    constexpr int32_t R = Lanes::kRegisterWidth;
    using F = lanes::Register<R>;
    using I = lanes::IntRegister<R>;
    using U = lanes::BitRegister<R>;
    // Below 2^44 steps a term, 2^18 terms sum to less than 2^62.
    constexpr double kLimit = 0x1p44;
    constexpr int64_t kMostTerms = int64_t{1} << 18;
    const parallel::Binade binade = parallel::binade_of(s);
    if (!binade.usable || n_rows > kMostTerms / Lanes::kWidth) return std::nullopt;
    const double magnitude = detail::power_of_two(52 - binade.exponent);
    const double scale = binade.negative ? -magnitude : magnitude;  // a negative s mirrored
    const uint64_t rounder_bits = detail::bits_of(detail::kRounder);
    U up{}, down{};  // sums of the positive steps, and of the negative ones negated
    I give_up{};
    for (int64_t c = 0; c < n_rows; ++c)
        for (int32_t i = 0; i < Lanes::kRegisters; ++i) {
            const F q = rows[c].p[i] * scale;  // t/u, exact: a power-of-two scaling
            const F shifted = q + detail::kRounder;  // the nearest integer, ties to even, in its low bits
            const F rest = q - (shifted - detail::kRounder);
            give_up |= ~((q < kLimit) & (q > -kLimit)) | (rest == 0.5) | (rest == -0.5);
            const I step = reinterpret_cast<I>(reinterpret_cast<U>(shifted) - rounder_bits);
            up += reinterpret_cast<U>(step & (step > 0));
            down += reinterpret_cast<U>(-step & (step < 0));
        }
    uint64_t up_sum = 0, down_sum = 0;
    for (int32_t k = 0; k < R; ++k) {
        if (give_up[k] != 0) return std::nullopt;
        up_sum += up[k];
        down_sum += down[k];
    }
    // s/u; every partial sum between start - down and start + up must lie
    // strictly inside the binade's 2^52 .. 2^53 steps (see fold_by_summary).
    const int64_t start = static_cast<int64_t>((binade.negative ? -s : s) * magnitude);
    const int64_t least = start - static_cast<int64_t>(down_sum), greatest = start + static_cast<int64_t>(up_sum);
    if (least <= detail::kLeastSignificand || greatest >= detail::kSignificandLimit) return std::nullopt;
    const double end = static_cast<double>(start + static_cast<int64_t>(up_sum) - static_cast<int64_t>(down_sum)) *
                       detail::power_of_two(binade.exponent - 52);
    return binade.negative ? -end : end;
}

}  // namespace zaltruvmix::em
