// The engine's paths: one source (engine.hpp) compiled once per lane-vector
// register width, each copy with its instruction set named in its own file
// (engine_sse2.cpp, engine_avx2.cpp, engine_avx512.cpp), so that every way of
// building the library gets every path. Every path gives the same bits.
#pragma once
#include <cstdint>
#include <type_traits>

#include "common/instruction_sets.hpp"
#include "em_fit/fit.hpp"
#include "em_fit/threaded_fit.hpp"

namespace zaltruvmix::em {

// The widest path, in bits (512, 256 or 128), that this processor runs and
// that `cap` allows: 0 for no cap, else 512, 256 or 128. SSE2 is always there.
int32_t vector_width(int32_t cap);

namespace paths {

// The fit on registers of R doubles, on the calling thread; false when out of
// domain or when its working storage cannot be had.
template <int32_t R>
bool fit_on_caller(Order order, const Arguments& args, const Allocator& allocator, const Sink& sink);

// The same on a team of `members` threads; `started` tells whether the fit
// itself had begun. Throws std::bad_alloc when the team's bookkeeping cannot
// be had.
template <int32_t R>
bool fit_on_team(Order order, const Arguments& args, int members, const Allocator& allocator, const Sink& sink,
                 bool& started, TeamProbe* probe);

// run(std::integral_constant<int32_t, R>()), R the register width in doubles
// of the path `width` bits wide (as vector_width gives it).
template <class Run>
decltype(auto) on_path(int32_t width, Run&& run) {
    switch (width) {
#if ZALTRUVMIX_WIDE_PATHS
        case 512: return run(std::integral_constant<int32_t, 8>());
        case 256: return run(std::integral_constant<int32_t, 4>());
#endif
        default: return run(std::integral_constant<int32_t, 2>());
    }
}

}  // namespace paths
}  // namespace zaltruvmix::em
