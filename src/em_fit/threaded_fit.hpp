// The fit on several threads, with the sequential fit's every bit and line.
#pragma once
#include <cstdint>

#include "em_fit/fit.hpp"

namespace zaltruvmix::em {

// Below this many cells (observations x configurations) per thread a density
// pass is shorter than starting its threads.
inline constexpr int64_t kCellsPerThread = int64_t{1} << 16;

// Threads fit_threaded runs the fit of `args` on: 1 when it runs as fit()
// does, 0 when n_threads is out of domain (negative).
int32_t threads_used(const Arguments& args, int32_t n_threads, int64_t cells_per_thread = kCellsPerThread) noexcept;

// As fit(), on up to n_threads threads (0: the CPUs this process may use),
// at most one per cells_per_thread cells; a fit that gets fewer than three
// runs as fit() does. A negative count is out of domain: loglik NaN, converged -1, nothing
// else written.
void fit_threaded(Order order, const Arguments& args, int32_t n_threads, const Allocator& allocator,
                  const Sink& sink, int64_t cells_per_thread = kCellsPerThread) noexcept;

}  // namespace zaltruvmix::em
