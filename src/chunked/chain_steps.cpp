// The chain runs the sequential fit's iteration (fit_loop.hpp) with the
// observations elsewhere. Its Fit is laid out for no observations: the
// updates, the constraints, the convergence test and every trace line that
// is not per observation are the Fit's own code, run on the sums the chain
// links from the chunks' answers. The loop is cut into stages at the points
// where the sequential fit runs a pass over the observations; each stage
// ends by naming the next pass.
#include <cmath>
#include <new>

#include "chunked/answer_seal.hpp"
#include "chunked/chain.hpp"
#include "chunked/default_start.hpp"
#include "chunked/segmented_summary.hpp"
#include "em_fit/e_step.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/m_step.hpp"
#include "model/degeneracy.hpp"
#include "model/start_conventions.hpp"

namespace zaltruvmix::em {
extern template class Fit<lanes::Lanes<2>>;
}  // namespace zaltruvmix::em

namespace zaltruvmix::chunked {

// The arrays of the chain's Fit, set up before the Fit is built on them.
struct ChainArrays {
    int32_t n_obs = 0, n_level, n_var, pos = 1, n_pattern, constrain, max_iter, converged = 0;
    double tol, loglik = 0.0;
    std::vector<int32_t> work_config, pattern_of, multiplicity, mean_sign;
    std::vector<double> pi, alpha, mu, sigma2;

    ChainArrays(const zaltruvmix_chunk_model& m, const Layout& l, const double* p)
        : n_level(m.n_level),
          n_var(m.n_var),
          n_pattern(m.n_pattern),
          constrain(m.constrain),
          max_iter(m.max_iter),
          tol(m.tol),
          work_config(static_cast<size_t>(m.n_var), 0),
          pattern_of(m.pattern_of, m.pattern_of + l.n_config),
          multiplicity(static_cast<size_t>(std::max(m.n_pattern, 1)), 0),
          mean_sign(static_cast<size_t>(l.nvl), 2),
          pi(static_cast<size_t>(m.n_level), 0.0),
          alpha(static_cast<size_t>(std::max(m.n_pattern, 1)), 0.0),
          mu(static_cast<size_t>(l.nvl), 0.0),
          sigma2(static_cast<size_t>(l.nvl), 0.0) {
        std::copy_n(m.multiplicity ? m.multiplicity : multiplicity.data(), m.n_pattern, multiplicity.begin());
        if (p) set_parameters(p);
        if (m.constrain >= 1) std::copy_n(m.mean_sign, l.nvl, mean_sign.begin());
    }

    void set_parameters(const double* p) {
        std::copy_n(p, n_level, pi.begin());
        std::copy_n(p + n_level, n_pattern, alpha.begin());
        std::copy_n(p + n_level + n_pattern, mu.size(), mu.begin());
        std::copy_n(p + n_level + n_pattern + mu.size(), sigma2.size(), sigma2.begin());
    }

    em::Arguments arguments() {
        return {&n_obs,    &n_level,     &n_var,    &pos,        &n_pattern,  work_config.data(), pattern_of.data(),
                multiplicity.data(), nullptr, pi.data(), alpha.data(), nullptr, mu.data(), sigma2.data(),
                &loglik,   &tol,         &constrain, mean_sign.data(), &max_iter, &converged};
    }
};

class ChainSteps final : public Chain, private ChainArrays {
public:
    ChainSteps(const zaltruvmix_chunk_model& m, const Layout& l, std::vector<int64_t> rows, const double* p)
        : ChainArrays(m, l, p),
          layout_(l),
          fit_key_(m.fit_key),
          e_first_(m.driver != ZALTRUVMIX_M_FIRST),
          traced_(m.trace != 0 && m.constrain < 1),
          stop_degenerate_(m.stop_degenerate != 0),
          rows_(std::move(rows)),
          first_rows_(rows_.size()),
          sink_{m.trace != 0 ? take_line : nullptr, nullptr, this},
          fit_(e_first_ ? em::Order::e_first : em::Order::m_first, arguments(), sink_),
          records_(rows_.size() * static_cast<size_t>(l.n_fold)),
          answered_(rows_.size(), 0),
          position_(static_cast<size_t>(l.n_fold)),
          running_(static_cast<size_t>(l.n_fold)),
          incoming_(records_.size(), 0.0),
          incoming_known_(records_.size(), 0),
          moved_(records_.size(), 0.0),
          linked_in_(records_.size(), -1),
          summary_asked_(records_.size(), 0),
          pending_of_(rows_.size(), -1),
          z_from_start_(!e_first_ && !p) {
        int64_t first = 0;
        for (size_t c = 0; c < rows_.size(); ++c) {
            first_rows_[c] = first;
            first += rows_[c];
        }
        n_rows_ = first;
        const int64_t bytes = fit_.lay_out(nullptr);
        if (bytes == checked::kOverflow || !fit_.in_domain()) throw std::bad_alloc();
        block_.reset(new char[static_cast<size_t>(bytes)]);
        fit_.lay_out(block_.get());
        state_.loglik = 0.0;
        state_.status = ZALTRUVMIX_OK;
        state_.converged = -1;
        state_.degenerate_iteration = -1;
        state_.degenerate_level = -1;
        if (p) {
            begin();
        } else {
            start_.emplace(l, rows_, n_rows_);
            name_pass(ZALTRUVMIX_PASS_START_SELECT, Stage::selecting);
        }
    }

