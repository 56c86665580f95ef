// The left fold s <- fl(s + t), replayed exactly on many threads.
//
// While the running sum stays of one sign inside one binade [2^k, 2^(k+1)),
// it is a multiple of u = 2^(k-52), and fl(s + t) = s + u*m with m the integer
// nearest t/u, a tie going to the m that makes s/u + m even. A chunk of terms
// is then an integer map on s/u that depends only on the parity of s/u, so
// chunks can be summarised in parallel and chained in order by integer adds.
// Each chain step is checked exactly; a chunk whose check fails is folded by
// the plain loop, so the result is the plain loop's in every case.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/ordered_arithmetic.hpp"
#include "parallel/thread_team.hpp"

namespace zaltruvmix::parallel {

// The terms of one chunk: `count` doubles `stride` apart.
struct Terms {
    const double* first;
    size_t count;
    size_t stride;
    double operator[](size_t i) const { return first[i * stride]; }
};

inline double plain_fold(double s, Terms terms) {
    for (size_t i = 0; i < terms.count; ++i) s = ordered::add(s, terms[i]);
    return s;
}

// Sign and binade of a running sum, when its grid can be scaled exactly.
struct Binade {
    bool usable = false;
    bool negative = false;
    int exponent = 0;  // k in [2^k, 2^(k+1))
};

namespace replay_detail {

inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// 2^e for a normal exponent e, built from its bits so that it is exact.
inline double power_of_two(int e) {
    const uint64_t b = static_cast<uint64_t>(e + 1023) << 52;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Below this binade the scale 2^(52-k) would not be a normal double; such
// small running sums take the plain loop.
constexpr int kLeastExponent = -960;
constexpr int64_t kLeastSignificand = int64_t{1} << 52;
constexpr int64_t kSignificandLimit = int64_t{1} << 53;
// t/u beyond this magnitude moves s by a quarter of its binade or more; such
// terms (and non-finite ones) make the chunk fall back. Below it,
// (q + kRounder) - kRounder rounds q to the nearest integer, ties to even.
constexpr double kTermLimit = 2251799813685248.0;  // 2^51
constexpr double kRounder = 6755399441055744.0;    // 1.5 * 2^52

// The step of one term on the grid: q = t/u rounded to the nearest integer,
// ties to even; `tie` tells that q lay halfway, `away` the other neighbour's
// side. A term too large for the binade (or not finite) clears `finite`.
struct Step {
    int64_t nearest;
    int64_t away;
    bool tie;
};

inline Step step_of(double t, double scale, bool& finite) {
    double q = t * scale;  // exact: a power-of-two scaling
    const bool small = q < kTermLimit && q > -kTermLimit;
    finite &= small;
    q = small ? q : 0.0;
    const double nearest = (q + kRounder) - kRounder;
    const double rest = q - nearest;
    return Step{static_cast<int64_t>(nearest), rest > 0.0 ? 1 : -1, rest == 0.5 || rest == -0.5};
}

}  // namespace replay_detail

inline Binade binade_of(double s) {
    const uint64_t b = replay_detail::bits_of(s);
    const int biased = static_cast<int>((b >> 52) & 0x7ff);
    Binade binade;
    binade.negative = (b >> 63) != 0;
    binade.exponent = biased - 1023;
    binade.usable = biased != 0x7ff && binade.exponent >= replay_detail::kLeastExponent;
    return binade;
}

// Whether running sums in a and in b lie on one usable grid.
inline bool same_grid(const Binade& a, const Binade& b) {
    return a.usable && b.usable && a.negative == b.negative && a.exponent == b.exponent;
}

// What a chunk does to s/u, for an incoming s/u of either parity: the sum of
// its steps m and the least and greatest partial sum of them.
struct ChunkSummary {
    Binade binade;  // the binade the summary holds for; unusable means none
    struct Walk {
        int64_t steps = 0;
        int64_t least = 0;
        int64_t greatest = 0;
    } walk[2];      // by the parity of the incoming s/u
};

// Any plain sum of the terms, in any order: only a guess at the binade of the
// running sum, so it may use independent accumulators.
inline double estimate_sum(Terms terms) {
    double a[4] = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= terms.count; i += 4)
        for (int j = 0; j < 4; ++j) a[j] += terms[i + j];
    for (; i < terms.count; ++i) a[0] += terms[i];
    return (a[0] + a[1]) + (a[2] + a[3]);
}

// Summarises a chunk term by term, for running sums in `binade`. One walk is
// followed in full, the one for an even incoming s/u. The two walks take the
// same steps up to the first tie, where they part by one; after it their s/u
// have the same parity, so they make the same choice at every later tie and
// stay one apart.
class SummaryBuilder {
public:
    explicit SummaryBuilder(Binade binade) : binade_(binade) {
        const double magnitude = binade.usable ? replay_detail::power_of_two(52 - binade.exponent) : 0.0;
        scale_ = binade.negative ? -magnitude : magnitude;
    }

