// The C functions of zaltruvmix_host.h: each checks its inputs, runs the
// host layer, and turns every failure into a status and a report.
#include <algorithm>
#include <cstring>

#include "c_boundary/failure.hpp"
#include "host/describe.hpp"
#include "host/estimate.hpp"
#include "host/evaluation.hpp"
#include "host/fitting.hpp"
#include "host/results.hpp"
#include "host/selection.hpp"
#include "host/starts.hpp"
#include "host/validation.hpp"
#include "model/model.hpp"
#include "zaltruvmix_host.h"

namespace zb = zaltruvmix::boundary;
namespace zh = zaltruvmix::host;
namespace zm = zaltruvmix::model;

namespace {

// n_var is checked before the level count, which is named by `argument`.
zm::ModelSize checked_size(int32_t n_level, int32_t n_var, const char* argument) {
    if (n_var < 1 || n_var > zm::kMaxVariables)
        zb::invalid("n_var", "must be from 1 to " + std::to_string(zm::kMaxVariables) + " (got " +
                                 std::to_string(n_var) + ")");
    return zm::model_size(n_level, n_var, argument);
}

// The check comes before the first read, and the copy keeps the caller's arrays out of the
// computation that follows. alpha is left alone when the size has no patterns.
zm::Parameters read_parameters(const zaltruvmix_parameters* from, const zm::ModelSize& size) {
    zh::check_parameters(from, size, "parameters");
    zm::Parameters p(size);
    std::copy_n(from->pi, size.n_level, p.pi.begin());
    if (size.n_pattern > 0) std::copy_n(from->alpha, size.n_pattern, p.alpha.begin());
    std::copy_n(from->mu, size.n_param(), p.mu.begin());
    std::copy_n(from->sigma2, size.n_param(), p.sigma2.begin());
    return p;
}

// Writes through the caller's pointers without testing them, so check_parameter_room has to come
// first. The struct itself stays const; only what it points to changes.
void write_parameters(const zm::Parameters& p, const zm::ModelSize& size, const zaltruvmix_parameters& to) {
    std::copy(p.pi.begin(), p.pi.end(), to.pi);
    if (size.n_pattern > 0) std::copy_n(p.alpha.begin(), size.n_pattern, to.alpha);
    std::copy(p.mu.begin(), p.mu.end(), to.mu);
    std::copy(p.sigma2.begin(), p.sigma2.end(), to.sigma2);
}

// Something computed per observation of x under a parameter set, into `out`.
int32_t evaluate(const double* x, int64_t n_obs, int32_t n_var, int32_t n_level,
                 const zaltruvmix_parameters* parameters, double* out, const char* out_name,
                 void (*compute)(const zh::Data&, const zm::Tables&, const zm::Parameters&, double*),
                 zaltruvmix_report* report) {
    // The shared body of the functions with one required output: compute runs only once the data,
    // size, parameters and output pointer have passed, so a rejected call leaves out untouched.
    return zb::guarded(report, [&] {
        const zh::Data d = zh::check_data(x, n_obs, n_var, 1);
        const zm::ModelSize s = zm::model_size(n_level, n_var, "n_level");
        const zm::Parameters p = read_parameters(parameters, s);
        zb::require(out, out_name);
        compute(d, zm::link(s), p, out);
        return ZALTRUVMIX_OK;
    });
}

}  // namespace