    const Layout& layout() const override { return layout_; }
    int64_t n_chunks() const override { return static_cast<int64_t>(rows_.size()); }
    int64_t pass() const override { return pass_; }
    int32_t kind() const override { return kind_; }
    const std::vector<double>& pass_parameters() const override { return pass_parameters_; }
    const std::string& text() const override { return text_; }
    const std::vector<int64_t>& markers() const override { return markers_; }
    void forget_text() override {
        text_.clear();
        markers_.clear();
    }
    void stop() override { stop_requested_ = true; }
    zaltruvmix_chain_state state() const override { return state_; }
    const std::vector<int32_t>* config() const override { return config_written_ ? &work_config : nullptr; }

    std::vector<double> parameters() const override {
        std::vector<double> p(pi.begin(), pi.end());
        p.insert(p.end(), alpha.begin(), alpha.begin() + n_pattern);
        p.insert(p.end(), mu.begin(), mu.end());
        p.insert(p.end(), sigma2.begin(), sigma2.end());
        return p;
    }

    // The running sum where the chunk starts, as last linked; before that,
    // for E of fresh responsibilities the rows before it (a row of z sums to
    // about 1); otherwise none. Its margin: twice as far as it moved the last
    // time (sums move less and less as a fit converges).
    void guesses(int64_t chunk, double* out) const override {
        for (int64_t f = 0; f < layout_.n_fold; ++f) {
            const size_t i = at(chunk, f);
            out[layout_.n_fold + f] = 2.0 * moved_[i];
            if (incoming_known_[i]) {
                out[f] = incoming_[i];
            } else if (kind_ == ZALTRUVMIX_PASS_START_SUMS && layout_.in_pass(kind_, f)) {
                out[f] = start_->sum_guess(chunk, (f - layout_.numerator(0)) / n_level);
            } else if (kind_ == ZALTRUVMIX_PASS_START_DEVIATIONS && layout_.in_pass(kind_, f)) {
                const int64_t j = (f - layout_.variance(0)) / n_level;
                out[f] = start_->deviation_guess(chunk, j, pass_parameters_[n_level + n_pattern + j * n_level]);
            } else if (f == Layout::total() && kind_ == ZALTRUVMIX_PASS_RESPONSIBILITIES) {
                out[f] = static_cast<double>(first_rows_[chunk]);
            } else {
                out[f] = std::nan("");
            }
        }
    }

    void answer(int64_t chunk, const int64_t* words, int64_t n_words) override {
        if (n_words < Layout::kHeader || n_words > layout_.n_answer)
            reject("answer", "holds " + std::to_string(n_words) + " words, not the " + std::to_string(Layout::kHeader) +
                                 " to " + std::to_string(layout_.n_answer) + " of an answer");
        const Digest run = run_request(layout_, fit_key_, pass_, kind_, pass_parameters_.data());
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
        if (h.pass != pass_) reject("answer", "is for pass " + std::to_string(h.pass) + ", not the current pass " + std::to_string(pass_));
        if (h.first_row != first_rows_[chunk] || h.rows != rows_[chunk])
            reject("answer", "is from rows " + std::to_string(h.first_row) + " .. " + std::to_string(h.first_row + h.rows - 1) +
                                 ", not those of chunk " + std::to_string(chunk));
        if (kind_ == ZALTRUVMIX_PASS_START_SELECT) return take_counts(chunk, words, n_words, h);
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
            answered_[chunk] = 1;
        }
    }

