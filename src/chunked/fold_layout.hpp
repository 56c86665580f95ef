// What a chunk and the chain exchange: the sums over observations of a fit,
// numbered in one order, and a chunk's answer about them as int64_t words, a
// double travelling as its bit pattern so that every bit arrives.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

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
    int64_t n_config = 0, nvl = 0, n_param = 0, n_fold = 0, n_answer = 0, n_section = 0, n_guess = 0;

    // Length, checksum (answer_seal.hpp), pass, first row, rows, refinement or not.
    static constexpr int64_t kHeader = 6;
    static constexpr int64_t kSegments = 8;
    // The most a record holds besides terms: state, value, segment count,
    // per segment its binade and walks, the counts of the runs of terms
    // around them.
    static constexpr int64_t kRecord = 3 + 8 * kSegments + (kSegments + 1);
    // Terms an answer may carry, all its sums together: the runs of a
    // summary's terms near a power of two, and the terms of a sum of one
    // term a row that cannot be summarised.
    static constexpr int64_t kShippedTerms = int64_t{1} << 15;
    // A selection round of the default start: per (variable, level) the keys
    // below its prefix and the histogram of the next digit of those sharing it.
    static constexpr int kRounds = 8;
    static constexpr int64_t kDigits = 256;
    static constexpr int64_t kCounts = 1 + kDigits;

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
        // The longest answer: every sum with all its summaries and the
        // terms it may carry, or a selection round with the first round's
        // column moments.
        const int64_t records = checked::sum(checked::product(kRecord + 1, l.n_fold), kShippedTerms);
        const int64_t counts = checked::sum(checked::product(kCounts, l.nvl), checked::product(2, n_var));
        l.n_answer = records == checked::kOverflow || counts == checked::kOverflow
                         ? checked::kOverflow
                         : checked::sum(kHeader, std::max(records, counts));
        l.n_section = checked::sum(1, checked::product(2, l.nvl));
        l.n_guess = checked::product(2, l.n_fold);
        for (int64_t v : {l.n_config, l.nvl, l.n_param, l.n_fold, l.n_answer, l.n_section, l.n_guess})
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
    bool is_pattern(int64_t f) const { return f >= pattern(0) && f < diagonal(0); }
    // Whether sum f is a moment sum: a mean's numerator or denominator, or a
    // variance's numerator.
    bool is_moment(int64_t f) const { return f >= numerator(0) && f < variance(nvl); }
    // Whether sum f's terms are z's entries (E and the pattern masses), not
    // one term a row.
    bool in_z(int64_t f) const { return f == total() || is_pattern(f); }

    // Whether sum f is taken by a pass of this kind.
    bool in_pass(int32_t kind, int64_t f) const {
        switch (kind) {
            case ZALTRUVMIX_PASS_DENSITIES: return f == loglik();
            case ZALTRUVMIX_PASS_RESPONSIBILITIES: return f < variance(0);
            case ZALTRUVMIX_PASS_Z_SUMS: return f != loglik() && f < variance(0);
            case ZALTRUVMIX_PASS_VARIANCES: return f >= variance(0);
            // The column sums and squared deviations of the default start, in
            // the places of level 0's mean and variance numerators.
            case ZALTRUVMIX_PASS_START_SUMS: return f >= numerator(0) && f < denominator(0) && (f - numerator(0)) % n_level == 0;
            case ZALTRUVMIX_PASS_START_DEVIATIONS: return f >= variance(0) && (f - variance(0)) % n_level == 0;
            default: return false;
        }
    }
};

// A chunk's terms of a sum summarised for the running sum they are expected
// to meet: segments of one binade each, and between them, where the running
// sum is expected to pass near a power of two, the terms themselves, to be
// added exactly: raw[i] comes before segment[i], raw[segments] after the last.
struct Summary {
    int64_t segments = 0;
    parallel::ChunkSummary segment[Layout::kSegments];
    std::vector<double> raw[Layout::kSegments + 1];
};

