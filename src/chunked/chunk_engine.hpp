// A chunk's passes on the engine: a Fit laid out for the chunk's rows, on
// the lane vectors of the widest path the processor runs (its own object per
// path, chunk_engine_*.cpp), computes per observation exactly the terms the
// whole fit computes for them, since no observation's terms depend on
// another's. What the chunk reads of it: during the pass, the totals of the
// steps of each sum's terms segment by segment (the thread team's in-pass
// summaries, em_fit/chunk_folds.hpp); afterwards its sums (plain from 0.0,
// or estimates), its per-observation densities, and the moment terms of any
// rows, made again from z (they are kept only for the detailed trace).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "em_fit/fit.hpp"
#include "parallel/fold_replay.hpp"

namespace zaltruvmix::chunked {

class ChunkEngine {
public:
    virtual ~ChunkEngine();
    // A segment's moment terms as the pass holds them: (variable, level)
    // k's term of the segment's row i at first[k * stride + i], the means'
    // numerators before their denominators.
    struct SegmentMoments {
        const double* first;
        int64_t stride;
    };
    // segment_end(first row, end row, totals, moments): the pass has made
    // the terms of rows [first row, end row), and totals[f] are its sum f's
    // steps over them (by fold of the Layout), on the grids guessed for f;
    // `moments` holds the rows' moment terms (null where the pass holds
    // only part of a segment's).
    using SegmentEnd = std::function<void(int64_t, int64_t, const parallel::FoldSummary*, const SegmentMoments*)>;

    // The walk guessed for each sum f of a pass over the chunk: from from[f]
    // (the pass's `from`), within margin[f] of it (NaN: no guess), adding
    // about added[f] over the chunk's rows.
    struct Walks {
        const double *margin, *added;
    };

    // The fit's part of a pass of this kind (ZALTRUVMIX_PASS_*, one of the
    // fit's own), as the sequential fit runs it over these rows. With
    // `segment_end`, the pass also totals the steps of each of its sums'
    // terms from their lane vectors as it makes them, segment by segment of
    // rows, on the grids of the running sum the walk guessed for it may lie
    // in over the segment, and hands each segment's totals on; its sums are
    // then folded from from[f] rather than 0.0, and E and the pattern
    // masses, where all have a guess, estimated from their totals
    // (ChunkOnRows::keep_local_sums says why that serves).
    virtual void run(int32_t kind, const double* from, const Walks& walks, const SegmentEnd* segment_end) = 0;

    // E from *total (NULL: not wanted) and the masses of the n pattern slots
    // patterns[0 .. n), ascending, from sums[0 .. n), folded on over rows
    // [first, end) of z as it stands (first a multiple of the path's lanes,
    // as where the segments of a pass begin), in observation order: by
    // replay where it holds, as the sequential fit's passes fold them, and
    // term by term elsewhere.
    virtual void fold_z_sums(int64_t first, int64_t end, double* total, int32_t n, const int32_t* patterns,
                             double* sums) = 0;

    // The moment terms of rows [first, end) (first a multiple of the path's
    // lanes) made again from z and x, the bits the last pass made: of the
    // means (the numerators, then the denominators) or, with `variances`,
    // of the variances about that pass's mu. (Variable, level) k's term of
    // row first + i goes to out[k * (end - first) + i].
    virtual void moment_terms(bool variances, int64_t first, int64_t end, double* out) = 0;

    // The moment sums (by fold of the Layout) whose terms a pass that totals
    // its steps keeps per observation, set before it: those the chain is
    // expected to fold plainly, since making them again costs most of a
    // pass. kept_terms(f): fold f's terms of the last pass in observation
    // order, or null.
    std::vector<char> keeps_terms;
    const double* kept_terms(int64_t f) const {
        return keeping_[static_cast<size_t>(f)] ? kept_[static_cast<size_t>(column_of(f))].data() : nullptr;
    }

    // Where the Fit leaves what a pass makes.
    struct Arrays {
        const double *total, *pattern_acc, *diag_acc, *num_sum, *den_sum, *sig_sum, *loglik;
        const double *density, *log_density;        // per observation
        const double *obs_num, *obs_den, *obs_sig;  // per observation, where the trace's lines keep them
        const int64_t* diag_code;
        const int32_t* pattern_slot;  // by code: its pattern, n_pattern for none
    };
    Arrays arrays{};
    int32_t n_obs = 0;
    // Per-observation terms of (variable, level) k lie at k * n_obs + obs.
    int64_t at(int32_t obs, int64_t k) const { return k * n_obs + obs; }

protected:
    // The Fit's working storage, `bytes` long; throws std::bad_alloc.
    char* storage(int64_t bytes);
    // Kept terms per observation by column, held from pass to pass (not to
    // take their pages again each pass), and by fold whether the last pass
    // kept them. A variance numerator's terms take the column of its mean's
    // numerator, as the two passes keep one of them at a time.
    std::vector<std::vector<double>> kept_;
    std::vector<char> keeping_;
    virtual int64_t column_of(int64_t f) const = 0;

private:
    std::unique_ptr<char[]> block_;
};

// The engine for a chunk on the path `width` bits wide (em::vector_width):
// the Fit reads and writes the arrays of `args` (n_obs rows), and keeps
// every observation's moment terms only with `detailed`, for the detailed
// trace's lines. Throws std::bad_alloc when its storage cannot be had or
// the sizes are out of its domain.
std::unique_ptr<ChunkEngine> chunk_engine(const em::Arguments& args, int32_t width, bool detailed);

namespace paths {
template <int32_t R>
ChunkEngine* chunk_engine_on(const em::Arguments& args, bool detailed);
}  // namespace paths

}  // namespace zaltruvmix::chunked
