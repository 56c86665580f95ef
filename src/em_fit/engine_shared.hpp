// Everything the engine's paths share, compiled for the baseline: each path's
// file includes this before it names its instruction set. The linker keeps one
// copy of each inline function, whichever file it came from, so a function
// outside the engine's templates compiled for AVX-512 could be handed to a
// baseline caller; only the templates of engine.hpp, whose lane types differ
// from path to path, may be compiled wider.
#pragma once
#include <algorithm>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/checked_size.hpp"
#include "common/exp_log.hpp"
#include "common/instruction_sets.hpp"
#include "common/lanes.hpp"
#include "common/ordered_arithmetic.hpp"
#include "configuration_space/configuration_space.hpp"
#include "densities/kernels.hpp"
#include "em_fit/engine_paths.hpp"
#include "em_fit/fit.hpp"
#include "em_fit/trace.hpp"
#include "em_fit/working_storage.hpp"
#include "parallel/fold_replay.hpp"
#include "parallel/thread_team.hpp"

