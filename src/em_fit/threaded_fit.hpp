// The fit on several threads, with the sequential fit's every bit and line.
#pragma once
#include <cstdint>

#include "em_fit/fit.hpp"

namespace zaltruvmix::em {

// Below this many cells (observations x configurations) per thread a density
// pass is shorter than starting its threads.
inline constexpr int64_t kCellsPerThread = int64_t{1} << 16;

// What a test may ask of a threaded fit's sums over observations: every
// guess at a running sum is scaled by guess_factor (a power of two far from 1
// moves the guesses off their binades, so that no chunk's summary holds and
// every chunk's terms are folded plainly), and the calling thread counts
// how it continued each fold over each chunk: by the chunk's summary, or
// segment by segment, and the segments it folded plainly.
struct TeamProbe {
    double guess_factor = 1.0;
    int64_t by_summary = 0, by_segments = 0, plainly = 0;
};

// As fit(), on up to n_threads threads (0: the CPUs this process may use),
// at most one per cells_per_thread cells; a fit that gets one runs as fit()
// does. A negative count is out of domain: loglik NaN, converged -1, nothing
// else written. `width_cap` caps the engine's path as vector_width() takes it.
// Returns the threads it ran on: 1 when it ran as fit() does, 0 when
// n_threads was out of domain.
int32_t fit_threaded(Order order, const Arguments& args, int32_t n_threads, const Allocator& allocator,
                     const Sink& sink, int64_t cells_per_thread = kCellsPerThread, int32_t width_cap = 0,
                     TeamProbe* probe = nullptr) noexcept;

}  // namespace zaltruvmix::em
