/*
 * The package's native side. The twelve functions go through .C; .C discards
 * return values, so those that return one get a wrapper writing it into a last
 * argument. Fits and everything around them go through .Call to the host API
 * (zaltruvmix_host.h): its trace lines reach R's console through Rprintf, its
 * per-iteration records become the fit's history, and a pending interrupt
 * stops the fit at the end of an iteration.
 *
 * No R allocation happens while the library runs (an R error would jump over
 * its frames): every result vector is allocated before the call.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "zaltruvmix.h"
#include "zaltruvmix_host.h"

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

/* ---- host API through .Call ---------------------------------------------- */

/* list(status, message, argument) of a call that computed nothing. */
static SEXP failure(int32_t status, const zaltruvmix_report* report) {
    SEXP out = PROTECT(allocVector(VECSXP, 3));
    SEXP names = PROTECT(allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, mkChar("status"));
    SET_STRING_ELT(names, 1, mkChar("message"));
    SET_STRING_ELT(names, 2, mkChar("argument"));
    SET_VECTOR_ELT(out, 0, ScalarInteger(status));
    SET_VECTOR_ELT(out, 1, mkString(report->message));
    SET_VECTOR_ELT(out, 2, mkString(report->argument));
    setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

static int failed(int32_t status) { return status == ZALTRUVMIX_INVALID_INPUT || status == ZALTRUVMIX_OUT_OF_MEMORY; }

static SEXP named_list(int n, const char** names, SEXP* values) {
    SEXP out = PROTECT(allocVector(VECSXP, n));
    SEXP nm = PROTECT(allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) {
        SET_VECTOR_ELT(out, k, values[k]);
        SET_STRING_ELT(nm, k, mkChar(names[k]));
    }
    setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

SEXP zr_version(void) { return mkString(zaltruvmix_version()); }

SEXP zr_model_size(SEXP n_level, SEXP n_var) {
    zaltruvmix_report report;
    int32_t n_config = 0, n_pattern = 0;
    const int32_t status = zaltruvmix_model_size(asInteger(n_level), asInteger(n_var), &n_config, &n_pattern, &report);
    if (failed(status)) return failure(status, &report);
    SEXP out = PROTECT(allocVector(INTSXP, 2));
    INTEGER(out)[0] = n_config;
    INTEGER(out)[1] = n_pattern;
    UNPROTECT(1);
    return out;
}

/* Row-major n_rows x n_cols in place to R's column-major order, by following
 * the permutation's cycles: z is the largest array of a fit, and a transposed
 * copy would double the peak memory. */
static void transpose_in_place(double* a, int64_t n_rows, int64_t n_cols) {
    const int64_t n = n_rows * n_cols;
    if (n_rows <= 1 || n_cols <= 1) return;
    unsigned char* seen = (unsigned char*)R_alloc((size_t)(n / 8 + 1), 1);
    memset(seen, 0, (size_t)(n / 8 + 1));
    for (int64_t start = 0; start < n; ++start) {
        if (seen[start >> 3] & (1u << (start & 7))) continue;
        /* The value at row-major index i = r * n_cols + c belongs at c * n_rows + r. */
        int64_t i = start;
        double carried = a[i];
        do {
            const int64_t to = (i % n_cols) * n_rows + i / n_cols;
            const double displaced = a[to];
            a[to] = carried;
            carried = displaced;
            seen[to >> 3] |= (unsigned char)(1u << (to & 7));
            i = to;
        } while (i != start);
    }
}

typedef struct {
    double* rows; /* per record: n_level, start, iteration, total, weight_sum, loglik */
    int64_t count, room;
    int out_of_memory, interrupted, output_failed;
    SEXP holder; /* external pointer owning rows, freed by its finalizer if R jumps */
} History;

static void free_history(SEXP holder) {
    free(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

static void check_interrupt(void* unused) {
    (void)unused;
    R_CheckUserInterrupt();
}

typedef struct {
    const char* text;
    int length;
} Line;

static void print_line(void* line) {
    const Line* l = (const Line*)line;
    Rprintf("%.*s", l->length, l->text);
}

/* Through R_ToplevelExec: an error of R's output (a sink's connection, say)
 * must not jump over the library's frames; it stops the fit instead. Rprintf
 * also takes a pending interrupt now and then, which jumps the same way, and
 * is then gone: a line that prints when tried again was stopped by an
 * interrupt, not by the output. */
static void console_line(const char* text, int64_t length, void* context) {
    History* h = (History*)context;
    const Line line = {text, (int)length};
    if (h->output_failed || h->interrupted || R_ToplevelExec(print_line, (void*)&line)) return;
    if (R_ToplevelExec(print_line, (void*)&line))
        h->interrupted = 1;
    else
        h->output_failed = 1;
}

static int32_t record_iteration(const zaltruvmix_iteration* r, void* context) {
    History* h = (History*)context;
    if (h->count == h->room) {
        const int64_t room = h->room ? 2 * h->room : 64;
        double* grown = (double*)realloc(h->rows, (size_t)room * 6 * sizeof(double));
        if (!grown) {
            h->out_of_memory = 1;
            return 1;
        }
        h->rows = grown;
        h->room = room;
        R_SetExternalPtrAddr(h->holder, grown);
    }
    double* row = h->rows + 6 * h->count++;
    row[0] = r->n_level;
    row[1] = r->start;
    row[2] = r->iteration;
    row[3] = r->total;
    row[4] = r->weight_sum;
    row[5] = r->loglik;
    if (h->output_failed || h->interrupted) return 1;
    /* R_ToplevelExec returns FALSE when the check jumped: an interrupt is pending. */
    if (!R_ToplevelExec(check_interrupt, NULL)) {
        h->interrupted = 1;
        return 1;
    }
    return 0;
}

static SEXP history_matrix(const History* h) {
    SEXP m = PROTECT(allocMatrix(REALSXP, (int)h->count, 6));
    for (int64_t i = 0; i < h->count; ++i)
        for (int k = 0; k < 6; ++k) REAL(m)[k * h->count + i] = h->rows[6 * i + k];
    UNPROTECT(1);
    return m;
}

/* One level count's result vectors, allocated before the fit. */
typedef struct {
    SEXP pi, alpha, mu, sigma2, starts;
} Outputs;

static SEXP fit_entry(const zaltruvmix_fit_result* r, const Outputs* o, int32_t n_starts) {
    zaltruvmix_report report;
    zaltruvmix_describe(r, &report);
    SEXP starts = PROTECT(allocMatrix(REALSXP, n_starts, 3));
    const zaltruvmix_start_record* s = (const zaltruvmix_start_record*)RAW(o->starts);
    for (int32_t k = 0; k < n_starts; ++k) {
        REAL(starts)[k] = s[k].loglik;
        REAL(starts)[n_starts + k] = s[k].iterations;
        REAL(starts)[2 * n_starts + k] = s[k].status;
    }
    static const char* names[] = {"pi", "alpha", "mu", "sigma2", "loglik", "status", "iterations", "n_parameters",
                                  "bic", "start", "n_config", "n_pattern", "degenerate_iteration", "message",
                                  "starts", "threads", "numerics", "accelerated", "variance_floor", "vector_width"};
    SEXP values[20];
    values[0] = o->pi;
    values[1] = o->alpha;
    values[2] = o->mu;
    values[3] = o->sigma2;
    int protected = 0;
    values[4] = PROTECT(ScalarReal(r->loglik)), ++protected;
    values[5] = PROTECT(ScalarInteger(r->status)), ++protected;
    values[6] = PROTECT(ScalarInteger(r->iterations)), ++protected;
    values[7] = PROTECT(ScalarReal((double)r->parameter_count)), ++protected;
    values[8] = PROTECT(ScalarReal(r->bic)), ++protected;
    values[9] = PROTECT(ScalarInteger(r->kept_start)), ++protected;
    values[10] = PROTECT(ScalarInteger(r->n_config)), ++protected;
    values[11] = PROTECT(ScalarInteger(r->n_pattern)), ++protected;
    values[12] = PROTECT(ScalarInteger(r->degenerate_iteration)), ++protected;
    values[13] = PROTECT(mkString(report.message)), ++protected;
    values[14] = starts;
    values[15] = PROTECT(ScalarInteger(r->threads)), ++protected;
    values[16] = PROTECT(ScalarInteger(r->numerics)), ++protected;
    values[17] = PROTECT(ScalarLogical(r->accelerated)), ++protected;
    values[18] = PROTECT(ScalarReal(r->variance_floor)), ++protected;
    values[19] = PROTECT(ScalarInteger(r->vector_width)), ++protected;
    SEXP out = named_list(20, names, values);
    UNPROTECT(protected + 1);
    return out;
}

static int parse_seed(SEXP seed, uint64_t* value) {
    const char* text = CHAR(STRING_ELT(seed, 0));
    char* end;
    errno = 0;
    *value = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

/* R's allocation error caught (R_NilValue instead), so that lack of memory
 * keeps its own status rather than becoming a plain R error. */
typedef struct {
    SEXPTYPE type;
    R_xlen_t length;
} Allocation;

static SEXP allocate(void* request) {
    const Allocation* a = (const Allocation*)request;
    return allocVector(a->type, a->length);
}

static SEXP no_memory(SEXP condition, void* unused) {
    (void)condition;
    (void)unused;
    return R_NilValue;
}

static SEXP try_allocate(SEXPTYPE type, R_xlen_t length) {
    Allocation request = {type, length};
    return R_tryCatchError(allocate, &request, no_memory, NULL);
}

/* A byte count as the command-line fitter writes one: 512 bytes, 1.5 KiB, 32.0 GiB. */
static void size_text(double bytes, char* out, size_t size) {
    static const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 6) bytes /= 1024.0, ++u;
    snprintf(out, size, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
}

/* The refusal of a fit whose results could not be allocated: what it needs,
 * from the library's estimate (with the caller's z) and the start records. */
static void refuse_memory(int64_t n_obs, int32_t n_var, SEXP levels, const zaltruvmix_fit_settings* settings,
                          zaltruvmix_report* report) {
    zaltruvmix_estimate e;
    memset(&e, 0, sizeof e);
    zaltruvmix_estimate_fit(n_obs, n_var, INTEGER(levels), LENGTH(levels), settings, 1, &e, NULL);
    const double records = (double)LENGTH(levels) * settings->starts * (double)sizeof(zaltruvmix_start_record);
    char total[32], starts[32], z[32], tables[32], rest[32];
    size_text((double)e.bytes + records, total, sizeof total);
    size_text(records, starts, sizeof starts);
    size_text((double)e.responsibility_bytes, z, sizeof z);
    size_text((double)e.table_bytes, tables, sizeof tables);
    size_text((double)(e.bytes - e.responsibility_bytes - e.table_bytes), rest, sizeof rest);
    snprintf(report->message, sizeof report->message,
             "the fit needs about %s (start records %s, responsibilities %s, linking tables %s, working storage "
             "and results %s), more memory than can be had",
             total, starts, z, tables, rest);
}

/* The library sees R's NA as a NaN and says "nan"; the message of a refused
 * value of x says NA where R's missing value was given. x is row-major. */
static void name_missing_value(zaltruvmix_report* report, const double* x, int64_t n_var) {
    if (strcmp(report->argument, "x") != 0 || report->row < 1 || report->column < 1) return;
    if (!R_IsNA(x[(report->row - 1) * n_var + (report->column - 1)])) return;
    char* nan = strstr(report->message, " is nan");
    if (!nan) return;
    memcpy(nan, " is NA", 6);
    memmove(nan + 6, nan + 7, strlen(nan + 7) + 1);
}

/*
 * x: row-major doubles with dim = c(n_var, n_obs) (R's t(x)); levels: integer;
 * init: NULL or list(pi, alpha, mu, sigma2) of row-major doubles. Returns
 * list(status, message, fits, selected, z, history, interrupted) or a failure list.
 */
SEXP zr_fit(SEXP x, SEXP levels, SEXP driver, SEXP mean_sign, SEXP tol, SEXP max_iter, SEXP starts, SEXP seed,
            SEXP threads, SEXP init, SEXP trace, SEXP keep_z, SEXP numerics) {
    zaltruvmix_report report;
    memset(&report, 0, sizeof report);
    const int64_t n_var = INTEGER(getAttrib(x, R_DimSymbol))[0];
    const int64_t n_obs = INTEGER(getAttrib(x, R_DimSymbol))[1];
    const int32_t n_levels = LENGTH(levels);
    zaltruvmix_fit_settings settings;
    zaltruvmix_default_settings(&settings);
    settings.driver = asInteger(driver);
    settings.mean_sign = isNull(mean_sign) ? NULL : INTEGER(mean_sign);
    settings.tol = asReal(tol);
    settings.max_iter = asInteger(max_iter);
    settings.starts = asInteger(starts);
    settings.threads = asInteger(threads);
    /* numerics: c(mode, variance floor (NA: the mode's default), accelerate) */
    settings.numerics = (int32_t)REAL(numerics)[0];
    if (!ISNA(REAL(numerics)[1])) settings.variance_floor = REAL(numerics)[1];
    settings.accelerate = (int32_t)REAL(numerics)[2];
    if (!parse_seed(seed, &settings.seed)) {
        snprintf(report.message, sizeof report.message, "seed: must be a whole number from 0 to 2^64 - 1 (got %s)",
                 CHAR(STRING_ELT(seed, 0)));
        return failure(ZALTRUVMIX_INVALID_INPUT, &report);
    }
    zaltruvmix_parameters start;
    if (!isNull(init)) {
        start.pi = REAL(VECTOR_ELT(init, 0));
        start.alpha = LENGTH(VECTOR_ELT(init, 1)) ? REAL(VECTOR_ELT(init, 1)) : NULL;
        start.mu = REAL(VECTOR_ELT(init, 2));
        start.sigma2 = REAL(VECTOR_ELT(init, 3));
        settings.start = &start;
    }
    int32_t status = zaltruvmix_check_fit(REAL(x), n_obs, (int32_t)n_var, INTEGER(levels), n_levels, &settings,
                                          &report);
    if (failed(status)) {
        name_missing_value(&report, REAL(x), n_var);
        return failure(status, &report);
    }
    History history = {NULL, 0, 0, 0, 0, 0, R_NilValue};
    settings.sink.line = asLogical(trace) ? console_line : NULL;
    settings.sink.progress = record_iteration;
    settings.sink.context = &history;

    /* Every output allocated up front; the library then runs with no R call but
     * Rprintf and the interrupt check. */
    int protected = 0;
    Outputs* outputs = (Outputs*)R_alloc((size_t)n_levels, sizeof(Outputs));
    zaltruvmix_fit_result* results = (zaltruvmix_fit_result*)R_alloc((size_t)n_levels, sizeof *results);
    int32_t max_config = 0;
    int allocated = 1;
    for (int32_t k = 0; allocated && k < n_levels; ++k) {
        const int32_t L = INTEGER(levels)[k];
        int32_t n_config = 0, n_pattern = 0;
        zaltruvmix_model_size(L, (int32_t)n_var, &n_config, &n_pattern, &report);
        if (n_config > max_config) max_config = n_config;
        Outputs* o = &outputs[k];
        o->pi = PROTECT(try_allocate(REALSXP, L)), ++protected;
        o->alpha = PROTECT(try_allocate(REALSXP, n_pattern)), ++protected;
        o->mu = PROTECT(try_allocate(REALSXP, n_var * L)), ++protected;
        o->sigma2 = PROTECT(try_allocate(REALSXP, n_var * L)), ++protected;
        o->starts = PROTECT(try_allocate(RAWSXP, (R_xlen_t)settings.starts * (R_xlen_t)sizeof(zaltruvmix_start_record))),
        ++protected;
        allocated = !isNull(o->pi) && !isNull(o->alpha) && !isNull(o->mu) && !isNull(o->sigma2) && !isNull(o->starts);
        if (!allocated) break;
        memset(&results[k], 0, sizeof results[k]);
        results[k].parameters.pi = REAL(o->pi);
        results[k].parameters.alpha = n_pattern ? REAL(o->alpha) : NULL;
        results[k].parameters.mu = REAL(o->mu);
        results[k].parameters.sigma2 = REAL(o->sigma2);
        results[k].starts = (zaltruvmix_start_record*)RAW(o->starts);
    }
    SEXP z = R_NilValue;
    if (allocated && asLogical(keep_z)) {
        const R_xlen_t n = (R_xlen_t)n_obs * max_config;
        z = PROTECT(try_allocate(REALSXP, n)), ++protected;
        allocated = !isNull(z);
        /* A fit of 0 iterations leaves z as it found it. */
        if (allocated) memset(REAL(z), 0, (size_t)n * sizeof(double));
    }
    if (!allocated) {
        UNPROTECT(protected);
        refuse_memory(n_obs, (int32_t)n_var, levels, &settings, &report);
        return failure(ZALTRUVMIX_OUT_OF_MEMORY, &report);
    }
    history.holder = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue)), ++protected;
    R_RegisterCFinalizerEx(history.holder, free_history, TRUE);

    int32_t selected = 0;
    double* zp = isNull(z) ? NULL : REAL(z);
    if (n_levels == 1) {
        settings.n_level = INTEGER(levels)[0];
        results[0].z = zp;
        status = zaltruvmix_fit(REAL(x), n_obs, (int32_t)n_var, &settings, &results[0], &report);
        if (status == ZALTRUVMIX_DEGENERATE) selected = -1;
    } else {
        status = zaltruvmix_select(REAL(x), n_obs, (int32_t)n_var, INTEGER(levels), n_levels, &settings, results, zp,
                                   &selected, &report);
    }
    if (history.out_of_memory) {
        snprintf(report.message, sizeof report.message, "no memory for the fit's iteration history");
        status = ZALTRUVMIX_OUT_OF_MEMORY;
    }
    if (failed(status)) {
        UNPROTECT(protected);
        return failure(status, &report);
    }
    if (history.interrupted || history.output_failed) status = ZALTRUVMIX_STOPPED;

    SEXP fits = PROTECT(allocVector(VECSXP, n_levels));
    ++protected;
    for (int32_t k = 0; k < n_levels; ++k) SET_VECTOR_ELT(fits, k, fit_entry(&results[k], &outputs[k], settings.starts));
    const int32_t z_fit = n_levels == 1 ? 0 : selected;
    if (!isNull(z) && z_fit >= 0) {
        const int32_t n_config = results[z_fit].n_config;
        if (XLENGTH(z) != (R_xlen_t)n_obs * n_config) z = PROTECT(xlengthgets(z, (R_xlen_t)n_obs * n_config)), ++protected;
        transpose_in_place(REAL(z), n_obs, n_config);
        SEXP dim = PROTECT(allocVector(INTSXP, 2));
    ++protected;
        INTEGER(dim)[0] = (int)n_obs;
        INTEGER(dim)[1] = n_config;
        setAttrib(z, R_DimSymbol, dim);
    } else {
        z = R_NilValue;
    }
    SEXP hist = PROTECT(history_matrix(&history));
    ++protected;
    free_history(history.holder);
    static const char* names[] = {"status", "message", "fits", "selected", "z", "history", "interrupted"};
    SEXP values[7];
    values[0] = PROTECT(ScalarInteger(status)), ++protected;
    values[1] = PROTECT(mkString(report.message)), ++protected;
    values[2] = fits;
    values[3] = PROTECT(ScalarInteger(selected)), ++protected;
    values[4] = z;
    values[5] = hist;
    values[6] = PROTECT(ScalarLogical(history.interrupted)), ++protected;
    SEXP out = named_list(7, names, values);
    UNPROTECT(protected);
    return out;
}

/* Linking tables and configuration weights of a fitted parameter set. */
SEXP zr_tables(SEXP n_level, SEXP n_var, SEXP pi, SEXP alpha) {
    zaltruvmix_report report;
    const int32_t L = asInteger(n_level), V = asInteger(n_var);
    int32_t n_config = 0, n_pattern = 0;
    int32_t status = zaltruvmix_model_size(L, V, &n_config, &n_pattern, &report);
    if (failed(status)) return failure(status, &report);
    SEXP pattern_table = PROTECT(allocVector(INTSXP, (R_xlen_t)n_pattern * L));
    SEXP pattern_of = PROTECT(allocVector(INTSXP, n_config));
    SEXP multiplicity = PROTECT(allocVector(INTSXP, n_pattern));
    SEXP diagonal_code = PROTECT(allocVector(INTSXP, L));
    SEXP levels = PROTECT(allocMatrix(INTSXP, V, n_config));
    SEXP weights = PROTECT(allocVector(REALSXP, n_config));
    const zaltruvmix_tables tables = {INTEGER(pattern_table), INTEGER(pattern_of), INTEGER(multiplicity),
                                      INTEGER(diagonal_code)};
    status = zaltruvmix_link(L, V, &tables, &report);
    for (int32_t c = 0; status == ZALTRUVMIX_OK && c < n_config; ++c)
        status = zaltruvmix_levels_of(L, V, c, INTEGER(levels) + (R_xlen_t)c * V, &report);
    if (status == ZALTRUVMIX_OK) {
        /* Weights need pi and alpha only; the library checks a whole parameter
         * set, so stand-in means and variances let a degenerate fit's through. */
        double* mu = (double*)R_alloc((size_t)V * L, sizeof(double));
        double* sigma2 = (double*)R_alloc((size_t)V * L, sizeof(double));
        for (int64_t k = 0; k < (int64_t)V * L; ++k) mu[k] = 0.0, sigma2[k] = 1.0;
        const zaltruvmix_parameters p = {REAL(pi), n_pattern ? REAL(alpha) : NULL, mu, sigma2};
        if (zaltruvmix_configuration_weights(L, V, &p, REAL(weights), &report) != ZALTRUVMIX_OK)
            for (int32_t c = 0; c < n_config; ++c) REAL(weights)[c] = R_NaN;
    }
    if (failed(status)) {
        UNPROTECT(6);
        return failure(status, &report);
    }
    static const char* names[] = {"pattern_table", "pattern_of", "multiplicity", "diagonal_code", "levels", "weights"};
    SEXP values[] = {pattern_table, pattern_of, multiplicity, diagonal_code, levels, weights};
    SEXP out = named_list(6, names, values);
    UNPROTECT(6);
    return out;
}

/* Classification of z (an n_obs x n_config R matrix, column-major): list(code,
 * probability, status, message). */
SEXP zr_classify(SEXP z) {
    zaltruvmix_report report;
    const int64_t n_obs = INTEGER(getAttrib(z, R_DimSymbol))[0];
    const int32_t n_config = INTEGER(getAttrib(z, R_DimSymbol))[1];
    /* The library reads rows; R keeps columns. One row at a time keeps the copy small. */
    double* row = (double*)R_alloc((size_t)(n_config ? n_config : 1), sizeof(double));
    SEXP code = PROTECT(allocVector(INTSXP, n_obs));
    SEXP probability = PROTECT(allocVector(REALSXP, n_obs));
    int32_t status = ZALTRUVMIX_OK;
    char first[ZALTRUVMIX_MESSAGE_SIZE] = "";
    for (int64_t i = 0; i < n_obs; ++i) {
        for (int32_t c = 0; c < n_config; ++c) row[c] = REAL(z)[(R_xlen_t)c * n_obs + i];
        const int32_t s = zaltruvmix_classify(row, 1, n_config, INTEGER(code) + i, REAL(probability) + i, &report);
        if (failed(s)) {
            UNPROTECT(2);
            return failure(s, &report);
        }
        if (s == ZALTRUVMIX_DEGENERATE && status == ZALTRUVMIX_OK) {
            status = s;
            snprintf(first, sizeof first, "row %lld of z has no number: its classification means nothing",
                     (long long)(i + 1));
        }
    }
    static const char* names[] = {"code", "probability", "status", "message"};
    SEXP values[4] = {code, probability, PROTECT(ScalarInteger(status)), PROTECT(mkString(first))};
    SEXP out = named_list(4, names, values);
    UNPROTECT(4);
    return out;
}

/* Responsibilities (kind 0: n x n_config matrix) or log densities (kind 1) of
 * new rows as the fit's numerics score them; x row-major with dim c(n_var,
 * n), parameters row-major. */
SEXP zr_evaluate(SEXP x, SEXP n_level, SEXP parameters, SEXP kind, SEXP n_config, SEXP numerics) {
    zaltruvmix_report report;
    memset(&report, 0, sizeof report);
    const int64_t n_var = INTEGER(getAttrib(x, R_DimSymbol))[0];
    const int64_t n = INTEGER(getAttrib(x, R_DimSymbol))[1];
    const int32_t L = asInteger(n_level), C = asInteger(n_config);
    const zaltruvmix_parameters p = {REAL(VECTOR_ELT(parameters, 0)),
                                     LENGTH(VECTOR_ELT(parameters, 1)) ? REAL(VECTOR_ELT(parameters, 1)) : NULL,
                                     REAL(VECTOR_ELT(parameters, 2)), REAL(VECTOR_ELT(parameters, 3))};
    const int responsibilities = asInteger(kind) == 0;
    SEXP out = PROTECT(try_allocate(REALSXP, responsibilities ? n * (R_xlen_t)C : n));
    if (isNull(out)) {
        UNPROTECT(1);
        snprintf(report.message, sizeof report.message, "no memory for the %s of %lld rows",
                 responsibilities ? "responsibilities" : "densities", (long long)n);
        return failure(ZALTRUVMIX_OUT_OF_MEMORY, &report);
    }
    const int32_t status = zaltruvmix_score(REAL(x), n, (int32_t)n_var, L, &p, asInteger(numerics),
                                            responsibilities ? NULL : REAL(out), responsibilities ? REAL(out) : NULL,
                                            &report);
    if (failed(status)) {
        UNPROTECT(1);
        name_missing_value(&report, REAL(x), n_var);
        return failure(status, &report);
    }
    if (responsibilities) {
        transpose_in_place(REAL(out), n, C);
        SEXP dim = PROTECT(allocVector(INTSXP, 2));
        INTEGER(dim)[0] = (int)n;
        INTEGER(dim)[1] = C;
        setAttrib(out, R_DimSymbol, dim);
        UNPROTECT(1);
    }
    UNPROTECT(1);
    return out;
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
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef calls[] = {
    {"zr_model_size", (DL_FUNC)&zr_model_size, 2},
    {"zr_fit", (DL_FUNC)&zr_fit, 13},
    {"zr_tables", (DL_FUNC)&zr_tables, 4},
    {"zr_classify", (DL_FUNC)&zr_classify, 1},
    {"zr_evaluate", (DL_FUNC)&zr_evaluate, 6},
    {"zr_version", (DL_FUNC)&zr_version, 0},
    {NULL, NULL, 0}};

void R_init_zaltruvmix(DllInfo* dll) {
    R_registerRoutines(dll, methods, calls, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
}
