// A chunk's terms of one sum summarised for the running sum they are
// expected to meet, in segments of one binade each. A summary holds only
// while the running sum stays inside one binade, and a sum over many chunks
// passes a power of two inside some of them (E, adding about one per row,
// inside the chunks holding rows 2, 4, 8, ...). The chunk follows an
// estimate of the running sum from its guess; where the estimate comes
// within a band of a power of two (the guess's margin, or a 2^-kBandBits part
// of its binade's width), the terms are kept as they are, to be added exactly, until it has
// left the band, and a new segment starts for the binade it is then in. So
// an incoming sum that misses the guess by less than the band, across a
// power of two or not, meets segments that hold. The estimate only places
// the cuts: the replay's checks decide whether the segments hold for the
// exact running sum.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "chunked/fold_layout.hpp"

namespace zaltruvmix::chunked {

class SegmentedSummary {
public:
    static constexpr int kBandBits = 10;
    static constexpr double kWidestMargin = 0x1p-3;

    // For a running sum within `margin` of `guess` where the terms start; a
    // guess outside every usable binade (NaN included) gives no summary. The
    // terms kept as they are come out of `budget` (those of an answer); a
    // summary that would need more gives none.
    SegmentedSummary(double guess, double margin, int64_t& budget)
        : estimate_(guess), margin_(std::isfinite(margin) ? std::fabs(margin) : 0.0), budget_(&budget) {
        // A margin of a large part of the guess leaves little of any binade
        // clear of the bands: the walk would keep nearly every term as it is,
        // term by term, where a plain fold of them costs much less.
        usable_ = parallel::binade_of(guess).usable && margin_ < std::fabs(guess) * kWidestMargin;
        if (usable_ && !in_band(guess)) open(parallel::binade_of(guess));
    }

    void add(double t) {
        if (!usable_) return;
        const double next = estimate_ + t;
        estimate_ = next;
        if (!std::isfinite(next)) {  // a term no summary can hold
            usable_ = false;
            return;
        }
        if (open_) {
            if (parallel::same_grid(parallel::binade_of(next), binade_) && !in_band(next)) {
                builder_.add(t);
                return;
            }
            close();
        }
        keep(1, [t](size_t) { return t; });
        if (usable_ && !in_band(next)) open(parallel::binade_of(next));
    }

    // term(0) .. term(n - 1), in blocks, so that only a block whose sum
    // comes near a power of two is followed term by term.
    template <class Term>
    void add_range(size_t n, Term&& term) {
        add_blocks<kBlock>(n, term);
    }

    // A run of terms whose steps a pass has totalled on up to two grids
    // (chunk_engine.hpp; none on a grid where a step was a tie), in one step
    // on the open segment's grid where the totals bind the walk to stay
    // clear of the band; false, nothing added, else (the run is then for
    // add_range).
    bool add_totals(const parallel::FoldSummary& totals) {
        if (!usable_ || !open_) return !usable_;
        for (const parallel::StepTotals& t : totals.on) {
            if (!parallel::same_grid(t.binade, binade_)) continue;
            const double u = parallel::replay_detail::power_of_two(binade_.exponent - 52);
            const double up = static_cast<double>(t.up) * u, down = static_cast<double>(t.down) * u;
            const double magnitude = std::fabs(estimate_);
            if (magnitude - down - low_ < band_ || 2.0 * low_ - (magnitude + up) <= band_) return false;
            estimate_ = estimate_ + (binade_.negative ? down - up : up - down);
            builder_.add_bounded(static_cast<int64_t>(t.up), static_cast<int64_t>(t.down));
            return true;
        }
        return false;
    }

    // The summary, if every segment's binade is usable.
    std::optional<Summary> finish() {
        if (!usable_) return std::nullopt;
        close();
        for (int64_t i = 0; i < summary_.segments; ++i)
            if (!summary_.segment[i].binade.usable) return std::nullopt;
        return std::move(summary_);
    }

private:
    static constexpr size_t kBlock = 1024, kShortBlock = 32;

