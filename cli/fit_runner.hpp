// Runs one fit through a library driver. The driver prints its trace on file
// descriptor 1; for the length of the call that descriptor is a pipe, drained
// by a thread that hands the bytes on and follows the iterations.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "trace_reader.hpp"

namespace zaltruvmix::cli {

enum class Driver { e_first, m_first };

struct FitSettings {
    Driver driver = Driver::e_first;
    double tol = 1e-6;
    int32_t max_iter = 1000;
    std::vector<int32_t> mean_sign;  // empty: unconstrained
};

struct TraceSink {
    std::function<void(std::string_view)> raw;  // every byte of the trace, in order
    TraceReader::Started started;
    TraceReader::Finished finished;
};

struct FitResult {
    Parameters parameters;
    double loglik = 0.0;
    int32_t converged = 0;
    int64_t iterations = 0;  // iteration lines in the trace
};

// z must hold n_obs * n_config doubles; on return it holds the driver's
// responsibilities. Throws std::system_error when the trace cannot be captured.
FitResult run_fit(const Data& data, const Tables& tables, Parameters start, const FitSettings& settings,
                  std::vector<double>& z, const TraceSink& sink);

}  // namespace zaltruvmix::cli
