/*
 * zaltruvmix chunks: a fit whose observations are split into chunks held
 * apart (on the workers of a cluster, say) and driven by a client that holds
 * only the parameters and per-chunk summaries, never z. For every chunking,
 * both drivers and both modes the client obtains the parameters, loglik,
 * converged flag and trace bytes of the drivers of zaltruvmix.h, and the
 * chunks hold, row for row, the z those drivers return.
 *
 * Conventions: as zaltruvmix_host.h (statuses, zaltruvmix_report, no global
 * state, nothing printed, no exception or abort, sizes checked in 64 bits).
 * Everything that travels between a chunk and the client is a flat array of
 * doubles, int64_t or bytes whose size zaltruvmix_chunk_sizes_of gives, so that
 * it pickles and travels cheaply. A chunk and a chain are each used by one
 * thread at a time; different ones are independent.
 *
 * Sizes (zaltruvmix_chunk_sizes_of), with L = n_level, P = n_pattern, K = n_var * L:
 *   n_param    L + P + 2K  a parameter vector: pi[L], alpha[P], mu[K], sigma2[K]
 *   n_fold     2 + P + L + 3K  the sums over observations of a fit, in this
 *              order: E, the log-likelihood, the pattern masses, the diagonal
 *              masses, the mean numerators, the responsibility masses
 *              (denominators), the variance numerators
 *   n_answer   int64_t: room for the longest answer a chunk returns from a
 *              pass or a refinement; opaque to the client, which only hands
 *              it on. An answer is as long as what it holds: its first word
 *              is its length (at most n_answer), its second a checksum, so
 *              that a client sends on only those words
 *   n_guess    2 * n_fold  a chunk's guesses for a pass: per sum its running
 *              sum's guess, then per sum the guess's margin
 *   n_section  1 + 2K  trace sections of a chunk: 0 its density lines, 1 + k
 *              the mean detail lines of (variable, level) k, 1 + K + k the
 *              variance detail lines of k
 *
 * The protocol. Every sum over observations of the fit is a left fold in
 * observation order, so it is a chain through the chunks in row order. The
 * chain (client side) runs the fit's iteration: where it needs sums over the
 * observations it names a pass, every chunk runs that pass on its rows and
 * answers with, per sum it takes part in, a summary of its terms (the exact
 * fold replay of the threaded drivers, valid for running sums in one binade)
 * or, for the first chunk, whose sums start at 0.0, the exact outgoing value.
 * The chain links the answers in chunk order. Where a summary does not hold
 * for the exact incoming value, it asks that chunk to fold its terms plainly
 * from that value; where a later chunk's summary was made for a binade other
 * than the one its incoming value is now expected in, it asks for a summary
 * for a new guess. Both kinds of refinement of one batch go out at once, one
 * request per chunk; answers go back to the chain and the links go on. When
 * every sum of the pass is exact, the chain runs the fit's updates (M-step,
 * constraints, convergence test, trace lines) up to the next pass.
 *
 *     chain = zaltruvmix_chain_new(model, rows of each chunk, start)
 *     loop:
 *         zaltruvmix_chain_pass(chain, &pass, &kind, parameters)
 *         if kind == ZALTRUVMIX_PASS_FINISHED: break
 *         for each chunk c (in parallel):
 *             zaltruvmix_chain_guesses(chain, c, guesses)          (client)
 *             zaltruvmix_chunk_run(chunk c, pass, kind, parameters, guesses, answer)
 *             zaltruvmix_chunk_text(...)        (trace wanted, unconstrained)
 *         zaltruvmix_chain_answer(chain, c, answer, n_answer) for each chunk
 *         while zaltruvmix_chain_resolve(chain, &n_pending) and n_pending > 0:
 *             for i < n_pending (in parallel):
 *                 zaltruvmix_chain_refinement(chain, i, &c, modes, values)
 *                 zaltruvmix_chunk_refine(chunk c, pass, modes, values, answer)
 *             zaltruvmix_chain_answer(chain, c, answer, n_answer) for each
 *         write zaltruvmix_chain_take_text's text, the chunks' sections at its markers
 *     zaltruvmix_chain_state_of(chain, ...); each chunk: zaltruvmix_chunk_z
 *
 * Linked where the chunks are. A client that can run a task after another
 * (a task graph on a cluster) may have the chunks link a pass themselves,
 * so that it takes one round of tasks whatever its sums do: every chunk
 * runs the pass, then, in row order, each chunk's zaltruvmix_chunk_link
 * continues every sum of the pass exactly from the link of the chunk before
 * it, by its own summary where that holds and otherwise run by run of rows
 * by the pass's totals of their steps, folding its terms plainly only over
 * a run where those do not hold (a power of two crossed inside it); the
 * chain takes the links as the chunks' answers,
 * checks that each continues the one before, and resolves with nothing
 * pending. A pass's answers are all links or none; a selection round of the
 * default start (ZALTRUVMIX_PASS_START_SELECT) is answered by its runs.
 * A chunk whose last pass was linked expects the next to be linked too: its
 * run then summarises nothing (the link goes run by run, which costs less
 * than summaries), and a chain handed that run's answer instead asks for
 * refinements, which cost rounds, never a different bit.
 *
 *         for each chunk c (in parallel): zaltruvmix_chunk_run(chunk c, ...)
 *         for each chunk c in row order:
 *             zaltruvmix_chunk_link(chunk c, pass, link of c - 1 (none for c = 0), link of c)
 *         zaltruvmix_chain_answer(chain, c, link of c, its length) for each chunk
 *         zaltruvmix_chain_resolve(chain, &n_pending): n_pending = 0
 *
 * Binade guesses. For chunk c and sum f the chain guesses the running sum
 * where c starts: the exact value it had there the last time that sum was
 * chained (the previous iteration's; sums move little between iterations),
 * moved on by as much as it moved then, or by that move times its ratio to
 * the move before, whichever would have guessed that move the closer, with
 * a margin of three times that error (after one move only: the value
 * itself, with a margin of three times the move); before that, for E after
 * fresh responsibilities the rows before c (each row of z sums to about 1),
 * for the default start's sums the chunks' column moments, otherwise no
 * guess. A chunk summarises for its guess and also reports an estimate of
 * its terms' sum (the chunk of row 0: their plain sum from 0.0, its exact
 * answer); the prefix sums of those estimate the incoming values of
 * chunks whose guess was missing or wrong, and the chain asks them for a
 * summary for that estimate. A wrong guess costs a refinement round, never
 * a different bit.
 *
 * What a round costs. A summary holds while the running sum stays in one
 * binade. Where a chunk expects its running sum within the guess's margin
 * (or a 2^-10 part of the binade) of a power of two, it keeps its terms as
 * they are, to be added exactly, and summarises in segments (up to 8 a sum)
 * between such places: so an incoming sum within the margin of the guess
 * meets a summary that holds, and steadily growing sums (E, the masses, the
 * log-likelihood, variance numerators) resolve in the pass's own round. A sum
 * of one term a row that wanders across powers of two and zero inside a
 * chunk (the mean numerator of a level whose data lie around 0) cannot be
 * summarised: its chunk sends its terms instead, which the chain folds, while
 * they fit in an answer (2^15 terms, all sums together); beyond that, the sum
 * is chained chunk by chunk, one round for each chunk where it wanders.
 *
 * Trace. Only with model.trace set. The chain formats every line of the
 * sequential trace except the per-observation ones of the unconstrained mode;
 * those are formatted by the chunk that owns the observations (observation
 * numbers count from the chunk's first_row + 1). zaltruvmix_chain_take_text
 * gives the chain's bytes since the last call and its markers: pairs
 * (offset, section), meaning "at this byte offset of the text write section
 * `section` of every chunk in chunk order". A pass whose kind appears below
 * produces these sections (zaltruvmix_chunk_text gives length -1 for the
 * others), and a section written at a marker is the chunk's latest one:
 *     ZALTRUVMIX_PASS_DENSITIES          0
 *     ZALTRUVMIX_PASS_RESPONSIBILITIES   0 and 1 .. K
 *     ZALTRUVMIX_PASS_Z_SUMS             1 .. K
 *     ZALTRUVMIX_PASS_VARIANCES          1 + K .. 2K
 * The sequential trace is: for each marker in order, the text up to its
 * offset, then the section of chunk 0, chunk 1, ...; then the rest of the text.
 * A client may instead keep each chunk's sections in files per chunk and
 * concatenate them in that order.
 *
 * Starting values as zaltruvmix_fit's: tables from zaltruvmix_link, the
 * default start made by the chain (parameters NULL), stop_degenerate set.
 * A caller's own start is handed to zaltruvmix_chain_new; for the M-first driver
 * each chunk is created with z NULL and runs ZALTRUVMIX_PASS_RESTORE under
 * the starting parameters (any pass number) before the chain's first pass,
 * which gives the responsibilities that fit starts from (for starts that
 * zaltruvmix_responsibilities would refuse too); for the E-first driver the
 * zeros of z NULL are what that fit returns without an iteration.
 *
 * Faults. A chunk's state is a function of its rows, its starting z and the
 * passes it has run (with their parameters), and every answer is a function
 * of that state and the request. A chunk lost with its worker is rebuilt by
 * creating it again (same rows, same starting z) and running again the
 * passes since its creation or since its last pass that set z
 * (ZALTRUVMIX_PASS_RESPONSIBILITIES, ZALTRUVMIX_PASS_RESTORE) with their
 * parameters, their answers discarded: it then answers as the lost one.
 * Answers carry the pass number and the chunk's rows; the chain refuses
 * (INVALID_INPUT) an answer for another pass, another chunk's rows or one
 * that does not belong to a pending request, so that a stale or misrouted
 * answer cannot change a result.
 *
 * Integrity. An answer states its length in its first word and carries in
 * its second a 64-bit checksum over the request it answers (the model's
 * sizes and fit_key, the pass's number, kind and parameters; a refinement's
 * modes and values besides) and over all its other words. The chain checks the length
 * the caller gives, the stated one and the checksum before it reads anything
 * else, and refuses (INVALID_INPUT, the chain unchanged) an answer that was
 * altered on the way, cut short, padded, or made for another request,
 * model or fit. Any change of a single word is always detected; the checksum
 * guards against accidents, not against someone who recomputes it.
 */
