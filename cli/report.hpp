// What a run reports: the readable summary, the JSON document, and the
// per-observation CSV files of the selected fit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fit_runner.hpp"
#include "model.hpp"
#include "output_file.hpp"

namespace zaltruvmix::cli {

struct StartRecord {
    double loglik = 0.0;
    int64_t iterations = 0;
    int32_t converged = 0;
};

// The fit kept for one level count.
struct LevelFit {
    Tables tables;
    FitResult fit;
    int32_t kept_start = 0;
    std::vector<StartRecord> starts;
    int64_t parameter_count = 0;
    double bic = 0.0;
};

struct Run {
    std::string source;              // where the data came from, for people
    std::vector<std::string> names;  // variables
    int32_t n_obs = 0;
    FitSettings settings;
    bool explicit_start = false;
    uint64_t seed = 0;
    std::vector<LevelFit> fits;  // in the order of --levels
    size_t selected = 0;         // lowest finite BIC, earliest on ties
};

// Every reported number of the fit is finite.
bool finite(const LevelFit& f);

std::string summary(const Run& run);
std::string json(const Run& run);

// Responsibilities: one row per observation, one column per configuration.
void write_responsibilities(OutputFile& out, const Tables& t, const std::vector<double>& z, int32_t n_obs);
// Per observation: its most probable configuration (code and levels) and that probability.
void write_classification(OutputFile& out, const Run& run, const std::vector<double>& z);

}  // namespace zaltruvmix::cli
