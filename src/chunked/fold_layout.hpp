// What a chunk and the chain exchange: the sums over observations of a fit,
// numbered in one order, and a chunk's answer about them as int64_t words, a
// double travelling as its bit pattern so that every bit arrives.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/checked_size.hpp"
#include "configuration_space/configuration_space.hpp"
#include "parallel/fold_replay.hpp"
#include "zaltruvmix_chunks.h"

namespace zaltruvmix::chunked {

// The model's sizes and the numbering of its sums: E, the log-likelihood,
// the pattern masses, the diagonal masses, then per (variable, level) the
// mean numerators, the responsibility masses and the variance numerators.
struct Layout {
    int32_t n_level = 0, n_var = 0, n_pattern = 0;
    int64_t n_config = 0, nvl = 0, n_param = 0, n_fold = 0, n_answer = 0, n_section = 0;

    // Length, checksum (answer_seal.hpp), pass, first row, rows, refinement or not.
    static constexpr int64_t kHeader = 6;
    static constexpr int64_t kSegments = 8;
    // State, segment count, value; per segment its binade and walks; the
    // terms between segments.
    static constexpr int64_t kRecord = 3 + 8 * kSegments + (kSegments - 1);

    // The layout of a model, or nothing when its sizes are out of domain.
    static std::optional<Layout> of(int32_t n_level, int32_t n_var, int32_t n_pattern) {
        if (n_level < 1 || n_var < 1 || n_pattern < 0) return std::nullopt;
        Layout l;
        l.n_level = n_level;
        l.n_var = n_var;
        l.n_pattern = n_pattern;
        l.n_config = config_count(n_level, n_var);
        l.nvl = checked::product(n_var, n_level);
        l.n_param = checked::sum(checked::sum(n_level, n_pattern), checked::product(2, l.nvl));
        l.n_fold = checked::sum(checked::sum(2, n_pattern), checked::sum(n_level, checked::product(3, l.nvl)));
        l.n_answer = checked::sum(kHeader, checked::product(kRecord, l.n_fold));
        l.n_section = checked::sum(1, checked::product(2, l.nvl));
        for (int64_t v : {l.n_config, l.nvl, l.n_param, l.n_fold, l.n_answer, l.n_section})
            if (v == checked::kOverflow || v < 1) return std::nullopt;
        return l;
    }

    static constexpr int64_t total() { return 0; }
    static constexpr int64_t loglik() { return 1; }
    int64_t pattern(int64_t p) const { return 2 + p; }
    int64_t diagonal(int64_t l) const { return 2 + n_pattern + l; }
    int64_t numerator(int64_t k) const { return 2 + n_pattern + n_level + k; }
    int64_t denominator(int64_t k) const { return numerator(nvl) + k; }
    int64_t variance(int64_t k) const { return numerator(2 * nvl) + k; }

    // Whether sum f is taken by a pass of this kind.
    bool in_pass(int32_t kind, int64_t f) const {
        switch (kind) {
            case ZALTRUVMIX_PASS_DENSITIES: return f == loglik();
            case ZALTRUVMIX_PASS_RESPONSIBILITIES: return f < variance(0);
            case ZALTRUVMIX_PASS_Z_SUMS: return f != loglik() && f < variance(0);
            case ZALTRUVMIX_PASS_VARIANCES: return f >= variance(0);
            default: return false;
        }
    }
};

// A chunk's word on one sum. `value` is the plain sum of its terms from 0.0
// (an estimate of what it adds), or, when exact, the outgoing running sum.
// A summary holds for running sums in one binade; where the chunk expects
// its running sum to pass into another binade, its terms are summarised in
// segments, the one term that crosses standing between two of them as it
// is, to be added exactly.
struct Record {
    enum State : int64_t {
        absent = 0,        // the sum is not part of this answer
        summarised = 1,    // `segments` summaries, `bridge` terms between them
        unsummarised = 2,  // no usable summary: the chunk must fold plainly
        exact = 3,         // `value` is the outgoing running sum
    };
    int64_t state = absent;
    int64_t segments = 0;
    parallel::ChunkSummary summary[Layout::kSegments];
    double bridge[Layout::kSegments - 1] = {};
    double value = 0.0;
};

inline Record record_in(int64_t state) {
    Record r;
    r.state = state;
    return r;
}

struct Header {
    int64_t pass = 0, first_row = 0, rows = 0, refinement = 0;
};

inline int64_t word_of(double v) {
    int64_t w;
    std::memcpy(&w, &v, sizeof w);
    return w;
}

inline double double_of(int64_t w) {
    double v;
    std::memcpy(&v, &w, sizeof v);
    return v;
}

inline void put_header(int64_t* answer, const Header& h) {
    answer[2] = h.pass;
    answer[3] = h.first_row;
    answer[4] = h.rows;
    answer[5] = h.refinement;
}

inline Header header_of(const int64_t* answer) { return {answer[2], answer[3], answer[4], answer[5]}; }

inline void put_record(int64_t* answer, int64_t f, const Record& r) {
    int64_t* w = answer + Layout::kHeader + f * Layout::kRecord;
    w[0] = r.state;
    w[1] = r.segments;
    w[2] = word_of(r.value);
    for (int64_t i = 0; i < Layout::kSegments; ++i) {
        const parallel::ChunkSummary& s = r.summary[i];
        int64_t* v = w + 3 + 8 * i;
        v[0] = s.binade.usable ? (s.binade.negative ? 2 : 1) : 0;
        v[1] = s.binade.exponent;
        for (int parity = 0; parity < 2; ++parity) {
            v[2 + 3 * parity] = s.walk[parity].steps;
            v[3 + 3 * parity] = s.walk[parity].least;
            v[4 + 3 * parity] = s.walk[parity].greatest;
        }
    }
    for (int64_t i = 0; i + 1 < Layout::kSegments; ++i) w[3 + 8 * Layout::kSegments + i] = word_of(r.bridge[i]);
}

inline Record record_of(const int64_t* answer, int64_t f) {
    const int64_t* w = answer + Layout::kHeader + f * Layout::kRecord;
    Record r;
    r.state = w[0];
    r.segments = w[1];
    r.value = double_of(w[2]);
    for (int64_t i = 0; i < Layout::kSegments; ++i) {
        parallel::ChunkSummary& s = r.summary[i];
        const int64_t* v = w + 3 + 8 * i;
        s.binade.usable = v[0] != 0;
        s.binade.negative = v[0] == 2;
        s.binade.exponent = static_cast<int>(v[1]);
        for (int parity = 0; parity < 2; ++parity) {
            s.walk[parity].steps = v[2 + 3 * parity];
            s.walk[parity].least = v[3 + 3 * parity];
            s.walk[parity].greatest = v[4 + 3 * parity];
        }
    }
    for (int64_t i = 0; i + 1 < Layout::kSegments; ++i) r.bridge[i] = double_of(w[3 + 8 * Layout::kSegments + i]);
    return r;
}

}  // namespace zaltruvmix::chunked