#ifndef ZALTRUVMIX_CHUNKS_H
#define ZALTRUVMIX_CHUNKS_H

#include <stdint.h>

#include "zaltruvmix_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pass kinds, as the chain names them. */
#define ZALTRUVMIX_PASS_FINISHED 0         /* the fit has ended: read the result */
#define ZALTRUVMIX_PASS_DENSITIES 1        /* log densities under the parameters (z kept) */
#define ZALTRUVMIX_PASS_RESPONSIBILITIES 2 /* densities, new z from them and its sums */
#define ZALTRUVMIX_PASS_Z_SUMS 3           /* sums of the z the chunk holds (M-first start) */
#define ZALTRUVMIX_PASS_VARIANCES 4        /* variance numerators about the parameters' mu */
#define ZALTRUVMIX_PASS_RESTORE 5          /* z again from the parameters, no sums */
/* The default start (zaltruvmix_chain_new with parameters NULL), before the
 * fit's first pass; their parameters are the chain's own. */
#define ZALTRUVMIX_PASS_START_SELECT 6     /* a round of selecting the means at quantiles */
#define ZALTRUVMIX_PASS_START_SUMS 7       /* the column sums */
#define ZALTRUVMIX_PASS_START_DEVIATIONS 8 /* squared deviations about the column means */

