/*
 * zaltruvmix: finite mixture models of multivariate continuous data fitted by
 * expectation-maximisation, with configuration weights tied by pattern.
 *
 * Calling convention: every argument is passed by address, so the library can
 * be called from R's .C, Python's ctypes, C and C++ alike. Counts, positions,
 * levels, codes and flags are int32_t; real quantities are IEEE doubles.
 * Observations, variables, positions and pattern numbers count from 1; levels,
 * configuration codes and flat array indices count from 0.
 *
 * Array layouts (all row-major, all owned and sized by the caller; no function
 * keeps a pointer after it returns):
 *   x            n_obs * n_var       x[(obs-1)*n_var + (j-1)]
 *   mu, sigma2   n_var * n_level     entry (j-1)*n_level + level
 *   mean_sign    n_var * n_level     same index as mu
 *   pi           n_level
 *   alpha        n_pattern
 *   z            n_obs * n_config    z[(obs-1)*n_config + code]
 *   pattern_of, diag_mark            n_config
 *   pattern_table                    n_pattern * n_level
 *   multiplicity                     n_pattern
 * where n_config = n_level^n_var.
 *
 * The library holds no global state; calls on disjoint arrays may run on any
 * threads at once. Nothing is validated beyond the scalar checks documented
 * below: array sizes are the caller's responsibility. The fitting drivers
 * print a fit trace on standard output; nothing else is ever printed.
 *
 * Every result equals, bit for bit, the straightforward algorithm's, NaNs
 * included: every addition and multiplication keeps its operands in the
 * order written, so where two NaNs meet, the first one's sign survives (x86-64
 * semantics) and the trace prints "nan" or "-nan" as that algorithm does.
 */
#ifndef ZALTRUVMIX_H
#define ZALTRUVMIX_H

#include <stdint.h>

#define ZALTRUVMIX_VERSION_MAJOR 0
#define ZALTRUVMIX_VERSION_MINOR 1
#define ZALTRUVMIX_VERSION_PATCH 0
#define ZALTRUVMIX_VERSION_NUMBER \
    (ZALTRUVMIX_VERSION_MAJOR * 10000 + ZALTRUVMIX_VERSION_MINOR * 100 + ZALTRUVMIX_VERSION_PATCH)
#define ZALTRUVMIX_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define ZALTRUVMIX_VERSION_TEXT(major, minor, patch) ZALTRUVMIX_VERSION_TEXT_(major, minor, patch)
#define ZALTRUVMIX_VERSION_STRING \
    ZALTRUVMIX_VERSION_TEXT(ZALTRUVMIX_VERSION_MAJOR, ZALTRUVMIX_VERSION_MINOR, ZALTRUVMIX_VERSION_PATCH)

#if defined(__GNUC__)
#  define ZALTRUVMIX_API __attribute__((visibility("default")))
#else
#  define ZALTRUVMIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Configuration space
 * ------------------------------------------------------------------------ */

/*
 * index_of: configuration code of the first *upto entries of config, read as a
 * number in base *n_level with config[0] most significant (Horner's rule in
 * 32-bit arithmetic; levels are not range-checked, so (0,3) in base 3 is 3).
 *   n_level  in   the base
 *   upto     in   number of leading entries coded, >= 1
 *   config   in   int32_t[*upto]
 * Returns the code. Out of domain: returns -1 when *upto < 1 or when a step of
 * Horner's rule (a product or a sum) leaves the int32_t range. Nothing is
 * written.
 */
ZALTRUVMIX_API int32_t index_of(const int32_t* n_level, const int32_t* upto, const int32_t* config);

/*
 * fact: n! for 0 <= *n <= 12 (12! = 479001600 is the largest that fits int32_t).
 * Out of domain: returns 0 for *n < 0 or *n > 12. Nothing is written.
 */
ZALTRUVMIX_API int32_t fact(const int32_t* n);

