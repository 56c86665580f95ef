// The chunk's engine on AVX2 quartets, run only where the processor has them.
#include "em_fit/engine_shared.hpp"

#include <memory>

#include "chunked/chunk_engine.hpp"
#include "chunked/fold_layout.hpp"  // its inline functions compiled for the baseline
#include "zaltruvmix_chunks.h"
#if ZALTRUVMIX_WIDE_PATHS
ZALTRUVMIX_BEGIN_TARGET(ZALTRUVMIX_AVX2)
#include "chunked/chunk_engine_paths.hpp"

namespace zaltruvmix::chunked {
template ChunkEngine* paths::chunk_engine_on<4>(const em::Arguments&, bool);
}  // namespace zaltruvmix::chunked
ZALTRUVMIX_END_TARGET
#endif