/* Refinement modes, per sum. */
#define ZALTRUVMIX_REFINE_NONE 0
#define ZALTRUVMIX_REFINE_FOLD 1      /* fold the terms plainly from values[f] */
#define ZALTRUVMIX_REFINE_SUMMARISE 2 /* summarise the terms for a running sum near values[f] */

/*
 * The model and the fit's settings, as the drivers of zaltruvmix.h take them
 * (pattern_of, multiplicity, mean_sign from zaltruvmix_link or the caller's
 * own tables). Chunks read n_level, n_var, n_pattern, pattern_of, constrain
 * and trace; the chain reads everything. Arrays are copied.
 *   n_level, n_var, n_pattern  as zaltruvmix.h; n_config = n_level^n_var
 *   pattern_of        int32_t[n_config]
 *   multiplicity      int32_t[n_pattern] (may be NULL when n_pattern = 0)
 *   driver            ZALTRUVMIX_E_FIRST or ZALTRUVMIX_M_FIRST
 *   constrain         >= 1: constrained mode (short trace), else unconstrained
 *   mean_sign         int32_t[n_var * n_level], read in the constrained mode only
 *   tol, max_iter     as the drivers take them (any values)
 *   trace             nonzero: trace text is produced
 *   stop_degenerate   nonzero: the fit stops at the iteration where it
 *                     degenerates, as zaltruvmix_fit stops it (DEGENERATE)
 *   fit_key           any value naming the fit, the same for its chain and
 *                     its chunks; answers carry it in their checksum, so that
 *                     a chunk of another fit (a distinct key) is refused
 */