/*
 * linking_matrix: walks every configuration that extends the first *pos - 1
 * entries of config, in ascending code order, and builds the tables linking
 * configurations to weights. For a fresh table the host passes *pos = 1,
 * *n_pattern = 0 and zero-filled pattern_of and diag_mark.
 *   n_obs          none    not read
 *   n_level        in      levels per variable
 *   n_var          in      variables, 1..12
 *   pos            in      first position varied, 1-based (unchanged on return)
 *   n_pattern      in/out  patterns known so far; on return, the pattern count
 *   multiplicity   out     int32_t[final n_pattern]: configurations per pattern
 *   config         work    int32_t[*n_var]; positions pos..n_var end at n_level-1
 *   pattern_table  in/out  int32_t[final n_pattern * n_level]; one composition per row
 *   pattern_of     in/out  int32_t[n_config]: pattern number, or the diagonal
 *                          mark -(l+1) at the diagonal configuration of level l
 *                          (added to, so a second call without clearing doubles
 *                          the diagonal marks)
 *   diag_mark      in/out  int32_t[n_config]: -(l+1) at diagonal configurations
 * Room needed: C(n_var + n_level - 1, n_var) - n_level patterns.
 * Out of domain: writes nothing when *n_var is outside 1..12, *n_level < 0,
 * n_level^n_var > 2^31 - 1, *pos < 1, *n_pattern < 0, or one of the entries
 * config[0 .. pos-2] that the walk reads is outside 0..n_level-1.
 */
ZALTRUVMIX_API void linking_matrix(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                                   const int32_t* pos, int32_t* n_pattern, int32_t* multiplicity,
                                   int32_t* config, int32_t* pattern_table, int32_t* pattern_of,
                                   int32_t* diag_mark);

/* ---------------------------------------------------------------------------
 * Densities and posteriors (one observation per call)
 *
 * Shared out-of-domain rule for the functions below: a double result is NaN,
 * and nest_ez_k writes nothing, when *n_var < 1, *obs < 1, *pos < 1, the
 * configuration count n_level^n_var exceeds 2^31 - 1 (only where n_config is
 * needed), or an entry of config that the call reads (positions before *pos,
 * or all of them for a leaf) is outside 0..n_level-1. n_obs is never read.
 * ------------------------------------------------------------------------ */

/*
 * prod_of: component density of observation *obs under config, over the first
 * *upto variables: P_1 = e_1/r_1, P_j = (P_{j-1} * e_j) / r_j with
 * e_j = exp(0 - ((d*0.5)*d)/s), r_j = sqrt(s*6.2831853), d = x - mu, s = sigma2.
 *   n_obs none; n_level, n_var, obs in; upto in (1..n_var);
 *   config in int32_t[*upto]; x in double[n_obs*n_var];
 *   mu, sigma2 in double[n_var*n_level].
 * Out of domain: NaN when *upto is outside 1..n_var, plus the shared rule.
 */
ZALTRUVMIX_API double prod_of(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                              const int32_t* obs, const int32_t* upto, const int32_t* config,
                              const double* x, const double* mu, const double* sigma2);

/*
 * fruvpart1_k: diagonal part of the mixture density of *obs:
 * sum over l = 0..n_level-1 of prod_of(l,...,l) * pi[l], one running sum from 0.0.
 *   n_obs none; n_level, n_var, obs in; pi in double[n_level];
 *   x, mu, sigma2 in as for prod_of.
 * Returns 0.0 when *n_level <= 0. Out of domain: the shared rule.
 */
ZALTRUVMIX_API double fruvpart1_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                                  const int32_t* obs, const double* pi, const double* x,
                                  const double* mu, const double* sigma2);

/*
 * nest_of_fruvpart2_k: pattern part of the mixture density of *obs, summed over
 * the configurations that agree with config on positions 1..pos-1 (pos = 1: all
 * of them; pos > n_var: the configuration in config alone). A configuration
 * whose pattern_of entry p lies in 1..n_pattern adds alpha[p-1] * density; any
 * other adds exactly 0.0 and its density is not evaluated. Sums are nested per
 * position, each starting at 0.0 and adding levels in increasing order.
 *   n_obs none; n_level, n_var, obs, pos, n_pattern in;
 *   config work int32_t[*n_var] (positions pos..n_var end at n_level-1);
 *   pattern_of in int32_t[n_config]; alpha in double[n_pattern];
 *   x, mu, sigma2 in.
 * Returns 0.0 when *n_level <= 0 and *pos <= *n_var. Out of domain: the shared rule.
 */
ZALTRUVMIX_API double nest_of_fruvpart2_k(const int32_t* n_obs, const int32_t* n_level,
                                          const int32_t* n_var, const int32_t* obs, const int32_t* pos,
                                          const int32_t* n_pattern, int32_t* config,
                                          const int32_t* pattern_of, const double* alpha,
                                          const double* x, const double* mu, const double* sigma2);