extern "C" {

const char* zaltruvmix_version(void) { return ZALTRUVMIX_VERSION_STRING; }

int32_t zaltruvmix_model_size(int32_t n_level, int32_t n_var, int32_t* n_config, int32_t* n_pattern,
                              zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zm::ModelSize s = checked_size(n_level, n_var, "n_level");
        if (n_config) *n_config = s.n_config;
        if (n_pattern) *n_pattern = s.n_pattern;
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_link(int32_t n_level, int32_t n_var, const zaltruvmix_tables* tables, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zm::ModelSize s = checked_size(n_level, n_var, "n_level");
        zb::require(tables, "tables");
        const zm::Tables t = zm::link(s);
        // A null table is skipped, so a caller can ask for just one. multiplicity is cut to
        // n_pattern entries, where the others are copied whole.
        if (tables->pattern_table) std::copy(t.pattern_table.begin(), t.pattern_table.end(), tables->pattern_table);
        if (tables->pattern_of) std::copy(t.pattern_of.begin(), t.pattern_of.end(), tables->pattern_of);
        if (tables->multiplicity) std::copy_n(t.multiplicity.begin(), s.n_pattern, tables->multiplicity);
        if (tables->diagonal_code) std::copy(t.diagonal_code.begin(), t.diagonal_code.end(), tables->diagonal_code);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_levels_of(int32_t n_level, int32_t n_var, int32_t code, int32_t* levels,
                             zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zm::ModelSize s = checked_size(n_level, n_var, "n_level");
        zb::require(levels, "levels");
        // A negative code would give negative remainders below, and so negative levels.
        if (code < 0 || code >= s.n_config)
            zb::invalid("code", "must be from 0 to " + std::to_string(s.n_config - 1) + " (got " +
                                    std::to_string(code) + ")");
        // The code is a number in base n_level with variable 0 as its leading digit, so the digits
        // come off from the last variable backwards. With 3 levels and 3 variables, code 14 gives
        // 14 % 3 = 2, then 4 % 3 = 1, then 1: the levels are 1, 1, 2.
        for (int32_t j = n_var - 1; j >= 0; --j) {
            levels[j] = code % n_level;
            code /= n_level;
        }
        return ZALTRUVMIX_OK;
    });
}

// Recreates the start fit_level would use at this index under the same seed, without running those
// before it. Index 0 is the default start and ignores the seed; fit_level uses it when the
// settings carry no start of their own.
int32_t zaltruvmix_start(const double* x, int64_t n_obs, int32_t n_var, int32_t n_level, uint64_t seed,
                         int32_t index, const zaltruvmix_parameters* start, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zh::Data d = zh::check_data(x, n_obs, n_var, 2);
        const zm::ModelSize s = zm::model_size(n_level, n_var, "n_level");
        if (index < 0) zb::invalid("index", "must be 0 or more (got " + std::to_string(index) + ")");
        zh::check_parameter_room(start, s, "start");
        if (index == 0) {
            write_parameters(zh::default_start(d, s), s, *start);
        } else {
            zh::SplitMix64 rng(seed);
            // Start 1 uses the first n_param() draws, start 2 the next, and so on: index 3 with 6
            // means skips 12. This holds only while random_start draws n_param() values a start,
            // so a change there has to be matched here. The factors are widened first so that the
            // product is not taken in 32 bits.
            rng.skip(static_cast<uint64_t>(index - 1) * static_cast<uint64_t>(s.n_param()));
            write_parameters(zh::random_start(d, s, zh::default_weights_and_variances(d, s), rng), s, *start);
        }
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_responsibilities(const double* x, int64_t n_obs, int32_t n_var, int32_t n_level,
                                    const zaltruvmix_parameters* parameters, double* z, zaltruvmix_report* report) {
    return evaluate(x, n_obs, n_var, n_level, parameters, z, "z", zh::responsibilities, report);
}

int32_t zaltruvmix_log_densities(const double* x, int64_t n_obs, int32_t n_var, int32_t n_level,
                                 const zaltruvmix_parameters* parameters, double* log_density,
                                 zaltruvmix_report* report) {
    return evaluate(x, n_obs, n_var, n_level, parameters, log_density, "log_density", zh::log_densities, report);
}

int32_t zaltruvmix_score(const double* x, int64_t n_obs, int32_t n_var, int32_t n_level,
                         const zaltruvmix_parameters* parameters, int32_t numerics, double* log_density, double* z,
                         zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zh::Data d = zh::check_data(x, n_obs, n_var, 1);
        const zm::ModelSize s = zm::model_size(n_level, n_var, "n_level");
        const zm::Parameters p = read_parameters(parameters, s);
        zh::check_numerics(numerics);
        zh::score(d, zm::link(s), p, numerics, log_density, z);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_configuration_weights(int32_t n_level, int32_t n_var, const zaltruvmix_parameters* parameters,
                                         double* weights, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zm::ModelSize s = checked_size(n_level, n_var, "n_level");
        const zm::Parameters p = read_parameters(parameters, s);
        zb::require(weights, "weights");
        const zm::Tables t = zm::link(s);
        // c runs over the codes zaltruvmix_levels_of accepts, so weights needs n_config entries,
        // and weights[c] belongs to the levels that function gives for c.
        for (int32_t c = 0; c < s.n_config; ++c) weights[c] = zh::configuration_weight(t, p, c);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_classify(const double* z, int64_t n_obs, int32_t n_config, int32_t* code, double* probability,
                            zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        if (n_obs < 0) zb::invalid("n_obs", "must be 0 or more (got " + std::to_string(n_obs) + ")");
        if (n_config < 1) zb::invalid("n_config", "must be 1 or more (got " + std::to_string(n_config) + ")");
        if (n_obs > 0) zb::require(z, "z");
        int64_t first_empty = 0;
        for (int64_t i = 0; i < n_obs; ++i) {
            const zh::Classification c = zh::classify(z + i * n_config, n_config);
            if (!c.found && first_empty == 0) first_empty = i + 1;
            // The outputs are written for rows without a number too, and the loop goes on past
            // them, so a later good row still gets its code.
            if (code) code[i] = c.code;
            if (probability) probability[i] = c.probability;
        }
        if (first_empty == 0) return ZALTRUVMIX_OK;
        // The report is written directly instead of through a failure, since the outputs are
        // already filled. Only the first bad row is named: if rows 3 and 7 are empty, it says 3.
        zb::write(report,
                  "row " + std::to_string(first_empty) +
                      " of z holds no number: these are not the responsibilities of a fit, and its classification "
                      "means nothing",
                  "z", first_empty, 0);
        return ZALTRUVMIX_DEGENERATE;
    });
}

void zaltruvmix_default_settings(zaltruvmix_fit_settings* settings) {
    if (settings == nullptr) return;
    *settings = {};
    // The fields not set below stay at zero or null from the reset, which means no constraint on
    // the means, no start of the caller's, no callbacks and a seed of 0.
    settings->n_level = 2;
    settings->driver = ZALTRUVMIX_E_FIRST;
    settings->tol = 1e-6;
    settings->max_iter = 1000;
    settings->starts = 1;
    settings->numerics = ZALTRUVMIX_EXACT;
    // 0 would ask for no floor at all; a negative value leaves the choice to
    // variance_floor_multiple.
    settings->variance_floor = -1.0;
}

int32_t zaltruvmix_check_fit(const double* x, int64_t n_obs, int32_t n_var, const int32_t* levels, int32_t n_levels,
                             const zaltruvmix_fit_settings* settings, zaltruvmix_report* report) {
    // Runs the checks zaltruvmix_select makes on its data, levels and settings, in the same order,
    // and drops what they return, so a host can reject bad input before it prepares any results.
    return zb::guarded(report, [&] {
        zh::check_data(x, n_obs, n_var, 2);
        zb::require(levels, "levels");
        zh::check_settings(settings, n_var, levels, n_levels);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_fit(const double* x, int64_t n_obs, int32_t n_var, const zaltruvmix_fit_settings* settings,
                       zaltruvmix_fit_result* result, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zh::Data d = zh::check_data(x, n_obs, n_var, 2);
        // With no list of levels the size follows from the settings and n_var, and the one entry
        // asked for is taken.
        const zm::ModelSize s = zh::check_settings(settings, n_var, nullptr, 1)[0];
        zh::check_result_room(result, s, "result");
        // A null result->z makes fit_level return the responsibilities in fit.z instead, and they
        // are freed with fit at the end of this call.
        zh::LevelFit fit = zh::fit_level(d, zm::link(s), *settings, result->z);
        zh::store(fit, *result);
        // Has to follow store, as the message is made from the stored result.
        zb::write(report, zh::fit_message(d, *result, settings->starts, fit.degenerate_starts));
        // A degenerate or stopped fit returns its own status here with the result filled in, not
        // as a failure.
        return result->status;
    });
}

int32_t zaltruvmix_select(const double* x, int64_t n_obs, int32_t n_var, const int32_t* levels, int32_t n_levels,
                          const zaltruvmix_fit_settings* settings, zaltruvmix_fit_result* results, double* selected_z,
                          int32_t* selected, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zh::Data d = zh::check_data(x, n_obs, n_var, 2);
        zb::require(levels, "levels");
        const std::vector<zm::ModelSize> sizes = zh::check_settings(settings, n_var, levels, n_levels);
        zb::require(results, "results");
        // Every result is checked before the first fit, so a bad later entry cannot waste the
        // earlier fits. The name carries the index, as in results[2], to tell which one it was.
        for (size_t i = 0; i < sizes.size(); ++i)
            zh::check_result_room(&results[i], sizes[i], ("results[" + std::to_string(i) + "]").c_str());
        const zh::Selection chosen = zh::select(d, sizes, *settings, results, selected_z);
        // This is an index into results, not a level count, and it is -1 when nothing could be
        // chosen.
        if (selected) *selected = chosen.selected;
        zb::write(report, chosen.message);
        return chosen.status;
    });
}

int32_t zaltruvmix_estimate_fit(int64_t n_obs, int32_t n_var, const int32_t* levels, int32_t n_levels,
                                const zaltruvmix_fit_settings* settings, int32_t keep_z, zaltruvmix_estimate* estimate,
                                zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        // Only the shape is known here, as no data is passed. It has to be checked first, because
        // n_obs is narrowed to int32_t below.
        zh::check_shape(n_obs, n_var, 2);
        zb::require(levels, "levels");
        const std::vector<zm::ModelSize> sizes = zh::check_settings(settings, n_var, levels, n_levels);
        zb::require(estimate, "estimate");
        *estimate = zh::estimate(static_cast<int32_t>(n_obs), sizes, *settings, keep_z != 0);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_describe(const zaltruvmix_fit_result* result, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        zb::require(result, "result");
        zb::write(report, zh::describe(*result));
        // Returns the status stored in the result, not OK, so the call gives back how the fit
        // itself ended.
        return result->status;
    });
}

}  // extern "C"
