// Every template of a fit, and the entry points of one engine path. Included
// by each path's file after it has named its instruction set, so that the
// templates defined here, and only they, are compiled for it.
#pragma once
#include "em_fit/block_team.hpp"
#include "em_fit/e_step.hpp"
#include "em_fit/engine_paths.hpp"
#include "em_fit/fit_loop.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/m_step.hpp"

namespace zaltruvmix::em::paths {

namespace {

template <class Lanes>
bool run_with(Order order, const Arguments& args, const Allocator& allocator, const Sink& sink) {
    Fit<Lanes> fit(order, args, sink, exp_log::c_library(), kExpLogPath<Lanes>);
    if (!fit.in_domain()) return false;
    const int64_t bytes = fit.lay_out(nullptr);
    if (bytes == checked::kOverflow) return false;
    void* block = allocator.acquire(static_cast<size_t>(bytes), allocator.context);
    if (block == nullptr) return false;
    fit.lay_out(static_cast<char*>(block));
    fit.run();
    allocator.release(block, allocator.context);
    return true;
}

// Wide rows run two registers of observations per lane vector: a lane vector
// of one AVX register would be returned in it, and GCC 12 clears the
// register's upper half on the way out (vzeroupper) when the vector is
// wrapped in a struct. An SSE2 pair has no upper half to lose.
template <int32_t R>
using WideRowLanes = lanes::Lanes<R == 2 ? 2 : 2 * R, R>;

bool small_row(const Arguments& args) {
    const int64_t n_config = config_count(*args.n_level, *args.n_var);
    return n_config >= 0 && n_config <= kSmallRow;
}

}  // namespace

template <int32_t R>
bool fit_on_caller(Order order, const Arguments& args, const Allocator& allocator, const Sink& sink) {
    return small_row(args) ? run_with<lanes::Lanes<16, R>>(order, args, allocator, sink)
                           : run_with<WideRowLanes<R>>(order, args, allocator, sink);
}

template <int32_t R>
bool fit_on_team(Order order, const Arguments& args, int members, const Allocator& allocator, const Sink& sink,
                 bool& started) {
    return small_row(args) ? run_threaded<lanes::Lanes<16, R>>(order, args, members, allocator, sink, started)
                           : run_threaded<WideRowLanes<R>>(order, args, members, allocator, sink, started);
}

}  // namespace zaltruvmix::em::paths