/*
 * nest_ez_k: writes the density ratios (component density / mixture density,
 * no weight applied) of *obs into row obs of z, for the configurations that
 * agree with config on positions 1..pos-1, in increasing code order. No other
 * entry of z is written.
 *   n_obs none; n_level, n_var, obs, pos, n_pattern in;
 *   config work int32_t[*n_var]; pattern_of in int32_t[n_config];
 *   z out double[n_obs*n_config]; pi in double[n_level]; alpha in double[n_pattern];
 *   x, mu, sigma2 in.
 * Writes nothing when *n_level <= 0. Out of domain: the shared rule (nothing written).
 */
ZALTRUVMIX_API void nest_ez_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                              const int32_t* obs, const int32_t* pos, const int32_t* n_pattern,
                              int32_t* config, const int32_t* pattern_of, double* z, const double* pi,
                              const double* alpha, const double* x, const double* mu,
                              const double* sigma2);

/*
 * Conditional moment sums of *obs for variable *var at level *level, over the
 * configurations that agree with config on positions 1..pos-1 and (when
 * *pos <= *var) put variable var at level. Nested sums as for
 * nest_of_fruvpart2_k. Leaf terms, with zc = z[(obs-1)*n_config + code],
 * xv = x[(obs-1)*n_var + var-1] and m = mu[(var-1)*n_level + level]:
 *   nest_of_mu_jj_num_k     zc * xv
 *   nest_of_mu_jj_den_k     zc
 *   nest_of_sigma_jj_num_k  (zc * (xv - m)) * (xv - m)
 * Arguments: n_obs none; n_level, n_var, obs, pos, var (1..n_var), level in;
 *   config work int32_t[*n_var] (only level is written at position var);
 *   z in double[n_obs*n_config]; pi, sigma2 not read; x, mu in.
 * Returns 0.0 when *level is outside 0..n_level-1 and *pos <= *var, or when
 * *n_level <= 0 and *pos <= *n_var. Out of domain: NaN when *var is outside
 * 1..n_var, for nest_of_sigma_jj_num_k also when *pos > *var and *level is
 * outside 0..n_level-1, plus the shared rule.
 */
ZALTRUVMIX_API double nest_of_mu_jj_num_k(const int32_t* n_obs, const int32_t* n_level,
                                          const int32_t* n_var, const int32_t* obs, const int32_t* pos,
                                          const int32_t* var, const int32_t* level, int32_t* config,
                                          const double* z, const double* pi, const double* x,
                                          const double* mu, const double* sigma2);
ZALTRUVMIX_API double nest_of_mu_jj_den_k(const int32_t* n_obs, const int32_t* n_level,
                                          const int32_t* n_var, const int32_t* obs, const int32_t* pos,
                                          const int32_t* var, const int32_t* level, int32_t* config,
                                          const double* z, const double* pi, const double* x,
                                          const double* mu, const double* sigma2);
ZALTRUVMIX_API double nest_of_sigma_jj_num_k(const int32_t* n_obs, const int32_t* n_level,
                                             const int32_t* n_var, const int32_t* obs,
                                             const int32_t* pos, const int32_t* var,
                                             const int32_t* level, int32_t* config, const double* z,
                                             const double* pi, const double* x, const double* mu,
                                             const double* sigma2);

