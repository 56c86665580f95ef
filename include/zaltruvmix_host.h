/*
 * zaltruvmix host API: everything a program that fits the model needs around
 * the two drivers of zaltruvmix.h, done once so that every host (the
 * zaltruvmix-fit command, the Python and R packages, a C program) gives the
 * same fit of the same data, bit for bit.
 *
 * Conventions of this header
 * - Plain C, fixed-width types, structs of scalars and pointers: callable from
 *   ctypes, R's .Call glue and C alike. Every array is owned and sized by the
 *   caller; no function keeps a pointer after it returns. Array layouts are
 *   those of zaltruvmix.h (x is n_obs * n_var row-major, mu and sigma2
 *   n_var * n_level with entry (j-1)*n_level + level, z n_obs * n_config).
 * - Every function returns a status (ZALTRUVMIX_OK ... below) and takes a
 *   caller-owned zaltruvmix_report (may be NULL) that receives the message.
 *   No global state: calls on disjoint arrays may run on any threads at once.
 *   Nothing is printed; nothing aborts; no exception leaves the library.
 * - Every input is checked by one validation (zaltruvmix_check_fit) before any
 *   output is written; its messages name the argument, and for x its row and
 *   column (both from 1, as observations and variables count in zaltruvmix.h).
 *   INVALID_INPUT leaves every output untouched; so does OUT_OF_MEMORY, except
 *   that zaltruvmix_select keeps the results of the level counts it finished.
 *   A message about an argument starts with its name and ": ", so that a host
 *   can put its own name for the argument (an option, a file) in its place.
 *
 * The host conventions (what the functions below compute, in this order of
 * operations; every sum runs left to right from 0.0 in the order stated, so a
 * host that recomputes one must not use a reordering sum such as NumPy's):
 *
 * Linking tables. As zaltruvmix.h's calling sequence: zero-filled pattern_of
 * and diag_mark, n_pattern = 0, room for C(n_var + n_level - 1, n_var) -
 * n_level patterns (which is exactly the pattern count), linking_matrix with
 * pos = 1. The diagonal code of level l is the code of (l, l, ..., l).
 *
 * Default starting values, for data x (n_obs >= 2, all finite) and L levels:
 * 1. Means at quantiles: for variable j sort its column ascending into s,
 *    -0.0 before +0.0 (so the start does not depend on the sort); for
 *    l = 0 .. L-1, mu[j][l] = s[q], q = floor((2l + 1) * n_obs / (2L)) in
 *    64-bit integer arithmetic.
 * 2. Pooled variance: m_j = (sum_i x_ij) / n_obs; v_j = (sum_i (x_ij - m_j) *
 *    (x_ij - m_j)) / n_obs; sigma2[j][l] = v_j / (double)(L * L) for every
 *    level, L * L formed as an integer. If that is not > 0 (a constant
 *    column), sigma2[j][l] = 1.0.
 * 3. Equal configuration weights: w = 1.0 / n_config; pi[l] = w, alpha[p] = w.
 * 4. The M-first driver starts from the weighted responsibilities of the
 *    starting point (zaltruvmix_responsibilities): per observation, nest_ez_k
 *    with pos = 1 and config all 0, then z = alpha[p-1] * z at every code of a
 *    pattern p in 1..n_pattern, then z = pi[l] * z at the diagonal code of
 *    each level l, in that operand order. These are the bits the E-first
 *    driver computes in its first iteration, so both drivers give one fit.
 *
 * Several starts (starts = N >= 1, seed = S, any 64-bit value). Start 0 is the
 * default start (or the caller's explicit one). Starts 1 .. N-1 draw their
 * means from one splitmix64 stream seeded with S, continued across starts:
 *     state += 0x9e3779b97f4a7c15; z = state;
 *     z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
 *     z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
 *     return z ^ (z >> 31);                          (all modulo 2^64)
 * For each variable j, for each level l in order, one draw u gives mu[j][l] =
 * x[u mod n_obs][j]; then each variable's L means are sorted ascending.
 * Variances and weights are the defaults of the data. Every start is fitted in
 * full; the kept start is the one with the largest finite log-likelihood among
 * those that did not degenerate (the earliest on ties); if every start
 * degenerated, start 0 is kept and the fit is degenerate.
 *
 * Reported quantities.
 * - iterations: iterations run, which is the number of iteration lines the
 *   trace shows.
 * - Parameter count k = (L + n_pattern - 1) + 2 * n_var * L, less 2 for each
 *   component whose mean-sign code is 0 in the constrained mode (its mean and
 *   variance are fixed). BIC = -2 * loglik + k * log(n_obs).
 * - Weight of a configuration: pi[l] at the diagonal code of level l,
 *   alpha[p-1] at a code of pattern p.
 * - Classification of an observation: the code of the largest entry of its row
 *   of z (the lowest code on ties; NaN never wins) and that entry.
 * - Doubles written as text by a host use the shortest form that reads back to
 *   the same bits (C++ std::to_chars, Python repr, R sprintf("%.17g")).
 *
 * The fit trace (the drivers of zaltruvmix.h print it on standard output; a
 * host fit hands its lines to zaltruvmix_sink.line instead, the same bytes).
 * Every line is one formatted write; "%d" is a 32-bit decimal, "%lf" a double
 * with six decimals; fields are one blank apart and every line but the moment
 * detail line ends with a blank before its newline.
 *     density line           "%d %lf %lf \n"   observation (from 1), its mixture
 *                                               density, the density's log
 *     log-likelihood line    "%lf \n"          the starting log-likelihood
 *     iteration line         "%d \n"           iteration counter, from 0
 *     total line             "%lf \n"          E, the sum of every entry of z
 *     weight line            "%d %lf \n"       level l and pi[l], or p-1 and alpha[p-1]
 *     weight-sum line        "sumpialpha %lf \n"  sum of pi + sum of multiplicity * alpha
 *     moment detail line     "%d %d %d %lf %lf\n"  variable, level, observation,
 *                                               numerator term, denominator term
 *     moment summary line    "%d %d %lf %lf %lf \n"  variable, level, numerator
 *                                               total, denominator total, new value
 *     first-alpha line       "%lf \n"          alpha[0] ("nan" when n_pattern = 0)
 *     parameter line         "%d %lf %lf \n"   flat index k, mu[k], sigma2[k]
 * Unconstrained mode (detailed trace): n_obs density lines of the start; per
 * iteration an iteration line, a total line, n_level weight lines of pi,
 * n_pattern weight lines of alpha, the weight-sum line, then for every variable
 * (outer) and level (inner) n_obs moment detail lines and a summary line for
 * the means, the same for the variances, and n_obs density lines of the new
 * parameters; at the end n_level weight lines of pi, the first-alpha line and
 * n_var * n_level parameter lines. Lines of a fit of T iterations:
 *     n_obs + T * (3 + L + P + n_obs + 2 * n_var * L * (n_obs + 1)) + L + 1 + n_var * L.
 * Constrained mode (short trace): the log-likelihood line; per iteration the
 * iteration, total, pi, alpha and weight-sum lines; at the end n_level weight
 * lines of pi, n_pattern weight lines of alpha and the parameter lines:
 *     1 + T * (3 + L + P) + L + P + n_var * L.
 * A reader tells the lines apart by their place alone; it needs n_obs, L,
 * n_var, P = n_pattern and the mode. Hosts of this API need no reader: the
 * per-iteration values arrive in zaltruvmix_iteration records.
 */
