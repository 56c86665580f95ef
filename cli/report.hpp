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

// What the fits were run on and how.
struct Context {
    std::string source;              // where the data came from, for people
    std::vector<std::string> names;  // variables
    int32_t n_obs = 0;
    FitSettings settings;
};

std::string summary(const Context& context, const Run& run);
std::string json(const Context& context, const Run& run);

// Responsibilities: one row per observation, one column per configuration.
void write_responsibilities(OutputFile& out, const Tables& t, const std::vector<double>& z, int32_t n_obs);
// Per observation: its most probable configuration (code and levels) and that
// probability. Throws std::runtime_error when a row of z holds no number.
void write_classification(OutputFile& out, const Context& context, const Run& run);

}  // namespace zaltruvmix::cli
