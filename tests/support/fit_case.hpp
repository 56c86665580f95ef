// A complete fit problem and a runner that calls either driver, production or
// reference, capturing every output and the trace.
#pragma once
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference.hpp"
#include "test_support.hpp"

namespace support {

using Driver = void (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t*,
                        const int32_t*, const int32_t*, double*, double*, double*, const double*, double*, double*,
                        double*, const double*, const int32_t*, const int32_t*, const int32_t*, int32_t*);

struct Problem {
    int32_t n_obs = 0, n_level = 1, n_var = 1;
    Tables t;
    std::vector<double> x, pi, alpha, mu, sigma2, z;
    std::vector<int32_t> mean_sign;
    double tol = 1e-8;
    int32_t constrain = 0, max_iter = 5;
};

struct Outcome {
    std::vector<double> z, pi, alpha, mu, sigma2;
    std::vector<int32_t> config;
    double loglik = 0;
    int32_t converged = 0;
    std::string trace;
};

// Data drawn around one centre per level, starting values spread over them,
// and weights that sum to one over all configurations.
inline Problem make_problem(uint64_t seed, int32_t n_obs, int32_t n_level, int32_t n_var) {
    std::mt19937_64 rng(seed);
    Problem p;
    p.n_obs = n_obs;
    p.n_level = n_level;
    p.n_var = n_var;
    p.t = tables(n_level, n_var);
    std::normal_distribution<double> noise(0.0, 1.0);
    p.x.resize(static_cast<size_t>(n_obs) * n_var);
    for (int32_t i = 0; i < n_obs; ++i)
        for (int32_t j = 0; j < n_var; ++j)
            p.x[i * n_var + j] = 3.0 * static_cast<double>(rng() % n_level) + noise(rng);
    p.mu.resize(static_cast<size_t>(n_var) * n_level);
    p.sigma2.resize(p.mu.size());
    for (int32_t j = 0; j < n_var; ++j)
        for (int32_t l = 0; l < n_level; ++l) {
            p.mu[j * n_level + l] = 3.0 * l + 0.5 * noise(rng);
            p.sigma2[j * n_level + l] = 0.5 + std::fabs(noise(rng));
        }
    const double w = 1.0 / static_cast<double>(p.t.n_config);
    p.pi.assign(n_level, w);
    p.alpha.assign(std::max(p.t.n_pattern, 1), w);
    p.mean_sign.assign(p.mu.size(), 2);
    p.z.assign(static_cast<size_t>(n_obs * p.t.n_config), std::numeric_limits<double>::quiet_NaN());
    return p;
}

// Arrays of a fit's own, holding the problem's starting values; loglik and
// converged hold values no fit returns.
inline void prepare(const Problem& p, Outcome& o) {
    o.z = p.z;
    o.pi = p.pi;
    o.alpha = p.alpha;
    o.mu = p.mu;
    o.sigma2 = p.sigma2;
    o.config.assign(p.n_var, 0);
    o.loglik = -12345.0;
    o.converged = -7;
}

// The fit of p in o's arrays, already prepared.
inline void call_prepared(Driver driver, const Problem& p, Outcome& o) {
    const int32_t pos = 1;
    driver(&p.n_obs, &p.n_level, &p.n_var, &pos, &p.t.n_pattern, o.config.data(), p.t.pattern_of.data(),
           p.t.multiplicity.data(), o.z.data(), o.pi.data(), o.alpha.data(), p.x.data(), o.mu.data(),
           o.sigma2.data(), &o.loglik, &p.tol, &p.constrain, p.mean_sign.data(), &p.max_iter, &o.converged);
}

// One fit on arrays of its own in `o`, its trace left on standard output.
inline void call(Driver driver, const Problem& p, Outcome& o) {
    prepare(p, o);
    call_prepared(driver, p, o);
}

inline Outcome run(Driver driver, const Problem& p) {
    Outcome o;
    o.trace = capture_stdout([&] { call(driver, p, o); });
    return o;
}

inline int64_t count_lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

}  // namespace support