#ifndef ZALTRUVMIX_HOST_H
#define ZALTRUVMIX_HOST_H

#include <stdint.h>

#include "zaltruvmix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Statuses and the report
 * ------------------------------------------------------------------------ */

/* Statuses returned by every function (and stored in a fit's result). */
#define ZALTRUVMIX_OK 0            /* done; for a fit: converged within the tolerance */
#define ZALTRUVMIX_CONVERGED 0
#define ZALTRUVMIX_ITERATION_CAP 1 /* max_iter iterations ran without meeting the tolerance */
#define ZALTRUVMIX_DEGENERATE 2    /* the log-likelihood became non-finite, or a variance
                                      reached 0 or went non-finite: the fit stopped at that
                                      iteration, and its numbers are not a fit */
#define ZALTRUVMIX_STOPPED 3       /* the progress callback asked to stop */
#define ZALTRUVMIX_OUT_OF_MEMORY 4 /* storage could not be had (or its size exceeds the
                                      address space); nothing was fitted */
#define ZALTRUVMIX_INVALID_INPUT 5 /* an argument failed the validation; nothing was written */

#define ZALTRUVMIX_MESSAGE_SIZE 512

/*
 * What a call has to say besides its status: an English sentence (empty on a
 * plain success) and, for invalid input, the argument at fault and the row
 * and column of x (from 1; 0 when not about a place in x). Messages longer
 * than the buffer are cut, always NUL-terminated. A degenerate fit's message
 * names the iteration and the cause where it is known (a row of density 0 at
 * every configuration, with its values; a level collapsed onto a few
 * observations) with the remedy that applies, else the component and fewer
 * levels or more starts; a capped fit's names its cap.
 */
