// Runs the fits of a command line through the host API: every level count,
// every start, the trace to a sink and each iteration to a progress display.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "zaltruvmix_host.h"

namespace zaltruvmix::cli {

enum class Driver { e_first, m_first };

struct FitSettings {
    Driver driver = Driver::e_first;
    double tol = 1e-6;
    int32_t max_iter = 1000;
    std::vector<int32_t> mean_sign;  // empty: unconstrained
    int32_t starts = 1;
    uint64_t seed = 0;
    int32_t threads = 0;              // 0: the CPUs this process may use
    int32_t vector_width = 0;         // 0: the widest the processor has
    std::optional<Parameters> start;  // explicit start 0
    int32_t numerics = ZALTRUVMIX_EXACT;
    double variance_floor = -1.0;  // negative: the mode's default
    bool accelerate = false;
};

struct Watchers {
    std::function<void(std::string_view)> trace;                 // every trace line; empty: none formatted
    std::function<void(const zaltruvmix_iteration&)> iteration;  // after every iteration
};

// The fit kept for one level count.
struct LevelFit {
    Tables tables;
    Parameters parameters;
    std::vector<zaltruvmix_start_record> starts;
    zaltruvmix_fit_result result{};  // status, loglik, iterations, BIC, ...
    std::string message;             // why it degenerated, if it did
};

struct Run {
    int32_t status = ZALTRUVMIX_OK;  // of the selection
    std::string message;
    std::vector<LevelFit> fits;  // in the order of the level counts
    int32_t selected = -1;
    std::vector<double> z;  // the selected fit's, when wanted
};

// One settings record of the host API for these settings (pointers into s).
zaltruvmix_fit_settings host_settings(const FitSettings& s, int32_t n_level, zaltruvmix_parameters* start);

// Inputs checked with zaltruvmix_check_fit beforehand.
Run run_fits(const Data& data, const std::vector<int32_t>& levels, const FitSettings& settings, bool want_z,
             const Watchers& watchers);

}  // namespace zaltruvmix::cli
