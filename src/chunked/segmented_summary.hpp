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
        : estimate_(guess), binade_(parallel::binade_of(guess)), builder_(binade_), usable_(binade_.usable) {}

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
    // the summary whole, so that its walk stays in registers. Only a run
    // whose terms together move the sum by less than its binade's width keeps
    // every partial sum near it, and the walk far from the bounds of its
    // integers; others are followed term by term. Both sums are estimates:
    // four independent chains each, which do not wait on one another's adds.
    template <class Term>
    void add_range(size_t n, Term&& term) {
        if (!usable_) return;
        double sum[4] = {0.0, 0.0, 0.0, 0.0}, moved[4] = {0.0, 0.0, 0.0, 0.0};
        size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (size_t j = 0; j < 4; ++j) {
                const double t = term(i + j);
                sum[j] = sum[j] + t;
                moved[j] = moved[j] + std::fabs(t);
            }
        for (; i < n; ++i) {
            const double t = term(i);
            sum[0] = sum[0] + t;
            moved[0] = moved[0] + std::fabs(t);
        }
        const double end = estimate_ + ((sum[0] + sum[1]) + (sum[2] + sum[3]));
        const double width = std::ldexp(1.0, binade_.exponent);
        if (parallel::same_grid(parallel::binade_of(end), binade_) &&
            (moved[0] + moved[1]) + (moved[2] + moved[3]) < width) {
            builder_.add_range(n, term);
            estimate_ = end;
        } else {
            for (size_t k = 0; k < n; ++k) add(term(k));
        }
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
    }

    double estimate_;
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