typedef struct zaltruvmix_report {
    char message[ZALTRUVMIX_MESSAGE_SIZE];
    char argument[32];
    int64_t row;
    int64_t column;
} zaltruvmix_report;

/* The library's version, "MAJOR.MINOR.PATCH" (ZALTRUVMIX_VERSION_STRING). */
ZALTRUVMIX_API const char* zaltruvmix_version(void);

/* ---------------------------------------------------------------------------
 * Model size and linking tables
 * ------------------------------------------------------------------------ */

/*
 * Sizes of the model with n_level levels per variable: n_config =
 * n_level^n_var and n_pattern = C(n_var + n_level - 1, n_var) - n_level.
 * INVALID_INPUT when n_var is outside 1..12, n_level < 1 or n_config exceeds
 * 2^31 - 1 (the message gives the figures).
 */
ZALTRUVMIX_API int32_t zaltruvmix_model_size(int32_t n_level, int32_t n_var, int32_t* n_config,
                                             int32_t* n_pattern, zaltruvmix_report* report);

/*
 * Linking tables of a model size, in caller arrays sized by
 * zaltruvmix_model_size (any of them may be NULL when not wanted; with
 * n_pattern = 0 the per-pattern ones are never touched):
 *   pattern_table  int32_t[n_pattern * n_level]  composition of each pattern
 *   pattern_of     int32_t[n_config]  pattern number (1..), or -(l+1) at the
 *                                     diagonal code of level l
 *   multiplicity   int32_t[n_pattern] configurations of each pattern
 *   diagonal_code  int32_t[n_level]   code of (l, ..., l)
 */
typedef struct zaltruvmix_tables {
    int32_t* pattern_table;
    int32_t* pattern_of;
    int32_t* multiplicity;
    int32_t* diagonal_code;
} zaltruvmix_tables;

ZALTRUVMIX_API int32_t zaltruvmix_link(int32_t n_level, int32_t n_var, const zaltruvmix_tables* tables,
                                       zaltruvmix_report* report);

/* Levels of the configuration with this code, first variable first:
 * int32_t[n_var]. INVALID_INPUT when code is outside 0..n_config-1. */
ZALTRUVMIX_API int32_t zaltruvmix_levels_of(int32_t n_level, int32_t n_var, int32_t code, int32_t* levels,
                                            zaltruvmix_report* report);

/* ---------------------------------------------------------------------------
 * Parameters and starting values
 * ------------------------------------------------------------------------ */

