/*
 * Has the host API size and fill the linking tables, and decode a configuration's code into
 * levels. The vectors own the storage; the API writes through raw pointers into them.
 */
#include "model.hpp"

#include <stdexcept>

#include "zaltruvmix_host.h"

namespace zaltruvmix::cli {

Tables link(int32_t n_level, int32_t n_var) {
    Tables t;
    t.n_level = n_level;
    t.n_var = n_var;
    zaltruvmix_report report;
    // The counts must come first, as they set the vector lengths below.
    if (zaltruvmix_model_size(n_level, n_var, &t.n_config, &t.n_pattern, &report) != ZALTRUVMIX_OK)
        throw std::runtime_error(report.message);
    // Widened before multiplying, so the product cannot overflow int32_t.
    t.pattern_table.resize(static_cast<size_t>(t.n_pattern) * static_cast<size_t>(n_level));
    t.pattern_of.resize(static_cast<size_t>(t.n_config));
    t.multiplicity.resize(static_cast<size_t>(t.n_pattern));
    t.diagonal_code.resize(static_cast<size_t>(n_level));
    // Taken after the last resize, which could move the storage.
    const zaltruvmix_tables out{t.pattern_table.data(), t.pattern_of.data(), t.multiplicity.data(),
                                t.diagonal_code.data()};
    if (zaltruvmix_link(n_level, n_var, &out, &report) != ZALTRUVMIX_OK) throw std::runtime_error(report.message);
    return t;
}

std::vector<int32_t> levels_of(const Tables& t, int32_t code) {
    std::vector<int32_t> levels(static_cast<size_t>(t.n_var));
    zaltruvmix_levels_of(t.n_level, t.n_var, code, levels.data(), nullptr);
    return levels;
}

}  // namespace zaltruvmix::cli