typedef struct zaltruvmix_chunk_model {
    int32_t n_level;
    int32_t n_var;
    int32_t n_pattern;
    const int32_t* pattern_of;
    const int32_t* multiplicity;
    int32_t driver;
    int32_t constrain;
    const int32_t* mean_sign;
    double tol;
    int32_t max_iter;
    int32_t trace;
    int32_t stop_degenerate;
    int64_t fit_key;
} zaltruvmix_chunk_model;

typedef struct zaltruvmix_chunk_sizes {
    int64_t n_config;
    int64_t n_param;
    int64_t n_fold;
    int64_t n_answer;
    int64_t n_section;
    int64_t n_guess;
} zaltruvmix_chunk_sizes;

/* Sizes of the arrays exchanged for a model; INVALID_INPUT when n_level < 1,
 * n_var < 1, n_pattern < 0 or a size overflows. */
ZALTRUVMIX_API int32_t zaltruvmix_chunk_sizes_of(const zaltruvmix_chunk_model* model, zaltruvmix_chunk_sizes* sizes,
                                                 zaltruvmix_report* report);

/*
 * What the hosts of one fit must share for its bits, so that a client can
 * compare its workers' with its own before a fit: the library's version and
 * compiler, the answer's record size (the protocol), and a checksum of the
 * bits of the C library's exp and log on the inputs the library checks its
 * own exp and log against (two hosts whose C libraries differ there would
 * compute different densities). The strings are static.
 */
typedef struct zaltruvmix_chunk_build_info {
    const char* version;
    const char* compiler;
    int64_t answer_words_per_sum;
    int64_t exp_log;
} zaltruvmix_chunk_build_info;

ZALTRUVMIX_API int32_t zaltruvmix_chunk_build(zaltruvmix_chunk_build_info* build, zaltruvmix_report* report);

/* ---------------------------------------------------------------------------
 * Chunks (where the observations are)
 * ------------------------------------------------------------------------ */

typedef struct zaltruvmix_chunk zaltruvmix_chunk;

/*
 * A chunk of rows first_row .. first_row + n_rows - 1 of the data: x is its
 * double[n_rows * n_var], z its starting responsibilities double[n_rows *
 * n_config] (what the drivers would be handed for those rows; NULL: zeros).
 * Both are copied. n_rows >= 1, first_row >= 0, first_row + n_rows <= 2^31 - 1.
 * OUT_OF_MEMORY when its storage cannot be had; *chunk is then NULL.
 */
ZALTRUVMIX_API int32_t zaltruvmix_chunk_new(const zaltruvmix_chunk_model* model, const double* x, int64_t n_rows,
                                            int64_t first_row, const double* z, zaltruvmix_chunk** chunk,
                                            zaltruvmix_report* report);

/*
 * As zaltruvmix_chunk_new, but x and z are used in place, not copied: the
 * chunk reads x and works in z, double[n_rows * n_config], which holds its
 * starting responsibilities (zeros for the E-first driver) and, as the passes
 * run, its z as it stands. Both must stay valid, and z unwritten by anyone
 * else, until the chunk is freed. A host that keeps z as the fit's result so
 * has no second copy of it.
 */
ZALTRUVMIX_API int32_t zaltruvmix_chunk_new_in(const zaltruvmix_chunk_model* model, const double* x, int64_t n_rows,
                                               int64_t first_row, double* z, zaltruvmix_chunk** chunk,
                                               zaltruvmix_report* report);

