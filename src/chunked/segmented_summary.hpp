// A chunk's terms of one sum summarised for the running sum they are
// expected to meet, in segments of one binade each. A summary holds only
// while the running sum stays inside one binade, and a sum over many chunks
// passes a power of two inside some of them (E, adding about one per row,
// inside the chunks holding rows 2, 4, 8, ...). Following an estimate of the
// running sum, the term that carries it across is kept as it is, to be
// added exactly, and a new segment starts for the binade it enters. The
// estimate only places the cuts: the replay's checks decide whether the
// segments hold for the exact running sum.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "chunked/fold_layout.hpp"

namespace zaltruvmix::chunked {

class SegmentedSummary {
public:
    // For a running sum near `guess` where the terms start; a guess outside
    // every usable binade (NaN included) gives no summary.
    explicit SegmentedSummary(double guess)
        : estimate_(guess), binade_(parallel::binade_of(guess)), builder_(binade_), usable_(binade_.usable) {
        enter(binade_);
    }

    void add(double t) {
        if (!usable_) return;
        const double next = estimate_ + t;
        const parallel::Binade b = parallel::binade_of(next);
        if (parallel::same_grid(b, binade_)) {
            builder_.add(t);
        } else {
            cut(t, b);
        }
        estimate_ = next;
    }

    // term(0) .. term(n - 1): a run expected to stay in the binade goes to
    // the summary whole. Only a run whose terms together move the sum by
    // less than its binade's width keeps every partial sum near it, and the
    // walk far from the bounds of its integers; others are followed term by
    // term. Both sums are estimates: four independent chains each, which do
    // not wait on one another's adds. The same reading of the terms gives
    // their steps on the binade's grid: where they all point one way and none
    // is a tie (masses, mostly), the walk is their sum, and only a run that
    // is not so is walked again step by step.
    template <class Term>
    void add_range(size_t n, Term&& term) {
        // In blocks, so that a run that leaves the binade is walked term by
        // term only where it does.
        for (size_t begin = 0; begin < n && usable_; begin += kBlock)
            add_block(n - begin < kBlock ? n - begin : kBlock, [&](size_t i) { return term(begin + i); });
    }

    // The summary in segments, if every segment's binade is usable.
    std::optional<Summary> finish() const {
        if (!usable_) return std::nullopt;
        Summary r;
        r.segments = segments_ + 1;
        for (int64_t i = 0; i < segments_; ++i) {
            r.segment[i] = done_[i];
            r.bridge[i] = bridge_[i];
        }
        r.segment[segments_] = builder_.finish();
        for (int64_t i = 0; i < r.segments; ++i)
            if (!r.segment[i].binade.usable) return std::nullopt;
        return r;
    }

private:
    template <class Term>
    void add_block(size_t n, Term&& term) {
        using namespace parallel::replay_detail;
        const double scale = scale_;
        // Branch-free, four independent chains: the least and greatest scaled
        // term, the greatest distance from a grid point (a tie is half a step).
        double sum[4] = {}, moved[4] = {}, steps[4] = {}, least[4] = {}, greatest[4] = {}, off[4] = {};
        auto take = [&](size_t j, double t) {
            sum[j] = sum[j] + t;
            moved[j] = moved[j] + std::fabs(t);
            const double q = t * scale;  // exact: a power-of-two scaling
            const double nearest = (q + kRounder) - kRounder;
            steps[j] = steps[j] + nearest;
            least[j] = q < least[j] ? q : least[j];
            greatest[j] = q > greatest[j] ? q : greatest[j];
            const double rest = std::fabs(q - nearest);
            off[j] = rest > off[j] ? rest : off[j];
        };
        size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (size_t j = 0; j < 4; ++j) take(j, term(i + j));
        for (; i < n; ++i) take(0, term(i));
        // A term that is not finite makes the estimate so (and the run is
        // then walked term by term, which refuses it).
        const double end = estimate_ + ((sum[0] + sum[1]) + (sum[2] + sum[3]));
        if (!parallel::same_grid(parallel::binade_of(end), binade_) ||
            !((moved[0] + moved[1]) + (moved[2] + moved[3]) < width_)) {
            for (size_t k = 0; k < n; ++k) add(term(k));
            return;
        }
        estimate_ = end;
        auto least_of = [](const double* v) { return std::min(std::min(v[0], v[1]), std::min(v[2], v[3])); };
        auto greatest_of = [](const double* v) { return std::max(std::max(v[0], v[1]), std::max(v[2], v[3])); };
        const double low = least_of(least), high = greatest_of(greatest);
        // Steps of one sign (a scaled term of at most half a step rounds to
        // zero) are integers whose sums are exact while below 2^53; a total
        // of at least that means a partial sum was.
        const double total = (steps[0] + steps[1]) + (steps[2] + steps[3]);
        const bool one_way = low >= -0.5 || high <= 0.5;
        if (one_way && greatest_of(off) < 0.5 && -low < kTermLimit && high < kTermLimit &&
            std::fabs(total) < kSignificandLimit) {
            builder_.add_monotone(static_cast<int64_t>(total));
        } else {
            builder_.add_range(n, term);
        }
    }

