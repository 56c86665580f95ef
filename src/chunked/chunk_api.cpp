// The C functions of zaltruvmix_chunks.h: each checks its inputs, runs the
// chunk or the chain, and turns every failure into a status and a report.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "c_boundary/failure.hpp"
#include "chunked/answer_seal.hpp"
#include "chunked/chain.hpp"
#include "chunked/chunk.hpp"
#include "common/exp_log.hpp"
#include "zaltruvmix.h"
#include "zaltruvmix_chunks.h"

// Gives the opaque handle its body: C callers hold only a pointer, and the handle owns the Chunk,
// so deleting the handle frees both.
struct zaltruvmix_chunk {
    std::unique_ptr<zaltruvmix::chunked::Chunk> impl;
};

struct zaltruvmix_chain {
    std::unique_ptr<zaltruvmix::chunked::Chain> impl;
    bool broken = false;  // storage ran out while the chain ran on: it cannot go on
};

namespace zb = zaltruvmix::boundary;
namespace zc = zaltruvmix::chunked;

namespace {

// Callers pass row counts as int64_t but Rows stores them as int32_t, so every count and offset is
// held to this limit before it is narrowed.
constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();

// Turns the model's three counts into the Layout that sizes everything else. The lower bounds come
// first so that Layout::of is only asked about sensible counts, and its empty result covers those
// too large: 2 levels of 31 variables would give 2^31 configurations, one past the limit. The
// callers rely on the failure helpers throwing, as nothing here returns after them.
zc::Layout checked_layout(const zaltruvmix_chunk_model* model) {
    zb::require(model, "model");
    if (model->n_level < 1) zb::invalid("n_level", "must be at least 1 (got " + std::to_string(model->n_level) + ")");
    if (model->n_var < 1) zb::invalid("n_var", "must be at least 1 (got " + std::to_string(model->n_var) + ")");
    if (model->n_pattern < 0)
        zb::invalid("n_pattern", "must not be negative (got " + std::to_string(model->n_pattern) + ")");
    const std::optional<zc::Layout> layout = zc::Layout::of(model->n_level, model->n_var, model->n_pattern);
    if (!layout)
        zb::invalid("n_level", "gives " + std::to_string(model->n_level) + "^" + std::to_string(model->n_var) +
                                   " configurations, more than 2^31 - 1, or sizes beyond 2^63 - 1");
    // Required even when n_pattern is 0, unlike multiplicity in check_settings.
    zb::require(model->pattern_of, "pattern_of");
    return *layout;
}

// What the chain reads besides what a chunk reads.
void check_settings(const zaltruvmix_chunk_model* model) {
    // Both arrays are demanded only when the settings call for them, so a caller with no patterns
    // or no constraint may leave them null.
    if (model->n_pattern > 0) zb::require(model->multiplicity, "multiplicity");
    if (model->constrain >= 1) zb::require(model->mean_sign, "mean_sign");
    if (model->driver != ZALTRUVMIX_E_FIRST && model->driver != ZALTRUVMIX_M_FIRST)
        zb::invalid("driver", "must be ZALTRUVMIX_E_FIRST or ZALTRUVMIX_M_FIRST (got " + std::to_string(model->driver) + ")");
}

// The overload is picked by the constness of the handle. Either way a null handle becomes a
// reported failure instead of a dereference.
zc::Chunk& chunk_of(zaltruvmix_chunk* chunk) {
    zb::require(chunk, "chunk");
    return *chunk->impl;
}

const zc::Chunk& chunk_of(const zaltruvmix_chunk* chunk) {
    zb::require(chunk, "chunk");
    return *chunk->impl;
}

// Calls that change the chain come through here, and a broken one answers each of them with out of
// memory, since its state may be half way through a step.
zc::Chain& chain_of(zaltruvmix_chain* chain) {
    zb::require(chain, "chain");
    if (chain->broken) throw zb::Failure{ZALTRUVMIX_OUT_OF_MEMORY, "chain: storage ran out during a step; the fit cannot go on", "chain"};
    return *chain->impl;
}

// Does not look at `broken`, so the functions that only read the chain still answer after a failed
// step.
const zc::Chain& chain_of(const zaltruvmix_chain* chain) {
    zb::require(chain, "chain");
    return *chain->impl;
}

void check_chunk_index(const zc::Chain& chain, int64_t chunk) {
    if (chunk < 0 || chunk >= chain.n_chunks())
        zb::invalid("chunk", "must be from 0 to " + std::to_string(chain.n_chunks() - 1) + " (got " + std::to_string(chunk) + ")");
}

// A chunk of rows checked as zaltruvmix_chunk_new states; `place` says
// where its z comes from.
template <class Place>
int32_t new_chunk(const zaltruvmix_chunk_model* model, const double* x, int64_t n_rows, int64_t first_row,
                  zaltruvmix_chunk** chunk, zaltruvmix_report* report, Place&& place) noexcept {
    // Cleared before any check runs, so that whichever check or allocation fails, the caller is
    // left with null and not a stale pointer.
    if (chunk) *chunk = nullptr;
    return zb::guarded(report, [&] {
        const zc::Layout l = checked_layout(model);
        zb::require(x, "x");
        zb::require(chunk, "chunk");
        if (n_rows < 1 || n_rows > kMaxRows) zb::invalid("n_rows", "must be from 1 to 2^31 - 1 (got " + std::to_string(n_rows) + ")");
        // Written as a subtraction so nothing can overflow: n_rows is already known to lie in 1 to
        // 2^31 - 1. With n_rows = 10 the largest first_row is 2147483637, which makes the last row
        // 2147483646, still within int32_t.
        if (first_row < 0 || first_row > kMaxRows - n_rows)
            zb::invalid("first_row", "must be from 0 to 2^31 - 1 - n_rows (got " + std::to_string(first_row) + ")");
        zc::Rows rows;
        rows.x = x;
        rows.n_rows = static_cast<int32_t>(n_rows);
        rows.first_row = static_cast<int32_t>(first_row);
        // Called inside the guard, so a `place` that refuses its z is reported like any other bad
        // argument, before anything is allocated.
        place(rows);
        // The handle stays owned until make_chunk has succeeded. If that throws, the handle is
        // freed on the way out and *chunk remains null.
        auto owned = std::make_unique<zaltruvmix_chunk>();
        owned->impl = zc::make_chunk(*model, l, rows);
        *chunk = owned.release();
        return ZALTRUVMIX_OK;
    });
}

// A checksum of the C library's exp and log on the inputs the library
// checks its own against.
int64_t exp_log_fingerprint() {
    // The order of the values is part of the checksum's definition here: all the exp results go in
    // first, then all the log results.
    zc::Digest d;
    for (double v : zaltruvmix::exp_log::exp_check_inputs()) d.add(std::exp(v));
    for (double v : zaltruvmix::exp_log::log_check_inputs()) d.add(std::log(v));
    return d.value();
}

// A call that may refuse what the client handed it.
template <class Body>
int32_t refusable_call(zaltruvmix_report* report, Body&& body) noexcept {
    // The inner try sits inside the guard because Rejected is first turned into an
    // invalid-argument failure, which the guard then writes to the report. Other exceptions pass
    // through to the guard untouched.
    return zb::guarded(report, [&] {
        try {
            return body();
        } catch (const zc::Rejected& r) {
            zb::invalid(r.argument, r.message);
        }
    });
}

}  // namespace