// A chunk's word on one sum. `value` is the plain sum of its terms from 0.0
// (an estimate of what it adds), or, when exact, the outgoing running sum.
struct Record {
    enum State : int64_t {
        absent = 0,        // the sum is not part of this answer
        summarised = 1,    // `summary` holds its terms
        unsummarised = 2,  // no usable summary: the chunk must fold plainly
        exact = 3,         // `value` is the outgoing running sum
        shipped = 4,       // no usable summary, but `terms`, to be folded by the chain
    };
    int64_t state = absent;
    double value = 0.0;
    Summary summary;
    std::vector<double> terms;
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

// An answer's words after its header, written in the order they are read: a
// record holds only what its state needs (state and value; a summary's
// segments, binade and walks, and the terms between its segments), so an
// answer is as long as what it says.
class AnswerWriter {
public:
    AnswerWriter(int64_t* answer, const Header& h) : w_(answer) {
        w_[2] = h.pass;
        w_[3] = h.first_row;
        w_[4] = h.rows;
        w_[5] = h.refinement;
    }

    void word(int64_t v) { w_[at_++] = v; }

    void record(const Record& r) {
        word(r.state);
        word(word_of(r.value));
        if (r.state == Record::shipped) {
            word(static_cast<int64_t>(r.terms.size()));
            for (double t : r.terms) word(word_of(t));
        }
        if (r.state != Record::summarised) return;
        const Summary& m = r.summary;
        word(m.segments);
        for (int64_t i = 0; i <= m.segments; ++i) {
            word(static_cast<int64_t>(m.raw[i].size()));
            for (double t : m.raw[i]) word(word_of(t));
            if (i == m.segments) break;
            const parallel::ChunkSummary& c = m.segment[i];
            word(c.binade.usable ? (c.binade.negative ? 2 : 1) : 0);
            word(c.binade.exponent);
            for (const auto& walk : c.walk)
                for (int64_t v : {walk.steps, walk.least, walk.greatest}) word(v);
        }
    }

    int64_t length() const { return at_; }

private:
    int64_t* w_;
    int64_t at_ = Layout::kHeader;
};

// Reads what AnswerWriter wrote; false, once a read would pass the end or a
// count is out of range, from then on.
class AnswerReader {
public:
    AnswerReader(const int64_t* answer, int64_t n_words) : w_(answer), n_(n_words) {}

    Header header() const { return {w_[2], w_[3], w_[4], w_[5]}; }

    bool word(int64_t& v) {
        ok_ = ok_ && at_ < n_;
        v = ok_ ? w_[at_++] : 0;
        return ok_;
    }

    bool record(Record& r) {
        int64_t value = 0;
        if (!word(r.state) || !word(value)) return false;
        r.value = double_of(value);
        if (r.state == Record::shipped && !terms(r.terms)) return false;
        if (r.state != Record::summarised) return ok_;
        Summary& m = r.summary;
        if (!word(m.segments) || m.segments < 0 || m.segments > Layout::kSegments) return ok_ = false;
        for (int64_t i = 0; i <= m.segments; ++i) {
            if (!terms(m.raw[i])) return false;
            if (i == m.segments) break;
            parallel::ChunkSummary& c = m.segment[i];
            int64_t sign = 0, exponent = 0;
            word(sign);
            word(exponent);
            c.binade.usable = sign != 0;
            c.binade.negative = sign == 2;
            c.binade.exponent = static_cast<int>(std::clamp<int64_t>(exponent, -4096, 4096));
            for (auto& walk : c.walk)
                for (int64_t* v : {&walk.steps, &walk.least, &walk.greatest}) word(*v);
        }
        return ok_;
    }

    bool at_end() const { return ok_ && at_ == n_; }

private:
    // A count, then that many terms.
    bool terms(std::vector<double>& out) {
        int64_t n = 0;
        if (!word(n) || n < 0 || n > n_ - at_) return ok_ = false;
        out.resize(static_cast<size_t>(n));
        for (double& t : out) t = double_of(w_[at_++]);
        return true;
    }

    const int64_t* w_;
    int64_t n_;
    int64_t at_ = Layout::kHeader;
    bool ok_ = true;
};

}  // namespace zaltruvmix::chunked