    void cut(double t, const parallel::Binade& entered) {
        if (segments_ + 1 == Layout::kSegments || !entered.usable) {
            usable_ = false;
            return;
        }
        done_[segments_] = builder_.finish();
        bridge_[segments_] = t;
        ++segments_;
        binade_ = entered;
        builder_ = parallel::SummaryBuilder(entered);
        enter(entered);
    }

    // The grid of the binade entered: the scale to grid steps and the width.
    void enter(const parallel::Binade& b) {
        if (!b.usable) return;
        const double magnitude = parallel::replay_detail::power_of_two(52 - b.exponent);
        scale_ = b.negative ? -magnitude : magnitude;
        width_ = parallel::replay_detail::power_of_two(b.exponent);
    }

    static constexpr size_t kBlock = 1024;

    double estimate_;
    double scale_ = 0.0, width_ = 0.0;
    parallel::Binade binade_;
    parallel::SummaryBuilder builder_;
    bool usable_;
    int64_t segments_ = 0;  // finished before the current one
    parallel::ChunkSummary done_[Layout::kSegments];
    double bridge_[Layout::kSegments - 1] = {};
};

// Where a guess lies within a sixteenth of its binade's width of an edge,
// a running sum that misses it narrowly lies in the binade across that edge:
// a guess at the near end of that binade, to summarise for as well; NaN
// (no second summary) elsewhere.
inline double neighbouring_guess(double guess) {
    const parallel::Binade b = parallel::binade_of(guess);
    if (!b.usable) return std::nan("");
    const double low = std::ldexp(1.0, b.exponent), margin = std::ldexp(1.0, b.exponent - 4);
    const double magnitude = std::fabs(guess);
    double across = std::nan("");
    if (magnitude >= 2.0 * low - margin) across = 2.0 * low;
    if (magnitude < low + margin) across = std::nextafter(low, 0.0);
    return b.negative ? -across : across;
}

// A record of the summaries made (none: unsummarised) and the plain sum.
inline Record summarised(std::optional<Summary> near, std::optional<Summary> across, double value) {
    Record r = record_in(Record::unsummarised);
    for (const std::optional<Summary>& s : {near, across})
        if (s) r.summaries[r.n_summaries++] = *s;
    if (r.n_summaries > 0) r.state = Record::summarised;
    r.value = value;
    return r;
}

// The fold continued from s over a chunk by one summary's segments and the
// terms between them, when every segment holds for the running sum it meets.
inline std::optional<double> replay(double s, const Summary& r) {
    for (int64_t i = 0; i < r.segments; ++i) {
        if (i > 0) s = ordered::add(s, r.bridge[i - 1]);
        const std::optional<double> replayed = parallel::fold_by_summary(s, r.segment[i]);
        if (!replayed) return std::nullopt;
        s = *replayed;
    }
    return s;
}

// By the first of a record's summaries that holds.
inline std::optional<double> replay(double s, const Record& r) {
    for (int64_t a = 0; a < r.n_summaries; ++a)
        if (const std::optional<double> replayed = replay(s, r.summaries[a])) return replayed;
    return std::nullopt;
}

}  // namespace zaltruvmix::chunked
