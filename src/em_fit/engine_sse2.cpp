// The engine on SSE2 pairs, the baseline every x86-64 processor has, with its
// two fits instantiated whole for the tests that build fits directly.
#include "em_fit/engine_shared.hpp"
// The baseline needs no instruction set named.
#include "em_fit/engine.hpp"

namespace zaltruvmix::em {
template class Fit<lanes::Lanes<16, 2>>;
template class Fit<lanes::Lanes<2, 2>>;
namespace paths {
template bool fit_on_caller<2>(Order, const Arguments&, const Allocator&, const Sink&);
template bool fit_on_team<2>(Order, const Arguments&, int, const Allocator&, const Sink&, bool&, TeamProbe*);
}  // namespace paths
}  // namespace zaltruvmix::em
