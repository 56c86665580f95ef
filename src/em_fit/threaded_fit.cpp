// The fit on several threads: how many, and the fallbacks to one.
#include "em_fit/threaded_fit.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "configuration_space/configuration_space.hpp"
#include "em_fit/engine_paths.hpp"
#include "parallel/thread_count.hpp"

namespace zaltruvmix::em {

namespace {

int64_t cells_of(const Arguments& args) {
    const int64_t n_config = config_count(*args.n_level, *args.n_var);
    const int64_t n_obs = *args.n_obs;
    return n_config > 0 && n_obs > 0 ? checked::product(n_obs, n_config) : 0;
}

// Threads the fit of `args` runs on: 1 for fit() itself, 0 out of domain.
int32_t threads_used(const Arguments& args, int32_t n_threads, int64_t cells_per_thread) {
    const std::optional<int> threads = parallel::resolve_thread_count(n_threads);
    if (!threads) return 0;
    const int64_t cells = cells_of(args);
    const int64_t useful = cells == checked::kOverflow ? *threads : cells / cells_per_thread;
    return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(*threads, useful)));
}

}  // namespace

int32_t fit_threaded(Order order, const Arguments& args, int32_t n_threads, const Allocator& allocator,
                     const Sink& sink, int64_t cells_per_thread, int32_t width_cap, TeamProbe* probe) noexcept {
    const int members = threads_used(args, n_threads, cells_per_thread);
    if (members == 0) {
        *args.loglik = std::numeric_limits<double>::quiet_NaN();
        *args.converged = -1;
        return 0;
    }
    if (members == 1) {
        fit(order, args, allocator, sink, width_cap);
        return 1;
    }
    bool done = false, started = false;
    try {
        done = paths::on_path(vector_width(width_cap), [&](auto r) {
            return paths::fit_on_team<r()>(order, args, members, allocator, sink, started, probe);
        });
    } catch (...) {
        // The helpers' bookkeeping may run out of memory before the fit
        // starts: the fit then runs on one thread.
        if (!started) {
            fit(order, args, allocator, sink, width_cap);
            return 1;
        }
    }
    if (!done) {
        *args.loglik = std::numeric_limits<double>::quiet_NaN();
        *args.converged = -1;
    }
    return members;
}

}  // namespace zaltruvmix::em