/* One parameter set in caller arrays: pi[n_level], alpha[n_pattern] (may be
 * NULL when n_pattern = 0), mu and sigma2 [n_var * n_level]. */
typedef struct zaltruvmix_parameters {
    double* pi;
    double* alpha;
    double* mu;
    double* sigma2;
} zaltruvmix_parameters;

/*
 * Starting values of start `index` (0: the default start; k >= 1: the k-th
 * random start of `seed`, the stream advanced past starts 1..k-1 as a fit
 * with several starts does). x: n_obs * n_var, n_obs >= 2, all finite.
 */
ZALTRUVMIX_API int32_t zaltruvmix_start(const double* x, int64_t n_obs, int32_t n_var, int32_t n_level,
                                        uint64_t seed, int32_t index, const zaltruvmix_parameters* start,
                                        zaltruvmix_report* report);

/*
 * Weighted responsibilities of every observation of x under a parameter set
 * (the M-first driver's starting point, and the responsibilities of new data
 * under a fitted model): z is double[n_obs * n_config]. n_obs >= 1.
 */
ZALTRUVMIX_API int32_t zaltruvmix_responsibilities(const double* x, int64_t n_obs, int32_t n_var,
                                                   int32_t n_level, const zaltruvmix_parameters* parameters,
                                                   double* z, zaltruvmix_report* report);

/*
 * Per observation of x the mixture density's natural logarithm,
 * log(fruvpart1_k + nest_of_fruvpart2_k), as the drivers evaluate it:
 * log_density is double[n_obs]; its left-to-right sum from 0.0 is the
 * log-likelihood. n_obs >= 1.
 */
ZALTRUVMIX_API int32_t zaltruvmix_log_densities(const double* x, int64_t n_obs, int32_t n_var,
                                                int32_t n_level, const zaltruvmix_parameters* parameters,
                                                double* log_density, zaltruvmix_report* report);

/*
 * Log densities and weighted responsibilities of new rows (either output may
 * be NULL), as the fit of that numerics scores them, except that no finite
 * row underflows: a row far from every level gets a finite log density and
 * responsibilities that sum to 1, where zaltruvmix_log_densities gives -inf
 * and zaltruvmix_responsibilities 0/0.
 * - The log domain (the stable mode's own): per row, each configuration's log
 *   weight plus its variables' log normal densities (6.2831853 for two pi,
 *   as the drivers), t per code; log_density = m + log(sum of exp(t - m)) and
 *   z = exp(t - m) / that sum, m the row's largest t, sums in code order.
 * - ZALTRUVMIX_EXACT: the bits of zaltruvmix_log_densities and
 *   zaltruvmix_responsibilities for every row whose mixture density is at
 *   least DBL_MIN (so the training rows sum to the exact fit's
 *   log-likelihood), the log domain for the rows below it.
 * - ZALTRUVMIX_STABLE: the log domain for every row, which sums to the stable
 *   fit's log-likelihood.
 */
ZALTRUVMIX_API int32_t zaltruvmix_score(const double* x, int64_t n_obs, int32_t n_var, int32_t n_level,
                                        const zaltruvmix_parameters* parameters, int32_t numerics,
                                        double* log_density, double* z, zaltruvmix_report* report);

/* Weight of every configuration: double[n_config]. */
ZALTRUVMIX_API int32_t zaltruvmix_configuration_weights(int32_t n_level, int32_t n_var,
                                                        const zaltruvmix_parameters* parameters,
                                                        double* weights, zaltruvmix_report* report);

/*
 * Classification of every row of z (n_obs * n_config): code[n_obs] and
 * probability[n_obs] (either may be NULL). A row without a number (all NaN)
 * gets code 0 and NaN, and the call returns DEGENERATE naming the first such
 * row: such a z is not a fit's, and its classification means nothing.
 */
