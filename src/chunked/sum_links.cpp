#include "chunked/sum_links.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "chunked/answer_seal.hpp"
#include "chunked/chain.hpp"
#include "chunked/link_answer.hpp"
#include "chunked/segmented_summary.hpp"

namespace zaltruvmix::chunked {

namespace {

[[noreturn]] void reject(const std::string& argument, const std::string& message) {
    throw Rejected{argument, message};
}

// A record as read, refused when it could not have come from a chunk: the
// replay's integer arithmetic stays far from overflow within these bounds.
void checked(const Record& r) {
    constexpr int64_t kBound = int64_t{1} << 60;
    bool ok = r.state >= Record::absent && r.state <= Record::shipped;
    for (int64_t i = 0; i < r.summary.segments; ++i) {
        const parallel::ChunkSummary& s = r.summary.segment[i];
        ok = ok && s.binade.exponent >= -1100 && s.binade.exponent <= 1100;
        for (const auto& w : s.walk)
            for (int64_t v : {w.steps, w.least, w.greatest}) ok = ok && v > -kBound && v < kBound;
    }
    if (!ok) reject("answer", "holds a record no chunk writes");
}

}  // namespace

SumLinks::SumLinks(const Layout& l, std::vector<int64_t> rows, int64_t fit_key)
    : layout_(l),
      fit_key_(fit_key),
      rows_(std::move(rows)),
      first_rows_(rows_.size()),
      records_(rows_.size() * static_cast<size_t>(l.n_fold)),
      answered_(rows_.size(), 0),
      claimed_incoming_(records_.size(), 0.0),
      position_(static_cast<size_t>(l.n_fold)),
      running_(static_cast<size_t>(l.n_fold)),
      incoming_(records_.size(), 0.0),
      incoming_known_(records_.size(), 0),
      summary_asked_(records_.size(), 0),
      move_(records_.size(), 0.0),
      margin_(records_.size(), 0.0),
      by_ratio_(records_.size(), 0.0),
      predicted_(records_.size(), 0.0),
      moves_(records_.size(), 0),
      linked_in_(records_.size(), -1),
      pending_of_(rows_.size(), -1) {
    for (size_t c = 0; c < rows_.size(); ++c) {
        first_rows_[c] = n_rows_;
        n_rows_ += rows_[c];
    }
}

void SumLinks::begin_pass(int32_t kind, std::vector<double> parameters) {
    ++pass_;
    kind_ = kind;
    parameters_ = std::move(parameters);
    std::fill(answered_.begin(), answered_.end(), 0);
    std::fill(summary_asked_.begin(), summary_asked_.end(), 0);
    std::fill(position_.begin(), position_.end(), 0);
    std::fill(running_.begin(), running_.end(), 0.0);
    linked_ = false;
}

void SumLinks::forget_incoming() { std::fill(incoming_known_.begin(), incoming_known_.end(), 0); }

void SumLinks::guesses(int64_t chunk, double* out, const std::function<double(int64_t f)>& first_guess) const {
    for (int64_t f = 0; f < layout_.n_fold; ++f) {
        const size_t i = at(chunk, f);
        out[layout_.n_fold + f] = margin_[i];
        out[f] = incoming_known_[i] ? incoming_[i] + predicted_[i] : first_guess(f);
    }
}

void SumLinks::answer(int64_t chunk, const int64_t* words, int64_t n_words,
                      const std::function<bool(const int64_t* counts, int64_t n_counts)>& take_counts) {
    if (n_words < Layout::kHeader || n_words > layout_.n_answer)
        reject("answer", "holds " + std::to_string(n_words) + " words, not the " + std::to_string(Layout::kHeader) +
                             " to " + std::to_string(layout_.n_answer) + " of an answer");
    const Digest run = run_request(layout_, fit_key_, pass_, kind_, parameters_.data());
    if (words[5] == kLink) return take_link(chunk, run, words, n_words);
    const int64_t index = pending_of_[chunk];
    const bool refined = index >= 0 && words[5] == 1;
    const Digest request = refined ? refinement_request(layout_, run, pending_[static_cast<size_t>(index)].modes.data(),
                                                        pending_[static_cast<size_t>(index)].values.data())
                                   : run;
    if (!sealed(layout_, request, words, n_words))
        reject("answer", "does not carry the length and checksum of chunk " + std::to_string(chunk) +
                             "'s answer to the request in progress: altered, cut short, or made for another");
    AnswerReader in(words, n_words);
    const Header h = in.header();
    check_origin(chunk, h);
    if (kind_ == ZALTRUVMIX_PASS_START_SELECT) return take_round(chunk, words, n_words, h, take_counts);
    if (h.refinement == 0 && linked_) reject("answer", "to the pass arrives after its answers were linked");
    if (h.refinement != 0 && index < 0)
        reject("answer", "is a refinement nobody asked chunk " + std::to_string(chunk) + " for");
    // The sums the answer holds, in fold order: those of the pass, or
    // those the refinement asked for.
    const Refinement* asked = h.refinement != 0 ? &pending_[static_cast<size_t>(index)] : nullptr;
    std::vector<Record> records(static_cast<size_t>(layout_.n_fold));
    for (int64_t f = 0; f < layout_.n_fold; ++f) {
        const int64_t mode = asked ? asked->modes[f] : layout_.in_pass(kind_, f) ? -1 : ZALTRUVMIX_REFINE_NONE;
        if (mode == ZALTRUVMIX_REFINE_NONE) continue;
        if (!in.record(records[f])) reject("answer", "holds a record no chunk writes");
        checked(records[f]);
        if (records[f].state == Record::shipped && static_cast<int64_t>(records[f].terms.size()) != h.rows)
            reject("answer", "carries terms of another count than chunk " + std::to_string(chunk) + "'s rows");
        const int64_t state = records[f].state;
        const bool fits = mode == ZALTRUVMIX_REFINE_FOLD ? state == Record::exact
                                                         : state != Record::absent &&
                                                               (mode == -1 || state != Record::exact);
        if (!fits) reject("answer", "does not hold the sums " + std::string(asked ? "of the refinement chunk " + std::to_string(chunk) + " was asked for" : "of the pass"));
    }
    if (!in.at_end()) reject("answer", "holds words past its records");
    for (int64_t f = 0; f < layout_.n_fold; ++f)
        if (records[f].state != Record::absent) record(chunk, f) = records[f];
    if (asked) {
        pending_[static_cast<size_t>(index)].answered = true;
    } else {
        answered_[chunk] = kAnswered;
    }
}

// Refuses an answer whose header is not of the current pass and the chunk's rows.
void SumLinks::check_origin(int64_t chunk, const Header& h) const {
    if (h.pass != pass_) reject("answer", "is for pass " + std::to_string(h.pass) + ", not the current pass " + std::to_string(pass_));
    if (h.first_row != first_rows_[chunk] || h.rows != rows_[chunk])
        reject("answer", "is from rows " + std::to_string(h.first_row) + " .. " + std::to_string(h.first_row + h.rows - 1) +
                             ", not those of chunk " + std::to_string(chunk));
}

// A chunk's link of the pass: its outgoing sums, exact, and the incoming
// ones it claims, which resolve checks against the link before it.
void SumLinks::take_link(int64_t chunk, const Digest& run, const int64_t* words, int64_t n_words) {
    const std::optional<Link> link = read_link(layout_, run, kind_, words, n_words);
    if (!link)
        reject("answer", "does not carry the length and checksum of chunk " + std::to_string(chunk) +
                             "'s link of the pass in progress: altered, cut short, or made for another");
    check_origin(chunk, link->header);
    if (kind_ == ZALTRUVMIX_PASS_START_SELECT) reject("answer", "is a link of a selection round, which has no sums");
    if (linked_) reject("answer", "to the pass arrives after its answers were linked");
    for (int64_t f = 0; f < layout_.n_fold; ++f)
        if (layout_.in_pass(kind_, f)) {
            Record r = record_in(Record::exact);
            r.value = link->outgoing[static_cast<size_t>(f)];
            record(chunk, f) = std::move(r);
            claimed_incoming_[at(chunk, f)] = link->incoming[static_cast<size_t>(f)];
        }
    answered_[chunk] = kLinked;
}

// Refuses a pass answered partly by links, or links that do not continue
// one another from 0.0.
void SumLinks::check_links() const {
    const auto linked = std::count(answered_.begin(), answered_.end(), kLinked);
    if (linked == 0) return;
    if (linked != n_chunks()) {
        const auto c = std::find(answered_.begin(), answered_.end(), kLinked) - answered_.begin();
        const auto d = std::find_if(answered_.begin(), answered_.end(), [](char a) { return a != kLinked; }) - answered_.begin();
        reject("chunk", "chunk " + std::to_string(c) + " answered pass " + std::to_string(pass_) + " by a link and chunk " +
                            std::to_string(d) + " not: a pass's answers are all links or none");
    }
    for (int64_t c = 0; c < n_chunks(); ++c)
        for (int64_t f = 0; f < layout_.n_fold; ++f) {
            if (!layout_.in_pass(kind_, f)) continue;
            const double before = c == 0 ? 0.0 : records_[at(c - 1, f)].value;
            if (word_of(claimed_incoming_[at(c, f)]) != word_of(before))
                reject("chunk", "chunk " + std::to_string(c) + "'s link does not start where " +
                                    (c == 0 ? std::string("the sums do (0.0)") : "chunk " + std::to_string(c - 1) + "'s ends"));
        }
}

// A selection round's answer: the counts of the chunk's rows, once.
void SumLinks::take_round(int64_t chunk, const int64_t* words, int64_t n_words, const Header& h,
                              const std::function<bool(const int64_t*, int64_t)>& take_counts) {
    if (h.refinement != 0) reject("answer", "is a refinement nobody asked chunk " + std::to_string(chunk) + " for");
    if (answered_[chunk]) reject("answer", "is chunk " + std::to_string(chunk) + "'s second to a selection round");
    if (!take_counts(words + Layout::kHeader, n_words - Layout::kHeader))
        reject("answer", "does not hold the counts of chunk " + std::to_string(chunk) + "'s rows");
    answered_[chunk] = kAnswered;
}

int64_t SumLinks::resolve() {
    for (size_t c = 0; c < rows_.size(); ++c)
        if (!answered_[c]) reject("chunk", "chunk " + std::to_string(c) + " has not answered pass " + std::to_string(pass_));
    for (const Refinement& r : pending_)
        if (!r.answered) reject("chunk", "chunk " + std::to_string(r.chunk) + " has not answered its refinement");
    check_links();
    linked_ = true;
    for (const Refinement& r : pending_) pending_of_[r.chunk] = -1;
    pending_.clear();
    for (int64_t f = 0; f < layout_.n_fold; ++f)
        if (layout_.in_pass(kind_, f)) link(f);
    return static_cast<int64_t>(pending_.size());
}

void SumLinks::refinement(int64_t index, int64_t* chunk, int64_t* modes, double* values) const {
    const Refinement& r = pending_[static_cast<size_t>(index)];
    *chunk = r.chunk;
    std::copy(r.modes.begin(), r.modes.end(), modes);
    std::copy(r.values.begin(), r.values.end(), values);
}

void SumLinks::ask(int64_t chunk, int64_t f, int64_t mode, double value) {
    int64_t& index = pending_of_[chunk];
    if (index < 0) {
        index = static_cast<int64_t>(pending_.size());
        pending_.push_back({chunk, std::vector<int64_t>(static_cast<size_t>(layout_.n_fold), ZALTRUVMIX_REFINE_NONE),
                            std::vector<double>(static_cast<size_t>(layout_.n_fold), 0.0)});
    }
    Refinement& r = pending_[static_cast<size_t>(index)];
    r.modes[f] = mode;
    r.values[f] = value;
}

// Links sum f through the chunks as far as their answers allow. Where a
// chunk's answer does not hold for the exact incoming value, that chunk is
// asked to fold plainly; the chunks after it whose summaries were made for
// another binade than their incoming value's estimate (the exact value so
// far plus the plain sums of the chunks between) are asked, once a pass,
// for a summary for that estimate.
void SumLinks::link(int64_t f) {
    int64_t& c = position_[f];
    double& s = running_[f];
    const int64_t n = n_chunks();
    while (c < n) {
        // How it moved since it was last linked, in an earlier pass (a chunk
        // is met again while it refines). The next guess goes on by as much,
        // or by as much times the ratio of this move to the one before (a
        // fit's sums move smoothly, by less each iteration and by about the
        // same factor), whichever would have guessed this move the closer;
        // within three times that error, which the next guess's is taken to
        // be like (twice left more misses). After one move, the guess is
        // where it stands, within three times the move.
        const size_t i = at(c, f);
        if (linked_in_[i] != pass_) {
            const double move = incoming_known_[i] ? s - incoming_[i] : 0.0;
            const int next = incoming_known_[i] ? std::min(moves_[i] + 1, 3) : 0;
            // The errors of this move as guessed as before and by the ratio.
            const double error_as_before = std::fabs(next >= 2 ? move - move_[i] : move);
            const double error_by_ratio = next == 3 ? std::fabs(move - by_ratio_[i]) : INFINITY;
            const bool shrinks = next >= 2 && std::fabs(move) < std::fabs(move_[i]);
            by_ratio_[i] = shrinks ? move * (move / move_[i]) : move;
            predicted_[i] = next < 2 ? 0.0 : error_by_ratio < error_as_before ? by_ratio_[i] : move;
            margin_[i] = 3.0 * std::min(error_as_before, error_by_ratio);
            move_[i] = move;
            moves_[i] = static_cast<char>(next);
        }
        linked_in_[i] = pass_;
        incoming_[i] = s;
        incoming_known_[i] = 1;
        const Record& r = record(c, f);
        if (r.state == Record::exact) {
            s = r.value;
            ++c;
            continue;
        }
        if (r.state == Record::shipped) {
            s = parallel::plain_fold(s, {r.terms.data(), r.terms.size(), 1});
            ++c;
            continue;
        }
        if (r.state == Record::summarised)
            if (const std::optional<double> replayed = replay(s, r.summary)) {
                s = *replayed;
                ++c;
                continue;
            }
        ask(c, f, ZALTRUVMIX_REFINE_FOLD, s);
        // The chunks after it: a summary made for another binade, or cut
        // where a guess (not this estimate) expected a binade to be left, is
        // made again for the estimate.
        double estimate = s;
        for (int64_t later = c + 1; later < n; ++later) {
            estimate = estimate + record(later - 1, f).value;
            const Record& next = record(later, f);
            // Its summary as it would meet the estimate.
            const bool fits = next.state == Record::summarised && replay(estimate, next.summary);
            char& asked = summary_asked_[at(later, f)];
            if (!fits && !asked && parallel::binade_of(estimate).usable) {
                asked = 1;
                ask(later, f, ZALTRUVMIX_REFINE_SUMMARISE, estimate);
            }
        }
        return;
    }
}

}  // namespace zaltruvmix::chunked
