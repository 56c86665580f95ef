// The threaded driver with the drivers' signature, its thread count set
// before each fit, so that it can stand beside them in a benchmark.
#pragma once
#include <cstdint>

#include "zaltruvmix.h"

namespace bench {

inline int32_t threads_of_next_fit = 1;

inline void threaded(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                     const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of, const int32_t* multiplicity,
                     double* z, double* pi, double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
                     const double* tol, const int32_t* constrain, const int32_t* mean_sign, const int32_t* max_iter,
                     int32_t* converged) {
    em_zalt_ruv_new_mt(n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu,
                       sigma2, loglik, tol, constrain, mean_sign, max_iter, converged, &threads_of_next_fit);
}

}  // namespace bench
