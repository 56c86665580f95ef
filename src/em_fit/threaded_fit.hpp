// The fit on several threads, with the sequential fit's every bit and line.
#pragma once
#include <cstdint>

#include "em_fit/fit.hpp"

namespace zaltruvmix::em {

// Below this many cells (observations x configurations) per thread a density
// pass is shorter than starting its threads.
inline constexpr int64_t kCellsPerThread = int64_t{1} << 16;

// As fit(), on up to n_threads threads (0: the CPUs this process may use),
// at most one per cells_per_thread cells; a fit that gets fewer than three
// runs as fit() does. A negative count is out of domain: loglik NaN, converged -1, nothing
// else written. `width_cap` caps the engine's path as vector_width() takes it.
// Returns the threads it ran on: 1 when it ran as fit() does, 0 when
// n_threads was out of domain.
int32_t fit_threaded(Order order, const Arguments& args, int32_t n_threads, const Allocator& allocator,
                     const Sink& sink, int64_t cells_per_thread = kCellsPerThread, int32_t width_cap = 0) noexcept;

}  // namespace zaltruvmix::em