ZALTRUVMIX_API int32_t zaltruvmix_classify(const double* z, int64_t n_obs, int32_t n_config, int32_t* code,
                                           double* probability, zaltruvmix_report* report);

/* ---------------------------------------------------------------------------
 * Fitting
 * ------------------------------------------------------------------------ */

#define ZALTRUVMIX_E_FIRST 0
#define ZALTRUVMIX_M_FIRST 1

#define ZALTRUVMIX_EXACT 0
#define ZALTRUVMIX_STABLE 1

/*
 * One iteration as the trace shows it, handed to zaltruvmix_sink.progress
 * after the iteration's convergence test. The parameter pointers show the
 * parameters after the iteration's updates; they are valid during the call
 * only.
 */
typedef struct zaltruvmix_iteration {
    int32_t n_level;     /* level count of the fit */
    int32_t start;       /* start being fitted, from 0 */
    int32_t iteration;   /* from 0, as the iteration line */
    int32_t n_pattern;
    double total;        /* E, the total line */
    double weight_sum;   /* the weight-sum line */
    double loglik;       /* log-likelihood after the iteration's updates */
    const double* pi;
    const double* alpha;
    const double* mu;
    const double* sigma2;
} zaltruvmix_iteration;

/*
 * Where a fit's report goes. `line`, when set, receives every trace line,
 * newline included, the same bytes the drivers of zaltruvmix.h print, for every
 * start of every level count in order; when NULL no line is formatted at all
 * (a fit is then faster). `progress`, when set, receives every iteration; a
 * nonzero return stops the fit there with status STOPPED. Both run on the
 * calling thread, and nothing is written to standard output. A callback must
 * return normally (no longjmp, no exception through the library): a host that
 * wants to interrupt a fit (R's interrupts, say) returns nonzero from progress.
 */
typedef struct zaltruvmix_sink {
    void (*line)(const char* text, int64_t length, void* context);
    int32_t (*progress)(const zaltruvmix_iteration* record, void* context);
    void* context;
} zaltruvmix_sink;

/*
 * How to fit. zaltruvmix_default_settings fills the defaults given here.
 *   n_level    levels per variable (default 2)
 *   driver     ZALTRUVMIX_E_FIRST (default) or ZALTRUVMIX_M_FIRST
 *   mean_sign  NULL: unconstrained (default); else int32_t[n_var * n_level],
 *              the constrained mode: -1 mean <= 0, 0 mean 0 and variance 1,
 *              1 mean >= 0, any other value free
 *   tol        stop when the log-likelihood changes by less; finite, >= 0 (1e-6)
 *   max_iter   iteration cap, 0 .. 2^31 - 1 (1000)
 *   starts     starting points, >= 1 (1)
 *   seed       seed of starts 1 .. starts-1 (0)
 *   threads    threads a fit may run on, the calling thread included; 0: the
 *              CPUs this process may use (its affinity mask and cgroup CPU
 *              quota) (0). Every count gives the same bits; a fit runs on
 *              at most one thread per 65536 cells (observations times
 *              configurations)
 *   start      NULL: the default start 0; else the caller's start 0
 *              (pi, alpha >= 0, mu finite, sigma2 > 0 and finite)
 *   sink       trace lines and progress (default: nothing)
 *   numerics   ZALTRUVMIX_EXACT (default): the drivers of zaltruvmix.h, bit
 *              for bit. ZALTRUVMIX_STABLE: the same model and EM updates with
 *              each observation's component densities in the log domain,
 *              scaled by the row's largest before the responsibilities, so
 *              that no finite row gives 0/0. Deterministic and the same at
 *              every thread count, but not the drivers' bits: it runs on the
 *              calling thread, formats no trace lines (progress records
 *              still arrive), and its z is under the returned parameters
 *   variance_floor  added at every M-step to each variance of variable j, as
 *              a multiple of the pooled variance v_j of x's column j (step 2
 *              of the default start; 1 for a constant column), as
 *              regularisation against collapsing levels. Negative (default
 *              -1): the mode's default, 0 in the exact mode and 1e-6 in the
 *              stable one. The exact mode takes no floor but 0
 *   accelerate 1: squared extrapolation over the EM map (SQUAREM), stable
 *              mode only: each iteration is one accepted step of up to three
 *              EM updates, falling back to the plain EM update whenever the
 *              extrapolated point leaves the parameter space or lowers the
 *              log-likelihood. 0 (default): plain EM
 *   vector_width  widest lane vectors a fit may use, in bits: 0 for the widest
 *              the processor has (default), else at most 512, 256 or 128; a
 *              width the processor lacks falls back to the widest it has.
 *              Every width gives the same bits
 */
