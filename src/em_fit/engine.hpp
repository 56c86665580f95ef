// Every template of a fit, and the entry points of one engine path. Included
// by each path's file after it has named its instruction set, so that the
// templates defined here, and only they, are compiled for it.
#pragma once
#include "em_fit/block_team.hpp"
#include "em_fit/e_step.hpp"
#include "em_fit/engine_paths.hpp"
#include "em_fit/caller_passes.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/variance_pass.hpp"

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

// Rows of a few configurations run 64 observations per lane vector on AVX
// registers, so that the calls of exp and log and the other costs of a block
// are shared by as many (1.1 to 1.2 times faster at one variable and 3
// levels); on SSE2 pairs so many registers were slower than 16 lanes.
inline constexpr int64_t kTinyRow = 4;

// run(lane vector) with the lane vector of the fit's rows on registers of R.
template <int32_t R, class Run>
bool with_lanes(const Arguments& args, Run&& run) {
    const int64_t n_config = config_count(*args.n_level, *args.n_var);
    if constexpr (R > 2)
        if (n_config >= 0 && n_config <= kTinyRow) return run(lanes::Lanes<64, R>());
    if (n_config >= 0 && n_config <= kSmallRow) return run(lanes::Lanes<16, R>());
    return run(lanes::Lanes<R, R>());
}

}  // namespace

template <int32_t R>
bool fit_on_caller(Order order, const Arguments& args, const Allocator& allocator, const Sink& sink) {
    return with_lanes<R>(args, [&](auto lanes) {
        return run_with<decltype(lanes)>(order, args, allocator, sink);
    });
}

template <int32_t R>
bool fit_on_team(Order order, const Arguments& args, int members, const Allocator& allocator, const Sink& sink,
                 bool& started, TeamProbe* probe) {
    return with_lanes<R>(args, [&](auto lanes) {
        return run_threaded<decltype(lanes)>(order, args, members, allocator, sink, started, probe);
    });
}

}  // namespace zaltruvmix::em::paths
