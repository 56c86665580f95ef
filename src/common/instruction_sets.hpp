// The instruction sets beyond the x86-64 baseline that the library uses where
// the processor has them: named in the code, never in build flags, so that
// every way of building the library gets every path.
#pragma once

// Compiles what follows, up to ZALTRUVMIX_END_TARGET, for the instruction sets
// named, one of the two below.
#define ZALTRUVMIX_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define ZALTRUVMIX_BEGIN_TARGET(isa) \
    ZALTRUVMIX_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define ZALTRUVMIX_END_TARGET ZALTRUVMIX_PRAGMA(clang attribute pop)
#else
#define ZALTRUVMIX_BEGIN_TARGET(isa) ZALTRUVMIX_PRAGMA(GCC push_options) ZALTRUVMIX_PRAGMA(GCC target(isa))
#define ZALTRUVMIX_END_TARGET ZALTRUVMIX_PRAGMA(GCC pop_options)
#endif

// Whether the engine has its AVX2 and AVX-512 paths. clang checks inline
// assembly against the instruction set of the function it is written in, and
// the lane vectors' arithmetic on wide registers is written once for every
// path: a build with clang (the fuzzers') has the SSE2 path alone.
#if defined(__clang__)
#define ZALTRUVMIX_WIDE_PATHS 0
#else
#define ZALTRUVMIX_WIDE_PATHS 1
#endif

// The paths' instruction sets, as the checks below test them.
#define ZALTRUVMIX_AVX2 "avx2"
#define ZALTRUVMIX_AVX512 "avx512f,avx512dq"

namespace zaltruvmix::instruction_sets {

// Whether the processor, and the system's saving of its registers, give them.
inline bool has_avx2() { return __builtin_cpu_supports("avx2"); }
inline bool has_avx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"); }

}  // namespace zaltruvmix::instruction_sets
