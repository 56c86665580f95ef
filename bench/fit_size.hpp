// A fit size of the benchmarks that time whole fits, and its problem: data
// from a fixed stream, no tolerance, so that every fit runs max_iter
// iterations.
#pragma once
#include <cstdint>

#include "fit_case.hpp"

namespace bench {

struct FitSize {
    const char* name;
    int32_t n_obs, n_level, n_var, constrain, max_iter;
};

inline support::Problem problem_of(const FitSize& s) {
    support::Problem p = support::make_problem(9, s.n_obs, s.n_level, s.n_var);
    p.constrain = s.constrain;
    p.tol = 0;
    p.max_iter = s.max_iter;
    return p;
}

}  // namespace bench
