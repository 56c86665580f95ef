// The chunk's engine on SSE2 pairs, the baseline every x86-64 processor has.
#include "chunked/chunk_engine_paths.hpp"

namespace zaltruvmix::chunked {
template ChunkEngine* paths::chunk_engine_on<2>(const em::Arguments&, bool);
}  // namespace zaltruvmix::chunked
