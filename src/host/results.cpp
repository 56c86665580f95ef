/*
 * Checks the caller's result struct and fills it from a finished fit. check_result_room has to
 * pass before the fit runs, because store writes through the parameter pointers without testing
 * them.
 */
#include "host/results.hpp"

#include <algorithm>

#include "c_boundary/failure.hpp"

namespace zaltruvmix::host {

void check_result_room(const zaltruvmix_fit_result* result, const model::ModelSize& size, const char* argument) {
    boundary::require(result, argument);
    check_parameter_room(&result->parameters, size, (std::string(argument) + ".parameters").c_str());
}

void store(const LevelFit& f, zaltruvmix_fit_result& r) {
    const model::Parameters& p = f.parameters;
    std::copy(p.pi.begin(), p.pi.end(), r.parameters.pi);
    if (f.size.n_pattern > 0) std::copy_n(p.alpha.begin(), f.size.n_pattern, r.parameters.alpha);
    std::copy(p.mu.begin(), p.mu.end(), r.parameters.mu);
    std::copy(p.sigma2.begin(), p.sigma2.end(), r.parameters.sigma2);
    // There is one record for each start that ran, so a stopped fit may leave the tail of the
    // array untouched.
    if (r.starts) std::copy(f.starts.begin(), f.starts.end(), r.starts);
    r.status = f.status;
    r.n_level = f.size.n_level;
    r.n_config = f.size.n_config;
    r.n_pattern = f.size.n_pattern;
    r.kept_start = f.kept_start;
    r.iterations = f.iterations;
    r.loglik = f.loglik;
    r.parameter_count = f.parameter_count;
    r.bic = f.bic;
    // Without degeneracy the level reads -1, since 0 is a real level, while variable and row count
    // from 1 and can use 0 for none.
    r.degenerate_iteration = f.degenerate ? f.degeneracy.iteration : -1;
    r.degenerate_variable = f.degenerate ? f.degeneracy.variable : 0;
    r.degenerate_level = f.degenerate ? f.degeneracy.level : -1;
    r.threads = f.threads;
    r.numerics = f.numerics;
    r.accelerated = f.accelerated ? 1 : 0;
    r.variance_floor = f.variance_floor;
    r.degenerate_row = f.degenerate ? f.degeneracy.row : 0;
    r.collapsed_observations = f.degenerate ? f.degeneracy.collapsed : 0;
    r.vector_width = f.vector_width;
}

}  // namespace zaltruvmix::host