/* ---------------------------------------------------------------------------
 * EM fitting drivers
 *
 * em_zalt_ruv_new runs the expectation step first, from the starting pi,
 * alpha, mu and sigma2; em_zalt_ruv_new_me runs the maximisation step first,
 * from the weighted responsibilities in z (the starting parameters give the
 * starting log-likelihood). Both print the fit trace on standard output and
 * flush it before returning.
 *   n_obs, n_level, n_var      in      sizes
 *   pos                        in      1: the walks over configurations start at
 *                                      the first position
 *   n_pattern                  in      from linking_matrix
 *   config                     scratch int32_t[*n_var]; no result
 *   pattern_of                 in      int32_t[n_config], from linking_matrix
 *   multiplicity               in      int32_t[n_pattern], from linking_matrix
 *   z                          out (e-first) / in-out (m-first): double[n_obs*n_config]
 *   pi, alpha, mu, sigma2      in/out  starting values in, fitted values out
 *   x                          in      double[n_obs*n_var]
 *   loglik                     out     log-likelihood of the returned parameters
 *   tol                        in      stop when |change of loglik| < tol
 *   constrain                  in      < 1: unconstrained, detailed trace;
 *                                      >= 1: mean-sign constraints, short trace
 *   mean_sign                  in      int32_t[n_var*n_level], constrained mode only:
 *                                      -1 mean <= 0, 0 mean 0 and variance 1,
 *                                      1 mean >= 0, other values free
 *   max_iter                   in      iteration limit
 *   converged                  out     1 if fewer than max_iter iterations ran, else 0
 * With n_pattern = 0 there is no alpha[0]: the unconstrained trace writes
 * "nan \n" as its first-alpha line, so every line count stays the same.
 * Out of domain (*pos != 1, *n_var < 1, *n_level < 1, n_level^n_var > 2^31 - 1,
 * *n_obs < 0, *n_pattern < 0) or working storage that cannot be acquired
 * (sizes that overflow 64-bit arithmetic included, however the arrays are set):
 * no trace line is written, pi, alpha, mu, sigma2 and z are untouched,
 * *loglik is set to NaN and *converged to -1.
 * ------------------------------------------------------------------------ */
ZALTRUVMIX_API void em_zalt_ruv_new(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                                    const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                                    const int32_t* pattern_of, const int32_t* multiplicity, double* z,
                                    double* pi, double* alpha, const double* x, double* mu,
                                    double* sigma2, double* loglik, const double* tol,
                                    const int32_t* constrain, const int32_t* mean_sign,
                                    const int32_t* max_iter, int32_t* converged);
ZALTRUVMIX_API void em_zalt_ruv_new_me(const int32_t* n_obs, const int32_t* n_level,
                                       const int32_t* n_var, const int32_t* pos,
                                       const int32_t* n_pattern, int32_t* config,
                                       const int32_t* pattern_of, const int32_t* multiplicity,
                                       double* z, double* pi, double* alpha, const double* x,
                                       double* mu, double* sigma2, double* loglik, const double* tol,
                                       const int32_t* constrain, const int32_t* mean_sign,
                                       const int32_t* max_iter, int32_t* converged);

/* ---------------------------------------------------------------------------
 * Threaded EM fitting drivers
 *
 * em_zalt_ruv_new_mt and em_zalt_ruv_new_me_mt take the twenty arguments of
 * em_zalt_ruv_new and em_zalt_ruv_new_me, in the same order, and then
 *   n_threads                  in      threads the call may run on, the calling
 *                                      thread included; 0: the CPUs this process
 *                                      may use (its affinity mask and its cgroup
 *                                      CPU quota)
 * Every returned double and every byte of the trace are those of the
 * sequential driver called with the same first twenty arguments, whatever
 * n_threads; trace lines come out in the same order, each whole, written from
 * the calling thread. Threads start and end inside the call. A fit runs on at
 * most one thread per 65536 observations x configurations (so one of fewer
 * than twice that runs on the calling thread alone), and a thread that cannot
 * be started only means fewer threads.
 * Out of domain: *n_threads < 0, and every case of the sequential drivers, with
 * their result (no trace line, arrays untouched, *loglik NaN, *converged -1).
 * ------------------------------------------------------------------------ */
ZALTRUVMIX_API void em_zalt_ruv_new_mt(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                                       const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                                       const int32_t* pattern_of, const int32_t* multiplicity, double* z,
                                       double* pi, double* alpha, const double* x, double* mu,
                                       double* sigma2, double* loglik, const double* tol,
                                       const int32_t* constrain, const int32_t* mean_sign,
                                       const int32_t* max_iter, int32_t* converged,
                                       const int32_t* n_threads);
ZALTRUVMIX_API void em_zalt_ruv_new_me_mt(const int32_t* n_obs, const int32_t* n_level,
                                          const int32_t* n_var, const int32_t* pos,
                                          const int32_t* n_pattern, int32_t* config,
                                          const int32_t* pattern_of, const int32_t* multiplicity,
                                          double* z, double* pi, double* alpha, const double* x,
                                          double* mu, double* sigma2, double* loglik, const double* tol,
                                          const int32_t* constrain, const int32_t* mean_sign,
                                          const int32_t* max_iter, int32_t* converged,
                                          const int32_t* n_threads);

#ifdef __cplusplus
}
#endif

#endif /* ZALTRUVMIX_H */