    void add(double t) {
        add_range(1, [t](size_t) { return t; });
    }

    // Adds term(0), ..., term(n - 1), in runs short enough that no partial
    // sum of steps can overflow: each step is below 2^51 in magnitude, and a
    // walk that has left (-2^54, 2^54) can no longer fit in a binade, so it
    // only marks the summary unusable.
    template <class Term>
    void add_range(size_t n, Term&& term) {
        for (size_t begin = 0; begin < n; begin += kRun) {
            const size_t length = n - begin < kRun ? n - begin : kRun;
            add_run(length, [&](size_t i) { return term(begin + i); });
            if (steps_ <= -kWalkLimit || steps_ >= kWalkLimit) {
                finite_ = false;
                steps_ = least_ = greatest_ = later_least_ = later_greatest_ = 0;
            }
        }
    }

    // A run of terms with no tie, `up` steps of them away from zero and
    // `down` towards it, in an order not known (lane vectors): both walks
    // take the same steps, and every partial sum lies within `down` below
    // and `up` above where the walk stands (bounds whose start is already
    // among its partial sums).
    void add_bounded(int64_t up, int64_t down) {
        const int64_t before = steps_;
        steps_ = before + up - down;
        auto bound = [&](int64_t& least, int64_t& greatest) {
            least = before - down < least ? before - down : least;
            greatest = before + up > greatest ? before + up : greatest;
        };
        bound(parted_ ? later_least_ : least_, parted_ ? later_greatest_ : greatest_);
        if (steps_ <= -kWalkLimit || steps_ >= kWalkLimit) {
            finite_ = false;
            steps_ = least_ = greatest_ = later_least_ = later_greatest_ = 0;
        }
    }

    ChunkSummary finish() const {
        ChunkSummary summary;
        if (!binade_.usable || !finite_) return summary;
        auto least = [](int64_t a, int64_t b) { return a < b ? a : b; };
        auto greatest = [](int64_t a, int64_t b) { return a > b ? a : b; };
        ChunkSummary::Walk walk[2];
        walk[0] = walk[1] = {steps_, least_, greatest_};
        if (parted_) {
            walk[0] = {steps_, least(least_, later_least_), greatest(greatest_, later_greatest_)};
            walk[1] = {steps_ + parting_, least(least_, later_least_ + parting_),
                       greatest(greatest_, later_greatest_ + parting_)};
        }
        for (const ChunkSummary::Walk& w : walk)
            if (w.least <= -kWalkLimit || w.greatest >= kWalkLimit) return summary;
        summary.binade = binade_;
        summary.walk[0] = walk[0];
        summary.walk[1] = walk[1];
        return summary;
    }

private:
    static constexpr size_t kRun = 1024;                   // 1024 steps move a walk by less than 2^61
    static constexpr int64_t kWalkLimit = int64_t{1} << 54;  // twice a binade's width in grid steps