    int64_t resolve() override {
        for (size_t c = 0; c < rows_.size(); ++c)
            if (!answered_[c]) reject("chunk", "chunk " + std::to_string(c) + " has not answered pass " + std::to_string(pass_));
        for (const Refinement& r : pending_)
            if (!r.answered) reject("chunk", "chunk " + std::to_string(r.chunk) + " has not answered its refinement");
        linked_ = true;
        for (const Refinement& r : pending_) pending_of_[r.chunk] = -1;
        pending_.clear();
        if (kind_ == ZALTRUVMIX_PASS_START_SELECT) {
            start_->next_round();
            advance();
            return 0;
        }
        for (int64_t f = 0; f < layout_.n_fold; ++f)
            if (layout_.in_pass(kind_, f)) link(f);
        if (!pending_.empty()) return static_cast<int64_t>(pending_.size());
        take_sums();
        advance();
        return 0;
    }

    int64_t pending_count() const override { return static_cast<int64_t>(pending_.size()); }

    void refinement(int64_t index, int64_t* chunk, int64_t* modes, double* values) const override {
        const Refinement& r = pending_[static_cast<size_t>(index)];
        *chunk = r.chunk;
        std::copy(r.modes.begin(), r.modes.end(), modes);
        std::copy(r.values.begin(), r.values.end(), values);
    }

private:
    using Fit = em::Fit<lanes::Lanes<2>>;

    enum class Stage { selecting, start_sums, start_deviations, started, loop_top, weights, variances, m_first_densities, constrain, loglik, restored, finished };

    struct Refinement {
        int64_t chunk;
        std::vector<int64_t> modes;
        std::vector<double> values;
        bool answered = false;
    };

    [[noreturn]] static void reject(const std::string& argument, const std::string& message) {
        throw Rejected{argument, message};
    }

