// The client's linking of the sums over observations from the chunks'
// answers, pass by pass. A chunk answers a pass with a record of each sum
// the pass takes; a sum is linked by continuing its running sum exactly
// through the chunks in order, and where a chunk's record does not hold for
// the exact value reaching it, that chunk is asked for a refinement. An
// answer counts only when it carries the seal of the request in progress
// (answer_seal.hpp) and comes from its chunk's rows.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "chunked/answer_seal.hpp"
#include "chunked/fold_layout.hpp"

namespace zaltruvmix::chunked {

class SumLinks {
public:
    // The chunks' row counts, in the order of the rows; `fit_key` is part of
    // every request, so that an answer to another fit is refused.
    // Throws std::bad_alloc when its storage cannot be had.
    SumLinks(const Layout& l, std::vector<int64_t> rows, int64_t fit_key);

    int64_t n_chunks() const { return static_cast<int64_t>(rows_.size()); }
    const std::vector<int64_t>& rows() const { return rows_; }
    int64_t first_row(int64_t chunk) const { return first_rows_[static_cast<size_t>(chunk)]; }
    int64_t n_rows() const { return n_rows_; }

    // The next pass, of `kind` under `parameters` (Layout::n_param values):
    // every chunk answers it afresh.
    void begin_pass(int32_t kind, std::vector<double> parameters);
    int64_t pass() const { return pass_; }
    int32_t kind() const { return kind_; }
    const std::vector<double>& parameters() const { return parameters_; }

    // From now on the running sums linked so far guess nothing.
    void forget_incoming();

    // Per sum, the running sum where the chunk starts, as last linked, in
    // out[f] (before that, first_guess(f)), and in out[n_fold + f] its margin:
    // twice as far as it moved the last time (sums move less and less as a
    // fit converges).
    void guesses(int64_t chunk, double* out, const std::function<double(int64_t f)>& first_guess) const;

    // Takes the chunk's answer to the request in progress; throws Rejected
    // (chain.hpp) when it is not one. A selection round of the default start
    // takes one answer a chunk, of counts in place of sums: the words after
    // its header go to take_counts, false where they are not the counts of
    // the chunk's rows.
    void answer(int64_t chunk, const int64_t* words, int64_t n_words,
                const std::function<bool(const int64_t* counts, int64_t n_counts)>& take_counts);

    // Once every chunk has answered the pass and its refinements: links the
    // pass's sums as far as the answers allow. The number of refinements
    // pending; 0: every sum of the pass is linked. Throws Rejected.
    int64_t resolve();
    int64_t pending_count() const { return static_cast<int64_t>(pending_.size()); }
    void refinement(int64_t index, int64_t* chunk, int64_t* modes, double* values) const;

    // The exact value of sum f over every row, once the pass has been resolved.
    double sum(int64_t f) const { return running_[static_cast<size_t>(f)]; }

private:
    struct Refinement {
        int64_t chunk;
        std::vector<int64_t> modes;
        std::vector<double> values;
        bool answered = false;
    };

    void check_origin(int64_t chunk, const Header& h) const;
    void take_link(int64_t chunk, const Digest& run, const int64_t* words, int64_t n_words);
    void check_links() const;
    void take_round(int64_t chunk, const int64_t* words, int64_t n_words, const Header& h,
                    const std::function<bool(const int64_t*, int64_t)>& take_counts);
    size_t at(int64_t chunk, int64_t f) const {
        return static_cast<size_t>(chunk) * static_cast<size_t>(layout_.n_fold) + static_cast<size_t>(f);
    }
    Record& record(int64_t chunk, int64_t f) { return records_[at(chunk, f)]; }
    void ask(int64_t chunk, int64_t f, int64_t mode, double value);
    void link(int64_t f);

    Layout layout_;
    int64_t fit_key_;
    std::vector<int64_t> rows_, first_rows_;
    int64_t n_rows_ = 0;

    int64_t pass_ = -1;
    int32_t kind_ = ZALTRUVMIX_PASS_FINISHED;
    std::vector<double> parameters_;
    std::vector<Record> records_;  // by chunk, then sum
    static constexpr char kAnswered = 1, kLinked = 2;
    std::vector<char> answered_;  // by chunk: how it answered the pass, if it did
    std::vector<double> claimed_incoming_;  // by chunk and sum: where its link says it starts
    bool linked_ = false;  // the pass's answers have been linked once
    std::vector<int64_t> position_;  // by sum: the first chunk not yet linked
    std::vector<double> running_;    // by sum: its exact value where that chunk starts
    std::vector<double> incoming_;   // by chunk and sum: the exact running sum where it starts, as last linked
    std::vector<char> incoming_known_, summary_asked_;
    // By chunk and sum: how the running sum where it starts last moved, how
    // many moves of it are known (up to 3), the margin of its next guess, the
    // next move by the ratio of the last two, and the move the guess takes.
    std::vector<double> move_, margin_, by_ratio_, predicted_;
    std::vector<char> moves_;
    std::vector<int64_t> linked_in_;  // by chunk and sum: the pass it was last linked in
    std::vector<Refinement> pending_;
    std::vector<int64_t> pending_of_;  // by chunk: its refinement, or -1
};

}  // namespace zaltruvmix::chunked
