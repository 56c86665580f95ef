// Which engine path a fit takes, and the sequential fit on it.
#include <limits>

#include "common/instruction_sets.hpp"
#include "em_fit/engine_paths.hpp"
#include "em_fit/fit.hpp"

namespace zaltruvmix::em {

// A cap of 0 means no limit, and the widest set is tried first: a cap of 300 rules out 512 and
// gives 256 if the CPU has AVX2, else 128.
int32_t vector_width(int32_t cap) {
    if (!ZALTRUVMIX_WIDE_PATHS) return 128;
    const bool no_cap = cap == 0;
    if ((no_cap || cap >= 512) && instruction_sets::has_avx512()) return 512;
    if ((no_cap || cap >= 256) && instruction_sets::has_avx2()) return 256;
    return 128;
}

void fit(Order order, const Arguments& args, const Allocator& allocator, const Sink& sink,
         int32_t width_cap) noexcept {
    const bool done = paths::on_path(vector_width(width_cap),
                                     [&](auto r) { return paths::fit_on_caller<r()>(order, args, allocator, sink); });
    // Nothing is returned or thrown, so a false result reaches the caller only as a NaN
    // log-likelihood and converged = -1.
    if (!done) {
        *args.loglik = std::numeric_limits<double>::quiet_NaN();
        *args.converged = -1;
    }
}

}  // namespace zaltruvmix::em