    // A record as read, refused when it could not have come from a chunk:
    // the replay's integer arithmetic stays far from overflow within these
    // bounds.
    static void checked(const Record& r) {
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

    // A selection round's answer: the counts of the chunk's rows, once.
    void take_counts(int64_t chunk, const int64_t* words, int64_t n_words, const Header& h) {
        if (h.refinement != 0) reject("answer", "is a refinement nobody asked chunk " + std::to_string(chunk) + " for");
        if (answered_[chunk]) reject("answer", "is chunk " + std::to_string(chunk) + "'s second to a selection round");
        if (n_words != Layout::kHeader + start_->answer_words() || !start_->take(chunk, words + Layout::kHeader))
            reject("answer", "does not hold the counts of chunk " + std::to_string(chunk) + "'s rows");
        answered_[chunk] = 1;
    }

    size_t at(int64_t chunk, int64_t f) const {
        return static_cast<size_t>(chunk) * static_cast<size_t>(layout_.n_fold) + static_cast<size_t>(f);
    }
    Record& record(int64_t chunk, int64_t f) { return records_[at(chunk, f)]; }

    void ask(int64_t chunk, int64_t f, int64_t mode, double value) {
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
    // chunk's answer does not hold for the exact incoming value, that chunk
    // is asked to fold plainly; the chunks after it whose summaries were made
    // for another binade than their incoming value's estimate (the exact
    // value so far plus the plain sums of the chunks between) are asked,
    // once a pass, for a summary for that estimate.
    void link(int64_t f) {
        int64_t& c = position_[f];
        double& s = running_[f];
        const int64_t n = n_chunks();
        while (c < n) {
            // How far it moved since it was last linked, in an earlier pass
            // (a chunk is met again while it refines): the margin of the
            // next guess.
            const size_t i = at(c, f);
            if (linked_in_[i] != pass_) moved_[i] = incoming_known_[i] ? std::fabs(s - incoming_[i]) : 0.0;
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
            // where a guess (not this estimate) expected a binade to be left,
            // is made again for the estimate.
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

    // The linked sums into the Fit, where the sequential fit's passes leave them.
    void take_sums() {
        const Layout& l = layout_;
        if (kind_ >= ZALTRUVMIX_PASS_START_SELECT) return;  // the start's stages read them
        if (l.in_pass(kind_, Layout::total())) {
            fit_.total_ = running_[Layout::total()];
            for (int64_t p = 0; p < n_pattern; ++p) fit_.pattern_acc_[p] = running_[l.pattern(p)];
            for (int64_t v = 0; v < n_level; ++v) fit_.diag_acc_[v] = running_[l.diagonal(v)];
            for (int64_t k = 0; k < l.nvl; ++k) {
                fit_.num_sum_[k] = running_[l.numerator(k)];
                fit_.den_sum_[k] = running_[l.denominator(k)];
            }
        }
        if (l.in_pass(kind_, Layout::loglik())) latest_loglik_ = running_[Layout::loglik()];
        if (l.in_pass(kind_, l.variance(0)))
            for (int64_t k = 0; k < l.nvl; ++k) fit_.sig_sum_[k] = running_[l.variance(k)];
    }

    void name_pass(int32_t kind, Stage next) {
        ++pass_;
        kind_ = kind;
        stage_ = next;
        const bool restore = kind == ZALTRUVMIX_PASS_RESTORE;
        pass_parameters_.assign(restore ? fit_.start_pi_ : pi.data(), (restore ? fit_.start_pi_ : pi.data()) + n_level);
        const double* a = restore ? fit_.start_alpha_ : alpha.data();
        const double* m = restore ? fit_.start_mu_ : mu.data();
        const double* v = restore ? fit_.start_sigma2_ : sigma2.data();
        pass_parameters_.insert(pass_parameters_.end(), a, a + n_pattern);
        pass_parameters_.insert(pass_parameters_.end(), m, m + layout_.nvl);
        pass_parameters_.insert(pass_parameters_.end(), v, v + layout_.nvl);
        if (kind >= ZALTRUVMIX_PASS_START_SELECT) start_parameters(kind);
        std::fill(answered_.begin(), answered_.end(), 0);
        std::fill(summary_asked_.begin(), summary_asked_.end(), 0);
        std::fill(position_.begin(), position_.end(), 0);
        std::fill(running_.begin(), running_.end(), 0.0);
        linked_ = false;
    }

    static void take_line(const char* text, size_t length, void* context) {
        ChainSteps& chain = *static_cast<ChainSteps*>(context);
        if (chain.moment_sections_ >= 0) chain.mark(chain.moment_sections_ + chain.moment_line_++);
        chain.text_.append(text, length);
    }

    void mark(int64_t section) {
        markers_.push_back(static_cast<int64_t>(text_.size()));
        markers_.push_back(section);
    }

    // The Fit's division of moment sums, each summary line preceded by the
    // chunks' detail lines of its (variable, level): sections from `first`.
    template <class Divide>
    void with_detail_sections(int64_t first, Divide&& divide) {
        if (traced_) {
            moment_sections_ = first;
            moment_line_ = 0;
        }
        divide();
        moment_sections_ = -1;
    }

    void log_likelihood() {
        loglik = latest_loglik_;
        if (traced_) mark(0);  // the density lines of every observation
    }

    // The default start's passes: the round in pi[0] and the prefixes in mu
    // of a selection round; the column means in mu[j][0] of the deviations'.
    void start_parameters(int32_t kind) {
        std::fill(pass_parameters_.begin(), pass_parameters_.end(), 0.0);
        if (kind == ZALTRUVMIX_PASS_START_SELECT) start_->put_parameters(pass_parameters_.data());
        if (kind == ZALTRUVMIX_PASS_START_DEVIATIONS)
            for (int64_t j = 0; j < n_var; ++j) pass_parameters_[n_level + n_pattern + j * n_level] = column_mean(j);
    }

    double column_mean(int64_t j) const { return running_[layout_.numerator(j * n_level)] / static_cast<double>(n_rows_); }

    // The fit from its starting parameters: the starting log-likelihood; for
    // the E-first driver the same densities give the first iteration's
    // responsibilities and sums, and so they do for the M-first driver's
    // start when it is made from the parameters.
    void begin() {
        std::fill(incoming_known_.begin(), incoming_known_.end(), 0);  // the start's sums guess nothing
        name_pass((e_first_ && max_iter >= 1) || z_from_start_ ? ZALTRUVMIX_PASS_RESPONSIBILITIES
                                                               : ZALTRUVMIX_PASS_DENSITIES,
                  Stage::started);
    }

    // The default start from the selected means and the linked sums, as
    // host/starts.cpp makes it from the whole data.
    void take_start() {
        const double w = model::start_weight(layout_.n_config);
        std::fill(pi.begin(), pi.end(), w);
        std::fill(alpha.begin(), alpha.begin() + n_pattern, w);
        for (int64_t j = 0; j < n_var; ++j) {
            const double v = running_[layout_.variance(j * n_level)] / static_cast<double>(n_rows_);
            for (int64_t l = 0; l < n_level; ++l) {
                mu[j * n_level + l] = start_->mean(j * n_level + l);
                sigma2[j * n_level + l] = model::start_variance(v, n_level);
            }
        }
    }

    // Runs the iteration from the current stage to the next pass.
    void advance() {
        for (;;) switch (stage_) {
                case Stage::selecting:
                    if (!start_->selected()) return name_pass(ZALTRUVMIX_PASS_START_SELECT, Stage::selecting);
                    return name_pass(ZALTRUVMIX_PASS_START_SUMS, Stage::start_sums);
                case Stage::start_sums:
                    return name_pass(ZALTRUVMIX_PASS_START_DEVIATIONS, Stage::start_deviations);
                case Stage::start_deviations:
                    take_start();
                    return begin();
                case Stage::started:
                    log_likelihood();
                    if (fit_.constrained_) fit_.line().f(loglik).end();
                    stage_ = Stage::loop_top;
                    break;
                case Stage::loop_top:
                    if (!(go_on_ && iter_ < max_iter)) return finish();
                    fit_.line().i(iter_).end();
                    if (e_first_) {
                        fit_.save_parameters();
                    } else if (iter_ == 0 && !z_from_start_) {
                        return name_pass(ZALTRUVMIX_PASS_Z_SUMS, Stage::weights);
                    }
                    stage_ = Stage::weights;
                    break;
                case Stage::weights:
                    fit_.update_weights();
                    with_detail_sections(1, [&] { fit_.update_means(); });
                    return name_pass(ZALTRUVMIX_PASS_VARIANCES, Stage::variances);
                case Stage::variances:
                    with_detail_sections(1 + layout_.nvl,
                                         [&] { fit_.divide_moments(sigma2.data(), fit_.sig_sum_, fit_.obs_sig_); });
                    stale_ = true;
                    // New responsibilities, and with them the sums of the next iteration.
                    if (!e_first_) return name_pass(ZALTRUVMIX_PASS_RESPONSIBILITIES, Stage::m_first_densities);
                    stage_ = Stage::constrain;
                    break;
                case Stage::m_first_densities:
                    stale_ = false;
                    stage_ = Stage::constrain;
                    break;
                case Stage::constrain:
                    if (fit_.constrained_ && fit_.apply_constraints()) stale_ = true;
                    previous_ = loglik;
                    next_z_ = e_first_ && iter_ + 1 < max_iter;
                    if (next_z_) return name_pass(ZALTRUVMIX_PASS_RESPONSIBILITIES, Stage::loglik);
                    if (stale_) return name_pass(ZALTRUVMIX_PASS_DENSITIES, Stage::loglik);
                    stage_ = Stage::loglik;
                    break;
                case Stage::loglik:
                    log_likelihood();
                    if (tol > std::fabs(loglik - previous_)) go_on_ = false;
                    iter_ = iter_ + 1;
                    end_iteration();
                    if (next_z_ && (stopped_ || !go_on_)) return name_pass(ZALTRUVMIX_PASS_RESTORE, Stage::restored);
                    stage_ = Stage::restored;
                    break;
                case Stage::restored:
                    if (stopped_) return finish();
                    stage_ = Stage::loop_top;
                    break;
                case Stage::finished: return;
            }
    }

    // What the sequential fit's progress callback sees, and the host's stop
    // where the fit degenerates.
    void end_iteration() {
        state_.iterations = iter_;
        state_.total = fit_.weights_total_;
        state_.weight_sum = fit_.weight_sum_;
        state_.loglik = loglik;
        if (stop_degenerate_ && !degenerate_) watch_degeneracy(iter_ - 1);
        if (degenerate_ || stop_requested_) stopped_ = true;
    }

    void watch_degeneracy(int32_t iteration) {
        if (const auto found = model::degeneracy_of(n_level, layout_.nvl, sigma2.data(), loglik, iteration)) {
            degenerate_ = true;
            state_.degenerate_iteration = found->iteration;
            state_.degenerate_variable = found->variable;
            state_.degenerate_level = found->level;
        }
    }

    void finish() {
        fit_.finish(iter_, stopped_);
        // The Fit sees no observations; the drivers also leave the work
        // configuration at the last one with observations and no iteration.
        config_written_ = n_rows_ >= 1 || iter_ >= 1;
        if (config_written_) std::fill(work_config.begin(), work_config.end(), n_level - 1);
        // A fit that never iterated, or degenerated on its last iteration
        // without a record, is judged on what it returns.
        if (stop_degenerate_ && !degenerate_) watch_degeneracy(iter_ - 1);
        state_.iterations = iter_;
        state_.loglik = loglik;
        state_.converged = converged;
        state_.status = degenerate_           ? ZALTRUVMIX_DEGENERATE
                        : stopped_            ? ZALTRUVMIX_STOPPED
                        : converged == 1      ? ZALTRUVMIX_CONVERGED
                                              : ZALTRUVMIX_ITERATION_CAP;
        name_pass(ZALTRUVMIX_PASS_FINISHED, Stage::finished);
    }

    Layout layout_;
    int64_t fit_key_;
    bool e_first_, traced_, stop_degenerate_;
    std::vector<int64_t> rows_, first_rows_;
    int64_t n_rows_ = 0;
    em::Sink sink_;
    Fit fit_;
    std::unique_ptr<char[]> block_;

    // The pass and the linking of its sums.
    int64_t pass_ = -1;
    int32_t kind_ = ZALTRUVMIX_PASS_FINISHED;
    std::vector<double> pass_parameters_;
    std::vector<Record> records_;  // by chunk, then sum
    std::vector<char> answered_;
    bool linked_ = false;  // the pass's answers have been linked once
    std::vector<int64_t> position_;  // by sum: the first chunk not yet linked
    std::vector<double> running_;    // by sum: its exact value where that chunk starts
    std::vector<double> incoming_;   // by chunk and sum: the exact running sum where it starts, as last linked
    std::vector<char> incoming_known_, summary_asked_;
    std::vector<double> moved_;      // by chunk and sum: how far the running sum where it starts last moved
    std::vector<int64_t> linked_in_;  // by chunk and sum: the pass it was last linked in
    std::vector<Refinement> pending_;
    std::vector<int64_t> pending_of_;  // by chunk: its refinement, or -1

    // The default start, when the chain makes it; the M-first driver's z
    // then comes from it by the chain's first pass.
    std::optional<StartSelection> start_;
    bool z_from_start_;

    // The trace since it was last taken.
    std::string text_;
    std::vector<int64_t> markers_;
    int64_t moment_sections_ = -1, moment_line_ = 0;

    // The iteration, as the sequential loop's locals.
    Stage stage_ = Stage::started;
    bool go_on_ = true, stopped_ = false, stale_ = true, next_z_ = false, stop_requested_ = false;
    bool degenerate_ = false, config_written_ = false;
    int32_t iter_ = 0;
    double previous_ = 0.0, latest_loglik_ = 0.0;
    zaltruvmix_chain_state state_{};
};

std::unique_ptr<Chain> make_chain(const zaltruvmix_chunk_model& model, const Layout& layout,
                                  std::vector<int64_t> rows, const double* parameters) {
    return std::make_unique<ChainSteps>(model, layout, std::move(rows), parameters);
}

}  // namespace zaltruvmix::chunked