ZALTRUVMIX_API void zaltruvmix_chunk_free(zaltruvmix_chunk* chunk);

/*
 * Runs pass `kind` (number `pass`, both from zaltruvmix_chain_pass) under
 * parameters double[n_param], summarising each sum of the pass for the
 * running sums guesses double[n_guess] (from zaltruvmix_chain_guesses: the
 * guesses, NaN for none, then how far off each may be). answer:
 * int64_t[n_answer].
 */
ZALTRUVMIX_API int32_t zaltruvmix_chunk_run(zaltruvmix_chunk* chunk, int64_t pass, int32_t kind,
                                            const double* parameters, const double* guesses, int64_t* answer,
                                            zaltruvmix_report* report);

/*
 * Refines the chunk's answer to pass `pass` (its last): per sum f, modes[f]
 * is a ZALTRUVMIX_REFINE_ mode and values[f] its incoming value or guess
 * (int64_t[n_fold] and double[n_fold], from zaltruvmix_chain_refinement).
 */
ZALTRUVMIX_API int32_t zaltruvmix_chunk_refine(const zaltruvmix_chunk* chunk, int64_t pass, const int64_t* modes,
                                               const double* values, int64_t* answer, zaltruvmix_report* report);

/*
 * The chunk's link of its last pass `pass` (the protocol above): from
 * previous, the link the chunk before it made of the pass (previous_length
 * words as received; NULL and 0 for the chunk of row 0), the exact running
 * sums where this chunk starts, and from them those where it ends. answer:
 * int64_t[n_answer], as long as its first word states; the next chunk links
 * from it and the chain takes it in place of the chunk's answer. The chunk
 * is unchanged. INVALID_INPUT when `pass` is not the chunk's last or is a
 * selection round, or previous is not a link of this pass made by the chunk
 * whose rows end where this chunk's begin.
 */
ZALTRUVMIX_API int32_t zaltruvmix_chunk_link(const zaltruvmix_chunk* chunk, int64_t pass, const int64_t* previous,
                                             int64_t previous_length, int64_t* answer, zaltruvmix_report* report);

/*
 * The trace sections the chunk's last pass produced: lengths int64_t[n_section]
 * (-1 for a section that pass does not produce), the sections' bytes one
 * after the other in section order in text. *needed receives the total; with
 * capacity < *needed nothing is written and INVALID_INPUT is returned (a
 * query: text NULL, capacity 0).
 */
ZALTRUVMIX_API int32_t zaltruvmix_chunk_text(const zaltruvmix_chunk* chunk, char* text, int64_t capacity,
                                             int64_t* lengths, int64_t* needed, zaltruvmix_report* report);

/* The chunk's rows of z as they stand: double[n_rows * n_config]. */
ZALTRUVMIX_API int32_t zaltruvmix_chunk_z(const zaltruvmix_chunk* chunk, double* z, zaltruvmix_report* report);

/* ---------------------------------------------------------------------------
 * The chain (the client)
 * ------------------------------------------------------------------------ */

typedef struct zaltruvmix_chain zaltruvmix_chain;

/*
 * The chain of a fit over n_chunks >= 0 chunks of rows[c] >= 1 rows each, in
 * row order, from parameters double[n_param] (pi, alpha, mu, sigma2), or,
 * with parameters NULL, from the default start of zaltruvmix_host.h, bit for
 * bit zaltruvmix_start's on the whole data (at least 2 rows, all finite):
 * the chain's first passes (the START kinds) compute it on the chunks,
 * which are then created with z NULL for either driver, the M-first
 * driver's responsibilities coming from the chain's first fit pass. n_chunks
 * = 0 fits no observations. The chain is positioned at its first pass.
 */
ZALTRUVMIX_API int32_t zaltruvmix_chain_new(const zaltruvmix_chunk_model* model, const int64_t* rows,
                                            int64_t n_chunks, const double* parameters, zaltruvmix_chain** chain,
                                            zaltruvmix_report* report);

ZALTRUVMIX_API void zaltruvmix_chain_free(zaltruvmix_chain* chain);

/* The pass every chunk runs next: its number, its kind (FINISHED when the fit
 * has ended) and its parameters double[n_param]. */
