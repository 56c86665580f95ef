/*
 * The fit that the bindings must reproduce, called straight from C: the host
 * calling sequence with the shared default starting values, several starts and
 * the best-of rule, written independently of the Python and R code.
 *
 * Usage: c_fit_host INPUT OUTPUT
 * INPUT (text, numbers as C reads them, hex floats welcome):
 *   n_obs n_var n_level driver(0 e-first, 1 m-first) constrain tol max_iter starts seed
 *   n_var*n_level mean-sign codes (read only when constrain >= 1)
 *   n_obs*n_var data values, row-major
 * OUTPUT: one line per result, "name v1 v2 ...", each double as the 16 hex
 * digits of its bit pattern (so that NaNs compare exactly too).
 * The kept fit's trace goes to standard output.
 */
#define _POSIX_C_SOURCE 200809L
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zaltruvmix.h"

static void die(const char* what) {
    fprintf(stderr, "c_fit_host: %s\n", what);
    exit(2);
}

/* Zeroed storage that callers need not check, since a failed allocation exits through die. A count
   of 0 still asks for one element, because calloc may return null for an empty request and that
   would look like running out of memory. */
static void* take(size_t count, size_t size) {
    void* p = calloc(count ? count : 1, size);
    if (!p) die("out of memory");
    return p;
}

/* The two comparisons give -1, 0 or 1. Returning x - y as an int would drop the fraction, so 0.25
   and 0 would count as equal. */
static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* Unsigned 64-bit arithmetic wraps by definition, so a seed gives the same draws on every
   platform. Each call advances the state, which makes the order of the calls part of the result. */