typedef struct zaltruvmix_fit_settings {
    int32_t n_level;
    int32_t driver;
    const int32_t* mean_sign;
    double tol;
    int32_t max_iter;
    int32_t starts;
    uint64_t seed;
    int32_t threads;
    const zaltruvmix_parameters* start;
    zaltruvmix_sink sink;
    int32_t numerics;
    double variance_floor;
    int32_t accelerate;
    int32_t vector_width;
} zaltruvmix_fit_settings;

ZALTRUVMIX_API void zaltruvmix_default_settings(zaltruvmix_fit_settings* settings);

/* One start of a fit. */
typedef struct zaltruvmix_start_record {
    double loglik;
    int32_t iterations;
    int32_t status;
} zaltruvmix_start_record;

/*
 * A fit: the caller sets the array pointers (sized by zaltruvmix_model_size;
 * z, starts may be NULL when not wanted) and the call fills the rest.
 *   parameters       fitted pi, alpha, mu, sigma2 of the kept start
 *   z                double[n_obs * n_config]: its responsibilities (with
 *                    max_iter = 0: zeros for the E-first driver, the
 *                    starting responsibilities for the M-first one)
 *   starts           zaltruvmix_start_record[settings.starts]
 *   status           CONVERGED, ITERATION_CAP, DEGENERATE or STOPPED
 *   n_level, n_config, n_pattern   the model size
 *   kept_start       the start whose fit this is, from 0
 *   iterations       iterations it ran
 *   loglik, parameter_count, bic   as the conventions above
 *   degenerate_iteration  iteration (from 0) at which it degenerated, else -1
 *   degenerate_variable   variable (from 1) whose variance went wrong, else 0
 *   degenerate_level      that variance's level (from 0), else -1
 *   threads               threads the kept start's fit ran on (see threads above)
 *   numerics, accelerated  the settings' numerics and accelerate that ran
 *   variance_floor        the floor's multiple of each variable's variance used
 *   degenerate_row        for a degenerate fit, the first observation (from 1)
 *                         whose density was 0 at every configuration under the
 *                         last finite parameters, else 0
 *   collapsed_observations  for a variance that reached 0, the observations
 *                         whose likeliest configuration put that variable at
 *                         that level under the last finite parameters, else 0
 *   vector_width          width in bits of the lane vectors it ran on: 512,
 *                         256 or 128 (see vector_width above); 128 for the
 *                         stable mode, whose code is scalar
 */
typedef struct zaltruvmix_fit_result {
    zaltruvmix_parameters parameters;
    double* z;
    zaltruvmix_start_record* starts;
    int32_t status;
    int32_t n_level;
    int32_t n_config;
    int32_t n_pattern;
    int32_t kept_start;
    int32_t iterations;
    double loglik;
    int64_t parameter_count;
    double bic;
    int32_t degenerate_iteration;
    int32_t degenerate_variable;
    int32_t degenerate_level;
    int32_t threads;
    int32_t numerics;
    int32_t accelerated;
    double variance_floor;
    int64_t degenerate_row;
    int64_t collapsed_observations;
    int32_t vector_width;
} zaltruvmix_fit_result;