    // The walk's state stays in registers over the run.
    template <class Term>
    void add_run(size_t n, Term&& term) {
        using replay_detail::Step;
        // The state in locals, so that it stays in registers.
        const double scale = scale_;
        bool finite = finite_;
        size_t i = 0;
        int64_t steps = steps_;
        if (!parted_) {
            int64_t least = least_, greatest = greatest_;
            for (; i < n; ++i) {
                const Step step = replay_detail::step_of(term(i), scale, finite);
                if (step.tie) [[unlikely]] {
                    parted_ = true;
                    parting_ = (steps & 1) != 0 ? -step.away : step.away;  // the even walk's s/u is odd here
                    break;
                }
                steps += step.nearest;
                least = steps < least ? steps : least;
                greatest = steps > greatest ? steps : greatest;
            }
            least_ = least;
            greatest_ = greatest;
        }
        int64_t least = later_least_, greatest = later_greatest_;
        for (; i < n; ++i) {
            const Step step = replay_detail::step_of(term(i), scale, finite);
            steps += step.nearest + (step.tie && (steps & 1) != 0 ? step.away : 0);
            least = steps < least ? steps : least;
            greatest = steps > greatest ? steps : greatest;
        }
        later_least_ = least;
        later_greatest_ = greatest;
        steps_ = steps;
        finite_ = finite;
    }