static uint64_t splitmix64(uint64_t* state) {
    *state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = *state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

typedef struct {
    double *pi, *alpha, *mu, *sigma2, *z, loglik;
    int32_t converged;
    FILE* trace;
} Fit;

/* Copying the bytes with memcpy reads the bit pattern without converting the value or breaking the
   aliasing rules; 1.0 comes out as 3ff0000000000000. */
static void put(FILE* f, const char* name, const double* v, size_t n) {
    fprintf(f, "%s", name);
    for (size_t i = 0; i < n; ++i) {
        uint64_t b;
        memcpy(&b, &v[i], sizeof b);
        fprintf(f, " %016" PRIx64, b);
    }
    fprintf(f, "\n");
}

int main(int argc, char** argv) {
    if (argc != 3) die("usage: c_fit_host INPUT OUTPUT");
    FILE* in = fopen(argv[1], "r");
    if (!in) die("cannot open input");
    int32_t n_obs, n_var, n_level, m_first, constrain, max_iter, starts;
    double tol;
    uint64_t seed;
    if (fscanf(in, "%" SCNd32 " %" SCNd32 " %" SCNd32 " %" SCNd32 " %" SCNd32 " %lf %" SCNd32 " %" SCNd32
                   " %" SCNu64,
               &n_obs, &n_var, &n_level, &m_first, &constrain, &tol, &max_iter, &starts, &seed) != 9)
        die("bad header");
    const int32_t n_par = n_var * n_level;
    int32_t* mean_sign = take((size_t)n_par, sizeof *mean_sign);
    /* Below 1 the codes are not read and mean_sign stays all zeros, though the driver still
       receives it. */
    if (constrain >= 1)
        for (int32_t k = 0; k < n_par; ++k)
            if (fscanf(in, "%" SCNd32, &mean_sign[k]) != 1) die("bad mean_sign");
    double* x = take((size_t)n_obs * n_var, sizeof *x);
    for (size_t k = 0; k < (size_t)n_obs * n_var; ++k)
        if (fscanf(in, "%lf", &x[k]) != 1) die("bad data");
    fclose(in);

    int32_t n_config = 1;
    for (int32_t j = 0; j < n_var; ++j) n_config *= n_level;
    /* Room for C(n_var + n_level - 1, n_var) - n_level patterns, at least one. */
    int64_t binom = 1;
    /* The division is exact at each step, because after step k the value is itself a binomial
       coefficient. With 2 variables and 3 levels it goes 1, 3, 6, which leaves room for 6 - 3 = 3
       patterns. */
    for (int32_t k = 1; k <= n_var; ++k) binom = binom * (n_level - 1 + k) / k;
    const int32_t room = binom - n_level > 0 ? (int32_t)(binom - n_level) : 1;
    int32_t n_pattern = 0, pos = 1;
    int32_t* multiplicity = take((size_t)room, sizeof(int32_t));
    int32_t* pattern_table = take((size_t)room * n_level, sizeof(int32_t));
    int32_t* pattern_of = take((size_t)n_config, sizeof(int32_t));
    int32_t* diag_mark = take((size_t)n_config, sizeof(int32_t));
    int32_t* config = take((size_t)n_var, sizeof(int32_t));
    linking_matrix(&n_obs, &n_level, &n_var, &pos, &n_pattern, multiplicity, config, pattern_table, pattern_of,
                   diag_mark);
    /* With one variable there may be no pattern at all; alpha still gets one element to point at. */
    const int32_t n_alpha = n_pattern > 0 ? n_pattern : 1;

    /* Default means at quantiles, pooled variances, equal weights. */
    double* mu0 = take((size_t)n_par, sizeof(double));
    double* sigma0 = take((size_t)n_par, sizeof(double));
    double* column = take((size_t)n_obs, sizeof(double));
    for (int32_t j = 0; j < n_var; ++j) {
        double mean = 0.0, ss = 0.0;
        for (int32_t i = 0; i < n_obs; ++i) column[i] = x[(size_t)i * n_var + j];
        /* Both sums run in row order, before the sort below: adding in another order could round
           differently and change the last bits. */
        for (int32_t i = 0; i < n_obs; ++i) mean += column[i];
        mean = mean / n_obs;
        for (int32_t i = 0; i < n_obs; ++i) ss += (column[i] - mean) * (column[i] - mean);
        /* A variance of 9 with 3 levels starts each level at 1. A constant column gives 0, which
           is replaced by 1, and the negated test catches NaN as well. */
        double v = ss / n_obs / (double)(n_level * n_level);
        if (!(v > 0)) v = 1.0;
        qsort(column, (size_t)n_obs, sizeof(double), by_value);
        for (int32_t l = 0; l < n_level; ++l) {
            /* The middle of each of n_level equal slices of the sorted column: 10 rows and 2
               levels give positions 2 and 7. Since 2l + 1 is less than 2 * n_level, q stays below
               n_obs. */
            const int64_t q = (int64_t)(2 * l + 1) * n_obs / (2 * (int64_t)n_level);
            mu0[j * n_level + l] = column[q];
            sigma0[j * n_level + l] = v;
        }
    }
    const double w = 1.0 / n_config;

    uint64_t state = seed;
    Fit best = {0};
    int have_best = 0;
    for (int32_t s = 0; s < starts; ++s) {
        Fit f = {0};
        f.pi = take((size_t)n_level, sizeof(double));
        f.alpha = take((size_t)n_alpha, sizeof(double));
        f.mu = take((size_t)n_par, sizeof(double));
        f.sigma2 = take((size_t)n_par, sizeof(double));
        f.z = take((size_t)n_obs * n_config, sizeof(double));
        for (int32_t l = 0; l < n_level; ++l) f.pi[l] = w;
        for (int32_t p = 0; p < n_alpha; ++p) f.alpha[p] = w;
        memcpy(f.mu, mu0, (size_t)n_par * sizeof(double));
        memcpy(f.sigma2, sigma0, (size_t)n_par * sizeof(double));
        /* Start 0 keeps the quantile means. Later starts redraw only the means, from one generator
           running on across starts, so each start's draws depend on those before it. */
        if (s > 0) {
            for (int32_t j = 0; j < n_var; ++j) {
                for (int32_t l = 0; l < n_level; ++l)
                    f.mu[j * n_level + l] = x[(size_t)(splitmix64(&state) % (uint64_t)n_obs) * n_var + j];
                /* Sorting keeps each variable's means ascending by level, as the quantile means
                   are. */
                qsort(f.mu + j * n_level, (size_t)n_level, sizeof(double), by_value);
            }
        }
        if (m_first) {
            for (int32_t obs = 1; obs <= n_obs; ++obs) {
                /* The loop over levels below leaves config at the last level, so it is cleared for
                   every row. */
                memset(config, 0, (size_t)n_var * sizeof(int32_t));
                nest_ez_k(&n_obs, &n_level, &n_var, &obs, &pos, &n_pattern, config, pattern_of, f.z, f.pi,
                          f.alpha, x, f.mu, f.sigma2);
                double* row = f.z + (size_t)(obs - 1) * n_config;
                /* Pattern numbers count from 1, so pattern 1 takes alpha[0]. Configurations
                   numbered outside 1 to n_pattern are left alone here. */
                for (int32_t c = 0; c < n_config; ++c)
                    if (pattern_of[c] >= 1 && pattern_of[c] <= n_pattern) row[c] = f.alpha[pattern_of[c] - 1] * row[c];
                /* Configurations with every variable at the same level take their weight from pi
                   instead. */
                for (int32_t l = 0; l < n_level; ++l) {
                    for (int32_t j = 0; j < n_var; ++j) config[j] = l;
                    const int32_t code = index_of(&n_level, &n_var, config);
                    row[code] = f.pi[l] * row[code];
                }
            }
        }
        /* Text still buffered here would otherwise be flushed into the trace file once descriptor
           1 is redirected. */
        fflush(stdout);
        f.trace = tmpfile();
        if (!f.trace) die("no temporary file");
        const int saved = dup(1);
        dup2(fileno(f.trace), 1);
        (m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new)(&n_obs, &n_level, &n_var, &pos, &n_pattern, config,
                                                         pattern_of, multiplicity, f.z, f.pi, f.alpha, x, f.mu,
                                                         f.sigma2, &f.loglik, &tol, &constrain, mean_sign,
                                                         &max_iter, &f.converged);
        /* Must come before descriptor 1 is restored, or the buffered end of the trace would go to
           the real standard output. */
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        /* The first start is kept whatever its value; a later one must be finite and strictly
           better, so a tie keeps the earlier. Of NaN, -120, -120 the second start wins. */
        if (!have_best || (isfinite(f.loglik) && (!isfinite(best.loglik) || f.loglik > best.loglik))) {
            if (have_best) fclose(best.trace);
            best = f;
            have_best = 1;
        } else {
            fclose(f.trace);
        }
    }

    /* Descriptor 1 shared its file offset with this stream, so the driver's output left it at the
       end. */
    rewind(best.trace);
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, best.trace)) > 0) fwrite(buf, 1, got, stdout);

    FILE* out = fopen(argv[2], "w");
    if (!out) die("cannot open output");
    fprintf(out, "n_pattern %" PRId32 "\nconverged %" PRId32 "\n", n_pattern, best.converged);
    put(out, "loglik", &best.loglik, 1);
    put(out, "pi", best.pi, (size_t)n_level);
    /* Written with n_pattern, not n_alpha: without patterns the line holds only the name. */
    put(out, "alpha", best.alpha, (size_t)n_pattern);
    put(out, "mu", best.mu, (size_t)n_par);
    put(out, "sigma2", best.sigma2, (size_t)n_par);
    put(out, "z", best.z, (size_t)n_obs * n_config);
    fclose(out);
    return 0;
}