    // The band about the powers of two of a binade whose least is `low`.
    double band_of(double low) const {
        return std::max(margin_, low * parallel::replay_detail::power_of_two(-kBandBits));
    }

    // Whether a running sum at v lies within the band of a power of two (or
    // in no usable binade, near zero).
    bool in_band(double v) const {
        const parallel::Binade b = parallel::binade_of(v);
        if (!b.usable) return true;
        const double low = parallel::replay_detail::power_of_two(b.exponent);
        const double band = band_of(low);
        const double magnitude = std::fabs(v);
        return magnitude - low < band || 2.0 * low - magnitude <= band;
    }

    // A block goes to the open segment whole when its terms cannot move the
    // running sum into a band: only then are all its partial sums near the
    // estimate and the walk far from the bounds of its integers. Both sums
    // are estimates: four independent chains each, branch-free. The same
    // reading of the terms gives their steps on the binade's grid: where
    // none is a tie, whatever their signs (a mean near zero's take both),
    // the walk goes by their sum, within the steps away from zero above and
    // those towards it below, and only a run with a tie is walked again step
    // by step.
    // A block that does not go whole is read again in short blocks, each of
    // which may, before the walk goes term by term; one met in a band is
    // read in short blocks too, each kept as it is.
    template <size_t kLength, class Term>
    void add_block(size_t n, Term&& term) {
        using namespace parallel::replay_detail;
        if (!open_) {
            if constexpr (kLength > kShortBlock)
                add_blocks<kShortBlock>(n, term);
            else
                keep_block(n, term);
            return;
        }
        // A long block read only to be read again in short ones costs a
        // read: where the terms read last would carry the running sum into
        // a band over this block's length, it goes in short blocks at once.
        if constexpr (kLength > kShortBlock)
            if (!clear_of_bands(static_cast<double>(n) * pace_)) return add_blocks<kShortBlock>(n, term);
        const double scale = scale_;
        double sum[4] = {}, moved[4] = {}, steps[4] = {}, span[4] = {}, least[4] = {}, greatest[4] = {}, off[4] = {};
        auto take = [&](size_t j, double t) {
            sum[j] = sum[j] + t;
            moved[j] = moved[j] + std::fabs(t);
            const double q = t * scale;  // exact: a power-of-two scaling
            const double nearest = (q + kRounder) - kRounder;
            steps[j] = steps[j] + nearest;
            span[j] = span[j] + std::fabs(nearest);
            least[j] = q < least[j] ? q : least[j];
            greatest[j] = q > greatest[j] ? q : greatest[j];
            const double rest = std::fabs(q - nearest);
            off[j] = rest > off[j] ? rest : off[j];
        };
        size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (size_t j = 0; j < 4; ++j) take(j, term(i + j));
        for (; i < n; ++i) take(0, term(i));
        // A term that is not finite makes the estimates so, and the block is
        // then followed term by term, which refuses it.
        const double reach = (moved[0] + moved[1]) + (moved[2] + moved[3]);
        pace_ = reach / static_cast<double>(n);
        if (!clear_of_bands(reach)) {
            if constexpr (kLength > kShortBlock) return add_blocks<kShortBlock>(n, term);
            for (size_t k = 0; k < n; ++k) add(term(k));
            return;
        }
        estimate_ = estimate_ + ((sum[0] + sum[1]) + (sum[2] + sum[3]));
        auto least_of = [](const double* v) { return std::min(std::min(v[0], v[1]), std::min(v[2], v[3])); };
        auto greatest_of = [](const double* v) { return std::max(std::max(v[0], v[1]), std::max(v[2], v[3])); };
        const double low = least_of(least), high = greatest_of(greatest);
        // Steps are integers whose sums are exact while their magnitudes'
        // sum is below 2^53; then span + total and span - total are twice
        // the steps away from zero and towards it.
        const double total = (steps[0] + steps[1]) + (steps[2] + steps[3]);
        const double spanned = (span[0] + span[1]) + (span[2] + span[3]);
        if (greatest_of(off) < 0.5 && -low < kTermLimit && high < kTermLimit && spanned < kSignificandLimit) {
            builder_.add_bounded(static_cast<int64_t>((spanned + total) * 0.5), static_cast<int64_t>((spanned - total) * 0.5));
        } else {
            builder_.add_range(n, term);
        }
    }