ZALTRUVMIX_API int32_t zaltruvmix_chain_pass(const zaltruvmix_chain* chain, int64_t* pass, int32_t* kind,
                                             double* parameters, zaltruvmix_report* report);

/* Running-sum guesses for chunk c's run of the current pass, and their
 * margins: double[n_guess]. */
ZALTRUVMIX_API int32_t zaltruvmix_chain_guesses(const zaltruvmix_chain* chain, int64_t chunk, double* guesses,
                                                zaltruvmix_report* report);

/* Hands chunk c's answer (from zaltruvmix_chunk_run, _refine or _link),
 * `length` int64_t words as received, to the chain; no word past `length`
 * is read. */
ZALTRUVMIX_API int32_t zaltruvmix_chain_answer(zaltruvmix_chain* chain, int64_t chunk, const int64_t* answer,
                                               int64_t length, zaltruvmix_report* report);

/*
 * Links the answers so far. *n_pending = 0: every sum of the pass is exact
 * and the chain has run on to its next pass (and written its text). Else
 * n_pending chunks have a refinement to run (zaltruvmix_chain_refinement)
 * before the next call. INVALID_INPUT when a chunk has not answered the pass,
 * some chunks answered by links and others not, or a chunk's link does not
 * start where the link before it ends (the first's at 0.0).
 */
ZALTRUVMIX_API int32_t zaltruvmix_chain_resolve(zaltruvmix_chain* chain, int64_t* n_pending,
                                                zaltruvmix_report* report);

/* Refinement i < n_pending: its chunk, modes int64_t[n_fold], values double[n_fold]. */
ZALTRUVMIX_API int32_t zaltruvmix_chain_refinement(const zaltruvmix_chain* chain, int64_t index, int64_t* chunk,
                                                   int64_t* modes, double* values, zaltruvmix_report* report);

/* Sizes of the text and markers zaltruvmix_chain_take_text would give. */
ZALTRUVMIX_API int32_t zaltruvmix_chain_text_size(const zaltruvmix_chain* chain, int64_t* length,
                                                  int64_t* n_markers, zaltruvmix_report* report);

/* The chain's trace bytes since the last call (char[length]) and its markers
 * int64_t[2 * n_markers] as (offset, section) pairs; then forgets them. */
ZALTRUVMIX_API int32_t zaltruvmix_chain_take_text(zaltruvmix_chain* chain, char* text, int64_t* markers,
                                                  zaltruvmix_report* report);

/* Asks the fit to stop at the end of the iteration in progress (the next
 * convergence test), as a progress callback's nonzero return there would. */
ZALTRUVMIX_API int32_t zaltruvmix_chain_stop(zaltruvmix_chain* chain, zaltruvmix_report* report);

/*
 * Where the fit stands, or its result once the pass is FINISHED.
 *   iterations   iterations run so far
 *   total, weight_sum, loglik   of the last iteration (loglik: the starting
 *                one before the first)
 *   status       while running OK; finished: CONVERGED, ITERATION_CAP,
 *                DEGENERATE (with stop_degenerate) or STOPPED, as zaltruvmix_fit
 *   converged    the drivers' flag (1 converged, 0 not); -1 while running
 *   degenerate_iteration, _variable, _level  as zaltruvmix_fit_result
 */
typedef struct zaltruvmix_chain_state {
    int32_t iterations;
    double total;
    double weight_sum;
    double loglik;
    int32_t status;
    int32_t converged;
    int32_t degenerate_iteration;
    int32_t degenerate_variable;
    int32_t degenerate_level;
} zaltruvmix_chain_state;

/*
 * The state, the current parameters double[n_param] (may be NULL) and the
 * drivers' work configuration int32_t[n_var] (may be NULL; written only once
 * the fit is finished and only where the drivers write it: with at least one
 * observation or one iteration, every entry n_level - 1).
 */
ZALTRUVMIX_API int32_t zaltruvmix_chain_state_of(const zaltruvmix_chain* chain, zaltruvmix_chain_state* state,
                                                 double* parameters, int32_t* config, zaltruvmix_report* report);

#ifdef __cplusplus
}
#endif

#endif /* ZALTRUVMIX_CHUNKS_H */