/*
 * The one validation of a fit's inputs, which zaltruvmix_fit and
 * zaltruvmix_select run first: x (n_obs 2 .. 2^31 - 1, n_var 1 .. 12, every
 * value finite), each level count of levels[n_levels] (its model size), and
 * the settings (for a mean_sign or an explicit start, n_levels must be 1).
 * Returns OK or INVALID_INPUT.
 */
ZALTRUVMIX_API int32_t zaltruvmix_check_fit(const double* x, int64_t n_obs, int32_t n_var, const int32_t* levels,
                                            int32_t n_levels, const zaltruvmix_fit_settings* settings,
                                            zaltruvmix_report* report);

/*
 * Fits settings->n_level levels to x: every start, the kept one into result.
 * A start stops early at the iteration where it degenerates. A progress
 * callback's stop ends the whole fit: the result is then the start that was
 * running, as it stood. Returns the result's status, or OUT_OF_MEMORY /
 * INVALID_INPUT (result untouched).
 */
ZALTRUVMIX_API int32_t zaltruvmix_fit(const double* x, int64_t n_obs, int32_t n_var,
                                      const zaltruvmix_fit_settings* settings, zaltruvmix_fit_result* result,
                                      zaltruvmix_report* report);

/*
 * Fits every level count of levels[n_levels] in order (settings->n_level is
 * ignored) into results[n_levels] (each set up as for zaltruvmix_fit, its z
 * may be NULL) and selects the lowest finite BIC among the fits that did not
 * degenerate (the earliest on ties): *selected is its index, and its
 * responsibilities go to selected_z (double[n_obs * the largest n_config of
 * levels], may be NULL) so that no other level count's z need be kept. The report
 * names the level counts skipped as degenerate. Returns OK, DEGENERATE when
 * every fit degenerated (*selected = -1), STOPPED, OUT_OF_MEMORY or
 * INVALID_INPUT.
 */
ZALTRUVMIX_API int32_t zaltruvmix_select(const double* x, int64_t n_obs, int32_t n_var, const int32_t* levels,
                                         int32_t n_levels, const zaltruvmix_fit_settings* settings,
                                         zaltruvmix_fit_result* results, double* selected_z, int32_t* selected,
                                         zaltruvmix_report* report);

/*
 * What fitting levels[n_levels] as zaltruvmix_select would cost, known before
 * anything is allocated. bytes: the peak of the storage the library holds at
 * once (tables, its own responsibilities, the drivers' working storage,
 * parameters) plus, with keep_z = 1, the caller's z of the largest model;
 * table_bytes and responsibility_bytes are parts of it. The operations are
 * approximate counts of arithmetic: building the tables of every level count,
 * and one iteration of the largest. Sizes beyond 2^64 - 1 saturate there.
 */
typedef struct zaltruvmix_estimate {
    uint64_t bytes;
    uint64_t table_bytes;
    uint64_t responsibility_bytes;
    double table_operations;
    double iteration_operations;
} zaltruvmix_estimate;

ZALTRUVMIX_API int32_t zaltruvmix_estimate_fit(int64_t n_obs, int32_t n_var, const int32_t* levels,
                                               int32_t n_levels, const zaltruvmix_fit_settings* settings,
                                               int32_t keep_z, zaltruvmix_estimate* estimate,
                                               zaltruvmix_report* report);

/*
 * The sentence for a fit result's status, as zaltruvmix_fit would report it
 * (but for a degenerate row's values, which need x): which iteration and
 * component degenerated, why and what may help, that a fit reached its cap,
 * or why it stopped. Returns the result's status.
 */
ZALTRUVMIX_API int32_t zaltruvmix_describe(const zaltruvmix_fit_result* result, zaltruvmix_report* report);

#ifdef __cplusplus
}
#endif

#endif /* ZALTRUVMIX_HOST_H */