    // Whether every partial sum within `reach` of the estimate lies in the
    // open segment's binade clear of its bands (false for a reach not
    // finite).
    bool clear_of_bands(double reach) const {
        const double magnitude = std::fabs(estimate_);
        return magnitude - reach - low_ >= band_ && 2.0 * low_ - (magnitude + reach) > band_;
    }

    // term(0) .. term(n - 1) in blocks of at most kLength terms.
    template <size_t kLength, class Term>
    void add_blocks(size_t n, Term&& term) {
        for (size_t begin = 0; begin < n && usable_; begin += kLength)
            add_block<kLength>(n - begin < kLength ? n - begin : kLength, [&](size_t i) { return term(begin + i); });
    }

    // A short block met in a band, kept as it is whole: the segment after
    // the band then opens up to a short block late, which only keeps those
    // terms as they are too, and the band is looked for once a block, not
    // once a term.
    template <class Term>
    void keep_block(size_t n, Term&& term) {
        keep(n, term);
        if (!usable_) return;
        const std::vector<double>& raw = summary_.raw[summary_.segments];
        double estimate = estimate_;
        for (size_t i = raw.size() - n; i < raw.size(); ++i) estimate = estimate + raw[i];
        estimate_ = estimate;
        if (!std::isfinite(estimate)) {  // a term no summary can hold
            usable_ = false;
            return;
        }
        if (!in_band(estimate)) open(parallel::binade_of(estimate));
    }

    // A segment for binade b, from the next term on.
    void open(const parallel::Binade& b) {
        if (!b.usable || summary_.segments == Layout::kSegments) {
            usable_ = false;
            return;
        }
        binade_ = b;
        builder_ = parallel::SummaryBuilder(b);
        const double magnitude = parallel::replay_detail::power_of_two(52 - b.exponent);
        scale_ = b.negative ? -magnitude : magnitude;
        low_ = parallel::replay_detail::power_of_two(b.exponent);
        band_ = band_of(low_);
        open_ = true;
    }

    void close() {
        if (!open_) return;
        summary_.segment[summary_.segments++] = builder_.finish();
        open_ = false;
    }

    // term(0) .. term(n - 1) kept as they are, after the segments so far.
    template <class Term>
    void keep(size_t n, Term&& term) {
        if (*budget_ < static_cast<int64_t>(n)) {
            usable_ = false;
            return;
        }
        *budget_ -= static_cast<int64_t>(n);
        std::vector<double>& raw = summary_.raw[summary_.segments];
        for (size_t i = 0; i < n; ++i) raw.push_back(term(i));
    }

    double estimate_, margin_;
    int64_t* budget_;
    bool usable_ = false, open_ = false;
    parallel::Binade binade_;  // of the open segment
    parallel::SummaryBuilder builder_{parallel::Binade{}};
    double scale_ = 0.0, low_ = 0.0, band_ = 0.0;
    double pace_ = 0.0;  // the last block's terms' mean magnitude
    Summary summary_;
};

// The fold continued from s over a chunk by a summary's runs of terms and
// segments, when every segment holds for the running sum it meets.
inline std::optional<double> replay(double s, const Summary& r) {
    for (int64_t i = 0; i <= r.segments; ++i) {
        s = parallel::plain_fold(s, {r.raw[i].data(), r.raw[i].size(), 1});
        if (i == r.segments) break;
        const std::optional<double> replayed = parallel::fold_by_summary(s, r.segment[i]);
        if (!replayed) return std::nullopt;
        s = *replayed;
    }
    return s;
}

// A record of a summary made (none: unsummarised) and the plain sum.
inline Record summarised(std::optional<Summary> summary, double value) {
    Record r = record_in(summary ? Record::summarised : Record::unsummarised);
    if (summary) r.summary = std::move(*summary);
    r.value = value;
    return r;
}

}  // namespace zaltruvmix::chunked
