// The exported threaded drivers: the fit split over threads that live for the
// call, working storage from the C heap, the trace on standard output.
#include <cstdio>

#include "em_fit/threaded_fit.hpp"
#include "zaltruvmix.h"

extern "C" {

// Passes the caller's pointers on untouched and reads only n_threads itself. The thread count that
// fit_threaded returns is dropped, so a negative n_threads shows up only as loglik NaN and
// converged -1.
void em_zalt_ruv_new_mt(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                        const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
                        const int32_t* multiplicity, double* z, double* pi, double* alpha, const double* x,
                        double* mu, double* sigma2, double* loglik, const double* tol, const int32_t* constrain,
                        const int32_t* mean_sign, const int32_t* max_iter, int32_t* converged,
                        const int32_t* n_threads) {
    using namespace zaltruvmix::em;
    // The braces fill Arguments by position, and many neighbours share a pointer type, so two
    // swapped names would still compile. With the default of 65536 cells per thread, 1000
    // observations by 256 configurations (256000 cells) get at most 3 threads, even if 8 are asked
    // for.
    fit_threaded(Order::e_first,
                 {n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu,
                  sigma2, loglik, tol, constrain, mean_sign, max_iter, converged},
                 *n_threads, system_allocator(), stdout_sink());
    // Trace lines may still sit in the C library's buffer; flushing puts them ahead of output the
    // caller later writes by another route.
    std::fflush(stdout);
}

// Takes its arguments in the same order as the driver above, but the M step comes first, so z must
// hold responsibilities on entry.
void em_zalt_ruv_new_me_mt(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                           const int32_t* pattern_of, const int32_t* multiplicity, double* z, double* pi,
                           double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
                           const double* tol, const int32_t* constrain, const int32_t* mean_sign,
                           const int32_t* max_iter, int32_t* converged, const int32_t* n_threads) {
    using namespace zaltruvmix::em;
    fit_threaded(Order::m_first,
                 {n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu,
                  sigma2, loglik, tol, constrain, mean_sign, max_iter, converged},
                 *n_threads, system_allocator(), stdout_sink());
    std::fflush(stdout);
}

}  // extern "C"
