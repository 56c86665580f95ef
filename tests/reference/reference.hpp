// Literal, recursive transcription of every algorithm, step by step as written.
// It is the oracle the production library is compared against, bit for bit; it
// is slow on purpose and defined only inside the documented domain.
#pragma once
#include <cstdint>

namespace ref {

// config entries are levels from 0 to n_level - 1, and upto is how many leading entries to encode.
int32_t index_of(const int32_t* n_level, const int32_t* upto, const int32_t* config);
int32_t fact(const int32_t* n);
// pattern_of and diag_mark need n_level^n_var entries, multiplicity one per pattern and
// pattern_table n_level per pattern. config is scratch space for n_var levels.
void linking_matrix(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                    int32_t* n_pattern, int32_t* multiplicity, int32_t* config, int32_t* pattern_table,
                    int32_t* pattern_of, int32_t* diag_mark);
// obs counts from 1. x holds n_var values per observation, and mu and sigma2 hold n_level values
// per variable, so variable 2 at level 0 is at index n_level.
double prod_of(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
               const int32_t* upto, const int32_t* config, const double* x, const double* mu,
               const double* sigma2);
double fruvpart1_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
                   const double* pi, const double* x, const double* mu, const double* sigma2);
// pattern_of must come from linking_matrix with the same n_level and n_var, or the codes would
// select the wrong alpha.
double nest_of_fruvpart2_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                           const int32_t* pattern_of, const double* alpha, const double* x, const double* mu,
                           const double* sigma2);
// A call with pos = 1 fills the row of z belonging to obs and leaves the other rows alone.
void nest_ez_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
               const int32_t* pos, const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
               double* z, const double* pi, const double* alpha, const double* x, const double* mu,
               const double* sigma2);
// var counts from 1 but level from 0. The result covers one observation, so the caller adds up
// over obs.
double nest_of_mu_jj_num_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* var, const int32_t* level,
                           int32_t* config, const double* z, const double* pi, const double* x,
                           const double* mu, const double* sigma2);
double nest_of_mu_jj_den_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* var, const int32_t* level,
                           int32_t* config, const double* z, const double* pi, const double* x,
                           const double* mu, const double* sigma2);
// Unlike the other two sums this one reads mu, so its result depends on whether the means were
// updated before the call.
double nest_of_sigma_jj_num_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                              const int32_t* obs, const int32_t* pos, const int32_t* var,
                              const int32_t* level, int32_t* config, const double* z, const double* pi,
                              const double* x, const double* mu, const double* sigma2);
// pi, alpha, mu and sigma2 supply the starting values and receive the estimates. z is output only,
// provided at least one iteration runs. pos should be 1, and converged receives 1 or 0.
void em_zalt_ruv_new(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                     const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
                     const int32_t* multiplicity, double* z, double* pi, double* alpha, const double* x,
                     double* mu, double* sigma2, double* loglik, const double* tol, const int32_t* constrain,
                     const int32_t* mean_sign, const int32_t* max_iter, int32_t* converged);
// Takes the same arguments, but here z is also an input.
void em_zalt_ruv_new_me(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                        const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                        const int32_t* pattern_of, const int32_t* multiplicity, double* z, double* pi,
                        double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
                        const double* tol, const int32_t* constrain, const int32_t* mean_sign,
                        const int32_t* max_iter, int32_t* converged);

}  // namespace ref