extern "C" {

// Needs only a model, so a caller can learn the buffer sizes before making a chunk or a chain.
int32_t zaltruvmix_chunk_sizes_of(const zaltruvmix_chunk_model* model, zaltruvmix_chunk_sizes* sizes,
                                  zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Layout l = checked_layout(model);
        zb::require(sizes, "sizes");
        *sizes = {l.n_config, l.n_param, l.n_fold, l.n_answer, l.n_section, l.n_guess};
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chunk_new(const zaltruvmix_chunk_model* model, const double* x, int64_t n_rows, int64_t first_row,
                             const double* z, zaltruvmix_chunk** chunk, zaltruvmix_report* report) {
    // A null z is not refused, because make_chunk reads it as a start from zeros.
    return new_chunk(model, x, n_rows, first_row, chunk, report, [&](zc::Rows& r) { r.z = z; });
}

int32_t zaltruvmix_chunk_new_in(const zaltruvmix_chunk_model* model, const double* x, int64_t n_rows,
                                int64_t first_row, double* z, zaltruvmix_chunk** chunk, zaltruvmix_report* report) {
    return new_chunk(model, x, n_rows, first_row, chunk, report, [&](zc::Rows& r) {
        // Here null cannot stand for zeros: the chunk works in this array and has no copy of its
        // own.
        zb::require(z, "z");
        r.z_in_place = z;
        r.in_place = true;
    });
}

// Null is accepted, as delete ignores it. An array given to zaltruvmix_chunk_new_in stays the
// caller's to free, and only after this call.
void zaltruvmix_chunk_free(zaltruvmix_chunk* chunk) { delete chunk; }

int32_t zaltruvmix_chunk_run(zaltruvmix_chunk* chunk, int64_t pass, int32_t kind, const double* parameters,
                             const double* guesses, int64_t* answer, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        zc::Chunk& c = chunk_of(chunk);
        // Relies on the pass constants running without gaps from the first to the last, so two
        // comparisons cover them.
        if (kind < ZALTRUVMIX_PASS_DENSITIES || kind > ZALTRUVMIX_PASS_START_DEVIATIONS)
            zb::invalid("kind", "must name a pass, 1 to 8 (got " + std::to_string(kind) + ")");
        zb::require(parameters, "parameters");
        zb::require(guesses, "guesses");
        zb::require(answer, "answer");
        c.run(pass, kind, parameters, guesses, answer);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chunk_refine(const zaltruvmix_chunk* chunk, int64_t pass, const int64_t* modes, const double* values,
                                int64_t* answer, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Chunk& c = chunk_of(chunk);
        zb::require(modes, "modes");
        zb::require(values, "values");
        zb::require(answer, "answer");
        // Checked before the modes are read, since last_kind() below describes the last pass only
        // and would judge the modes of another pass wrongly.
        if (pass != c.last_pass())
            zb::invalid("pass", "the chunk's last pass is " + std::to_string(c.last_pass()) + ", not " + std::to_string(pass));
        // One mode is read per sum of the layout, n_fold in all, and all are checked before refine
        // writes to the answer, so a bad entry leaves it unchanged.
        for (int64_t f = 0; f < c.layout().n_fold; ++f) {
            if (modes[f] < ZALTRUVMIX_REFINE_NONE || modes[f] > ZALTRUVMIX_REFINE_SUMMARISE)
                zb::invalid("modes", "entry " + std::to_string(f) + " is not a refinement mode");
            // ZALTRUVMIX_REFINE_NONE is allowed for a sum outside the pass, so the caller can fill
            // a full-length array and mark only the sums it wants refined.
            if (modes[f] != ZALTRUVMIX_REFINE_NONE && !c.layout().in_pass(c.last_kind(), f))
                zb::invalid("modes", "entry " + std::to_string(f) + " names a sum the last pass does not take");
        }
        c.refine(pass, modes, values, answer);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chunk_link(const zaltruvmix_chunk* chunk, int64_t pass, const int64_t* previous,
                              int64_t previous_length, int64_t* answer, zaltruvmix_report* report) {
    return refusable_call(report, [&] {
        const zc::Chunk& c = chunk_of(chunk);
        zb::require(answer, "answer");
        // `previous` is passed on unchecked because the chunk of row 0 has none. The link itself
        // judges it, along with the pass number, and its Rejected is reported as an invalid
        // argument.
        c.link(pass, previous, previous_length, answer);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chunk_text(const zaltruvmix_chunk* chunk, char* text, int64_t capacity, int64_t* lengths,
                              int64_t* needed, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Chunk& c = chunk_of(chunk);
        // The size is written before the capacity is tested, so a call with capacity 0 fails but
        // still tells the caller how much to allocate. An empty text passes that test, and then
        // `text` may be null while `lengths` is still needed.
        zb::require(needed, "needed");
        const std::string& t = c.text();
        *needed = static_cast<int64_t>(t.size());
        if (capacity < *needed)
            zb::invalid("capacity", "the text needs " + std::to_string(*needed) + " bytes (got " + std::to_string(capacity) + ")");
        if (!t.empty()) zb::require(text, "text");
        zb::require(lengths, "lengths");
        std::copy(t.begin(), t.end(), text);
        std::copy(c.section_lengths().begin(), c.section_lengths().end(), lengths);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chunk_z(const zaltruvmix_chunk* chunk, double* z, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Chunk& c = chunk_of(chunk);
        zb::require(z, "z");
        // No length is passed, so the caller's array must already have room for the whole of the
        // chunk's z.
        c.copy_z(z);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chunk_build(zaltruvmix_chunk_build_info* build, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        zb::require(build, "build");
        build->version = ZALTRUVMIX_VERSION_STRING;
        build->compiler = __VERSION__;
        build->answer_words_per_sum = zc::Layout::kRecord;
        // Computed afresh on each call, so it reflects the C library in use when the program runs,
        // while the version and compiler strings are fixed at build time.
        build->exp_log = exp_log_fingerprint();
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chain_new(const zaltruvmix_chunk_model* model, const int64_t* rows, int64_t n_chunks,
                             const double* parameters, zaltruvmix_chain** chain, zaltruvmix_report* report) {
    if (chain) *chain = nullptr;
    return zb::guarded(report, [&] {
        const zc::Layout l = checked_layout(model);
        check_settings(model);
        zb::require(chain, "chain");
        if (n_chunks < 0 || n_chunks > kMaxRows)
            zb::invalid("n_chunks", "must be from 0 to 2^31 - 1 (got " + std::to_string(n_chunks) + ")");
        if (n_chunks > 0) zb::require(rows, "rows");
        int64_t total = 0;
        for (int64_t c = 0; c < n_chunks; ++c) {
            // The room left is compared instead of the sum, so the running total cannot overflow.
            // After a chunk of 2147483646 rows only 1 more fits, and a second chunk of 2 is
            // refused.
            if (rows[c] < 1 || rows[c] > kMaxRows - total)
                zb::invalid("rows", "chunk " + std::to_string(c) + " has " + std::to_string(rows[c]) +
                                        " rows: every chunk needs at least one, and all together at most 2^31 - 1");
            total += rows[c];
        }
        // Chunks of one row are fine as long as the total reaches 2: rows {1, 1} can use the
        // default start, while {1}, or no chunks at all, must come with parameters.
        if (!parameters && total < 2)
            zb::invalid("parameters", "is NULL, which asks for the default start, and that needs at least 2 observations (got " +
                                          std::to_string(total) + ")");
        auto owned = std::make_unique<zaltruvmix_chain>();
        // The row counts are copied into a vector, so the caller's `rows` need not outlive the
        // call. With n_chunks 0 the range is empty and a null `rows` is harmless.
        owned->impl = zc::make_chain(*model, l, std::vector<int64_t>(rows, rows + n_chunks), parameters);
        *chain = owned.release();
        return ZALTRUVMIX_OK;
    });
}

void zaltruvmix_chain_free(zaltruvmix_chain* chain) { delete chain; }

int32_t zaltruvmix_chain_pass(const zaltruvmix_chain* chain, int64_t* pass, int32_t* kind, double* parameters,
                              zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Chain& c = chain_of(chain);
        zb::require(pass, "pass");
        zb::require(kind, "kind");
        zb::require(parameters, "parameters");
        *pass = c.pass();
        *kind = c.kind();
        // The buffer must hold all of pass_parameters(), as no capacity is passed to check
        // against.
        std::copy(c.pass_parameters().begin(), c.pass_parameters().end(), parameters);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chain_guesses(const zaltruvmix_chain* chain, int64_t chunk, double* guesses,
                                 zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Chain& c = chain_of(chain);
        check_chunk_index(c, chunk);
        zb::require(guesses, "guesses");
        c.guesses(chunk, guesses);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chain_answer(zaltruvmix_chain* chain, int64_t chunk, const int64_t* answer, int64_t length,
                                zaltruvmix_report* report) {
    return refusable_call(report, [&] {
        zc::Chain& c = chain_of(chain);
        check_chunk_index(c, chunk);
        zb::require(answer, "answer");
        // Only the chunk index and the pointer are checked here. Whether the answer's length and
        // contents are acceptable is for the chain to decide, which may refuse them with Rejected.
        c.answer(chunk, answer, length);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chain_resolve(zaltruvmix_chain* chain, int64_t* n_pending, zaltruvmix_report* report) {
    return refusable_call(report, [&] {
        zc::Chain& c = chain_of(chain);
        // Checked before resolve() so that a missing output pointer is refused without the chain
        // having moved on.
        zb::require(n_pending, "n_pending");
        try {
            *n_pending = c.resolve();
        } catch (const zc::Rejected&) {
            // Must come before the catch-all below: a refused answer is reported as an invalid
            // argument and does not mark the chain broken.
            throw;
        } catch (...) {
            // Any other exception may have cut a step short, so the chain is marked before the
            // error is passed on. Later calls that change it are then refused in chain_of.
            chain->broken = true;
            throw;
        }
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chain_refinement(const zaltruvmix_chain* chain, int64_t index, int64_t* chunk, int64_t* modes,
                                    double* values, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Chain& c = chain_of(chain);
        zb::require(chunk, "chunk");
        zb::require(modes, "modes");
        zb::require(values, "values");
        // Valid indexes run below pending_count(), so with nothing pending every index is refused.
        if (index < 0 || index >= c.pending_count())
            zb::invalid("index", "must be from 0 to " + std::to_string(c.pending_count() - 1) + " (got " + std::to_string(index) + ")");
        c.refinement(index, chunk, modes, values);
        return ZALTRUVMIX_OK;
    });
}

// Markers are stored as pairs of words and counted here as pairs: 6 stored words give n_markers =
// 3, and zaltruvmix_chain_take_text then writes all 6.
int32_t zaltruvmix_chain_text_size(const zaltruvmix_chain* chain, int64_t* length, int64_t* n_markers,
                                   zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Chain& c = chain_of(chain);
        zb::require(length, "length");
        zb::require(n_markers, "n_markers");
        *length = static_cast<int64_t>(c.text().size());
        *n_markers = static_cast<int64_t>(c.markers().size() / 2);
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chain_take_text(zaltruvmix_chain* chain, char* text, int64_t* markers, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        // Goes round chain_of on purpose of its check on `broken`, so the text gathered before a
        // failed step can still be taken.
        zb::require(chain, "chain");
        zc::Chain& c = *chain->impl;
        if (!c.text().empty()) zb::require(text, "text");
        if (!c.markers().empty()) zb::require(markers, "markers");
        std::copy(c.text().begin(), c.text().end(), text);
        std::copy(c.markers().begin(), c.markers().end(), markers);
        // Forgotten only after both copies, so a call refused for a null buffer loses nothing and
        // can be repeated. The next call starts from what the chain adds after this one.
        c.forget_text();
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chain_stop(zaltruvmix_chain* chain, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        // Stopping changes the chain, so it goes through the overload that refuses a broken one.
        chain_of(chain).stop();
        return ZALTRUVMIX_OK;
    });
}

int32_t zaltruvmix_chain_state_of(const zaltruvmix_chain* chain, zaltruvmix_chain_state* state, double* parameters,
                                  int32_t* config, zaltruvmix_report* report) {
    return zb::guarded(report, [&] {
        const zc::Chain& c = chain_of(chain);
        zb::require(state, "state");
        *state = c.state();
        // Null means the caller does not want the parameters, and the copy is then not made at
        // all.
        if (parameters) {
            const std::vector<double> p = c.parameters();
            std::copy(p.begin(), p.end(), parameters);
        }
        // `config` is left as it was when the chain has no configurations to give, so the caller
        // cannot take its contents as written merely because the call succeeded.
        if (config && c.config()) std::copy(c.config()->begin(), c.config()->end(), config);
        return ZALTRUVMIX_OK;
    });
}

}  // extern "C"
