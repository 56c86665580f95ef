// The engine on AVX2 quads, run only where the processor has them (paths.cpp).
#include "em_fit/engine_shared.hpp"
#if ZALTRUVMIX_WIDE_PATHS
ZALTRUVMIX_BEGIN_TARGET(ZALTRUVMIX_AVX2)
#include "em_fit/engine.hpp"

namespace zaltruvmix::em::paths {
template bool fit_on_caller<4>(Order, const Arguments&, const Allocator&, const Sink&);
template bool fit_on_team<4>(Order, const Arguments&, int, const Allocator&, const Sink&, bool&, TeamProbe*);
}  // namespace zaltruvmix::em::paths
ZALTRUVMIX_END_TARGET
#endif