    Binade binade_;
    double scale_;
    bool finite_ = true;
    bool parted_ = false;
    int64_t steps_ = 0, least_ = 0, greatest_ = 0;  // partial sums before the first tie, 0 the start
    int64_t parting_ = 0;                           // the odd walk's offset after the first tie
    int64_t later_least_ = INT64_MAX, later_greatest_ = INT64_MIN;
};

inline ChunkSummary summarise(Terms terms, Binade binade) {
    SummaryBuilder builder(binade);
    builder.add_range(terms.count, [&](size_t i) { return terms[i]; });
    return builder.finish();
}

// s continued by a walk on the grid of `grid`, walk(s/u) giving its steps
// and least and greatest partial sum from s/u; nothing when s is not on that
// grid or a partial sum may leave the binade.
template <class Walk>
inline std::optional<double> continue_on_grid(double s, const Binade& grid, Walk&& walk) {
    using namespace replay_detail;
    const Binade binade = binade_of(s);
    if (!same_grid(binade, grid)) return std::nullopt;
    const double magnitude = s < 0.0 ? -s : s;
    const int64_t start = static_cast<int64_t>(magnitude * power_of_two(52 - binade.exponent));
    const ChunkSummary::Walk w = walk(start);
    // A partial sum at least 2^52 + 1 and at most 2^53 - 1 grid steps means
    // the exact sum it rounds lay inside the binade, where the grid is u; at
    // 2^52 it may have come from below, where the grid is u/2.
    if (start + w.least <= kLeastSignificand || start + w.greatest >= kSignificandLimit) return std::nullopt;
    const double end = static_cast<double>(start + w.steps) * power_of_two(binade.exponent - 52);
    return binade.negative ? -end : end;
}

// The fold continued from s over a chunk by its summary alone, when s lies in
// the binade the summary was made for and every partial sum stays inside it.
inline std::optional<double> fold_by_summary(double s, const ChunkSummary& summary) {
    return continue_on_grid(s, summary.binade, [&](int64_t start) { return summary.walk[start & 1]; });
}

// A chunk's steps on one binade's grid taken in any order (lane vectors), so
// only their sums by sign are known: every partial sum of the walk then lies
// between -down and up. Terms that cannot be negative have down = 0, and the
// bound is their walk's exact least and greatest partial sum. Ties are not
// summarised: their rounding depends on the order.
struct StepTotals {
    Binade binade;  // unusable: no summary
    uint64_t up = 0, down = 0;
};

// The fold continued from s by step totals, when s lies in their binade and
// every partial sum is bound to stay inside it.
inline std::optional<double> fold_by_totals(double s, const StepTotals& totals) {
    const int64_t up = static_cast<int64_t>(totals.up), down = static_cast<int64_t>(totals.down);
    return continue_on_grid(s, totals.binade, [&](int64_t) { return ChunkSummary::Walk{up - down, -down, up}; });
}

// What a chunk does to one fold, on up to two binades' grids.
struct FoldSummary {
    StepTotals on[2];
};

// The fold continued from s over a chunk by its summary, on whichever grid s
// lies; false, s untouched, where none holds.
inline bool fold_by_either_grid(double& s, const FoldSummary& summary) {
    for (const StepTotals& totals : summary.on)
        if (const std::optional<double> end = fold_by_totals(s, totals)) {
            s = *end;
            return true;
        }
    return false;
}

// A guess this close to a binade's edge, relative to the running sum, also
// summarises on the neighbouring grid.
inline constexpr double kGridMargin = 1.0 / 16.0;

// The binades a walk from about `first` to about `last` may lie in: one or
// two adjacent ones, as representative running sums.
inline int32_t guessed_binades(double first, double last, double representative[2]) {
    const double sign = first + last < 0.0 ? -1.0 : 1.0;
    const double a = first < 0.0 ? -first : first, b = last < 0.0 ? -last : last;
    const double low = sign * (std::min(a, b) * (1.0 - kGridMargin)), high = sign * (std::max(a, b) * (1.0 + kGridMargin));
    representative[0] = low;
    representative[1] = high;
    return binade_of(low).exponent == binade_of(high).exponent ? 1 : 2;
}

// Continues the fold from s over a chunk: by its summary where it holds, by
// the plain loop otherwise.
inline double continue_fold(double s, const ChunkSummary& summary, Terms terms) {
    const std::optional<double> replayed = fold_by_summary(s, summary);
    return replayed ? *replayed : plain_fold(s, terms);
}

// Storage for a replay over up to `n_chunks` chunks, acquired once by the
// caller so that no pass allocates.
struct ReplayScratch {
    std::vector<double> estimates;
    std::vector<ChunkSummary> summaries;
    explicit ReplayScratch(size_t n_chunks) : estimates(n_chunks), summaries(n_chunks) {}
};

inline size_t chunk_count(size_t n_terms, size_t chunk_length) {
    return n_terms / chunk_length + (n_terms % chunk_length != 0);
}

inline Terms chunk_of(Terms terms, size_t chunk, size_t chunk_length) {
    const size_t begin = chunk * chunk_length;
    const size_t left = terms.count - begin;
    return Terms{terms.first + begin * terms.stride, left < chunk_length ? left : chunk_length, terms.stride};
}

// The fold of `terms` from `start`, run by every member of the team together
// in chunks of `chunk_length` terms; every member gets the result. The
// scratch must hold chunk_count(terms.count, chunk_length) chunks.
// guess(chunk) is a guess at the running sum where that chunk starts; a
// wrong guess costs only a fallback to the plain loop.
template <class Guess>
double replay_fold_guessed(Worker& worker, double start, Terms terms, size_t chunk_length, ReplayScratch& scratch,
                           Guess&& guess) {
    const size_t n_chunks = chunk_count(terms.count, chunk_length);
    const auto [first, last] = worker.share(n_chunks);
    for (size_t c = first; c < last; ++c)
        scratch.summaries[c] = summarise(chunk_of(terms, c, chunk_length), binade_of(guess(c)));
    worker.sync();
    if (worker.index() == 0 && n_chunks != 0) {
        double s = start;
        for (size_t c = 0; c < n_chunks; ++c) s = continue_fold(s, scratch.summaries[c], chunk_of(terms, c, chunk_length));
        scratch.estimates[0] = s;  // handed to the other members
    }
    worker.sync();
    const double result = n_chunks == 0 ? start : scratch.estimates[0];
    worker.sync();  // nobody reuses the scratch before everyone has read it
    return result;
}

// The same, the guesses coming from a first pass: plain chunk sums,
// prefix-summed.
double replay_fold(Worker& worker, double start, Terms terms, size_t chunk_length, ReplayScratch& scratch);

// replay_fold with a team of its own of `n_threads` threads.
double replay_fold(double start, Terms terms, size_t chunk_length, int n_threads);

}  // namespace zaltruvmix::parallel
