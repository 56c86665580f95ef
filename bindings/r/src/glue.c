/*
 * What .C needs besides the library: .C discards return values, so the
 * functions that return one get a wrapper writing it into a last argument;
 * standard output is redirected at the descriptor level to capture the fit
 * trace (R's console is not where the library prints); and the splitmix64
 * stream of the further starts needs unsigned 64-bit arithmetic, which R lacks.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "zaltruvmix.h"

static void r_index_of(int* n_level, int* upto, int* config, int* result) {
    *result = index_of(n_level, upto, config);
}

static void r_fact(int* n, int* result) { *result = fact(n); }

static void r_prod_of(int* n_obs, int* n_level, int* n_var, int* obs, int* upto, int* config, double* x,
                      double* mu, double* sigma2, double* result) {
    *result = prod_of(n_obs, n_level, n_var, obs, upto, config, x, mu, sigma2);
}

static void r_fruvpart1_k(int* n_obs, int* n_level, int* n_var, int* obs, double* pi, double* x, double* mu,
                          double* sigma2, double* result) {
    *result = fruvpart1_k(n_obs, n_level, n_var, obs, pi, x, mu, sigma2);
}

static void r_nest_of_fruvpart2_k(int* n_obs, int* n_level, int* n_var, int* obs, int* pos, int* n_pattern,
                                  int* config, int* pattern_of, double* alpha, double* x, double* mu,
                                  double* sigma2, double* result) {
    *result = nest_of_fruvpart2_k(n_obs, n_level, n_var, obs, pos, n_pattern, config, pattern_of, alpha, x, mu,
                                  sigma2);
}

#define MOMENT(name)                                                                                        \
    static void r_##name(int* n_obs, int* n_level, int* n_var, int* obs, int* pos, int* var, int* level,  \
                         int* config, double* z, double* pi, double* x, double* mu, double* sigma2,          \
                         double* result) {                                                                  \
        *result = name(n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2);           \
    }
MOMENT(nest_of_mu_jj_num_k)
MOMENT(nest_of_mu_jj_den_k)
MOMENT(nest_of_sigma_jj_num_k)

/* Points descriptor 1 at the file `path`; *saved receives the descriptor to
 * restore (-1 if the redirection failed). */
static void capture_begin(char** path, int* saved) {
    fflush(stdout);
    *saved = -1;
    const int fd = open(path[0], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    const int keep = dup(1);
    if (keep >= 0 && dup2(fd, 1) >= 0) *saved = keep;
    else if (keep >= 0) close(keep);
    close(fd);
}

static void capture_end(int* saved) {
    fflush(stdout);
    if (*saved < 0) return;
    dup2(*saved, 1);
    close(*saved);
    *saved = -1;
}

/* count draws of the stream seeded with the decimal seed, each reduced mod
 * n_obs; *ok is 0 when the seed is not an unsigned 64-bit decimal. */
static void splitmix_draws(char** seed, int* count, int* n_obs, int* out, int* ok) {
    char* end;
    errno = 0;
    uint64_t state = strtoull(seed[0], &end, 10);
    *ok = errno == 0 && end != seed[0] && *end == '\0' && seed[0][0] != '-';
    if (!*ok || *n_obs < 1) return;
    for (int k = 0; k < *count; ++k) {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        out[k] = (int)((z ^ (z >> 31)) % (uint64_t)*n_obs);
    }
}

#define I INTSXP
#define D REALSXP
static R_NativePrimitiveArgType t_index_of[] = {I, I, I, I};
static R_NativePrimitiveArgType t_fact[] = {I, I};
static R_NativePrimitiveArgType t_linking[] = {I, I, I, I, I, I, I, I, I, I};
static R_NativePrimitiveArgType t_prod_of[] = {I, I, I, I, I, I, D, D, D, D};
static R_NativePrimitiveArgType t_part1[] = {I, I, I, I, D, D, D, D, D};
static R_NativePrimitiveArgType t_part2[] = {I, I, I, I, I, I, I, I, D, D, D, D, D};
static R_NativePrimitiveArgType t_ez[] = {I, I, I, I, I, I, I, I, D, D, D, D, D, D};
static R_NativePrimitiveArgType t_moment[] = {I, I, I, I, I, I, I, I, D, D, D, D, D, D};
static R_NativePrimitiveArgType t_driver[] = {I, I, I, I, I, I, I, I, D, D, D, D, D, D, D, D, I, I, I, I};
static R_NativePrimitiveArgType t_begin[] = {STRSXP, I};
static R_NativePrimitiveArgType t_end[] = {I};
static R_NativePrimitiveArgType t_draws[] = {STRSXP, I, I, I, I};

static const R_CMethodDef methods[] = {
    {"index_of", (DL_FUNC)&r_index_of, 4, t_index_of},
    {"fact", (DL_FUNC)&r_fact, 2, t_fact},
    {"linking_matrix", (DL_FUNC)&linking_matrix, 10, t_linking},
    {"prod_of", (DL_FUNC)&r_prod_of, 10, t_prod_of},
    {"fruvpart1_k", (DL_FUNC)&r_fruvpart1_k, 9, t_part1},
    {"nest_of_fruvpart2_k", (DL_FUNC)&r_nest_of_fruvpart2_k, 13, t_part2},
    {"nest_ez_k", (DL_FUNC)&nest_ez_k, 14, t_ez},
    {"nest_of_mu_jj_num_k", (DL_FUNC)&r_nest_of_mu_jj_num_k, 14, t_moment},
    {"nest_of_mu_jj_den_k", (DL_FUNC)&r_nest_of_mu_jj_den_k, 14, t_moment},
    {"nest_of_sigma_jj_num_k", (DL_FUNC)&r_nest_of_sigma_jj_num_k, 14, t_moment},
    {"em_zalt_ruv_new", (DL_FUNC)&em_zalt_ruv_new, 20, t_driver},
    {"em_zalt_ruv_new_me", (DL_FUNC)&em_zalt_ruv_new_me, 20, t_driver},
    {"capture_begin", (DL_FUNC)&capture_begin, 2, t_begin},
    {"capture_end", (DL_FUNC)&capture_end, 1, t_end},
    {"splitmix_draws", (DL_FUNC)&splitmix_draws, 5, t_draws},
    {NULL, NULL, 0, NULL}};

void R_init_zaltruvmix(DllInfo* dll) {
    R_registerRoutines(dll, methods, NULL, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
}
