// The exported drivers: the fit on the caller's thread, working storage from
// the C heap, and the trace on standard output, flushed before returning.
#include <cstdio>
#include <cstdlib>

#include "em_fit/fit.hpp"
#include "zaltruvmix.h"

namespace zaltruvmix::em {

// Both callbacks ignore their second argument, so the null last member is enough and the allocator
// carries no state. Blocks come from malloc uninitialised, a failed request is passed on as null,
// and each block must go back through the paired free.
Allocator system_allocator() {
    return {[](size_t bytes, void*) { return std::malloc(bytes); }, [](void* block, void*) { std::free(block); },
            nullptr};
}

}  // namespace zaltruvmix::em

extern "C" {

// C linkage keeps the exported name unmangled, and even scalars such as n_obs arrive by pointer.
// The parameters without const, config among them, are the caller's own storage, handed on without
// a copy here.
void em_zalt_ruv_new(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                     const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
                     const int32_t* multiplicity, double* z, double* pi, double* alpha, const double* x,
                     double* mu, double* sigma2, double* loglik, const double* tol, const int32_t* constrain,
                     const int32_t* mean_sign, const int32_t* max_iter, int32_t* converged) {
    using namespace zaltruvmix::em;
    // The braces are matched by position: n_obs and n_level share a type, so swapping them would
    // still compile.
    fit(Order::e_first,
        {n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu, sigma2,
         loglik, tol, constrain, mean_sign, max_iter, converged},
        system_allocator(), stdout_sink());
    std::fflush(stdout);
}

// Takes the same parameters in the same order as em_zalt_ruv_new; only the Order passed to fit
// differs.
void em_zalt_ruv_new_me(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                        const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                        const int32_t* pattern_of, const int32_t* multiplicity, double* z, double* pi,
                        double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
                        const double* tol, const int32_t* constrain, const int32_t* mean_sign,
                        const int32_t* max_iter, int32_t* converged) {
    using namespace zaltruvmix::em;
    fit(Order::m_first,
        {n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu, sigma2,
         loglik, tol, constrain, mean_sign, max_iter, converged},
        system_allocator(), stdout_sink());
    std::fflush(stdout);
}

}  // extern "C"
