// The chain runs the sequential fit's iteration (fit_loop.hpp) with the
// observations elsewhere. Its Fit is laid out for no observations: the
// updates, the constraints, the convergence test and every trace line that
// is not per observation are the Fit's own code, run on the sums linked
// from the chunks' answers (sum_links.hpp). The loop is cut into stages at the points
// where the sequential fit runs a pass over the observations; each stage
// ends by naming the next pass.
#include <cmath>
#include <new>

#include "chunked/chain.hpp"
#include "chunked/default_start.hpp"
#include "chunked/sum_links.hpp"
#include "em_fit/e_step.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/m_step.hpp"
#include "host/fitting.hpp"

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
          e_first_(m.driver != ZALTRUVMIX_M_FIRST),
          traced_(m.trace != 0 && m.constrain < 1),
          stop_degenerate_(m.stop_degenerate != 0),
          links_(l, std::move(rows), m.fit_key),
          n_rows_(links_.n_rows()),
          sink_{m.trace != 0 ? take_line : nullptr, nullptr, this},
          fit_(e_first_ ? em::Order::e_first : em::Order::m_first, arguments(), sink_),
          z_from_start_(!e_first_ && !p) {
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
            start_.emplace(l, links_.rows(), n_rows_);
            name_pass(ZALTRUVMIX_PASS_START_SELECT, Stage::selecting);
        }
    }

    const Layout& layout() const override { return layout_; }
    int64_t n_chunks() const override { return links_.n_chunks(); }
    int64_t pass() const override { return links_.pass(); }
    int32_t kind() const override { return links_.kind(); }
    const std::vector<double>& pass_parameters() const override { return links_.parameters(); }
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

    void guesses(int64_t chunk, double* out) const override {
        links_.guesses(chunk, out, [&](int64_t f) { return first_guess(chunk, f); });
    }

    void answer(int64_t chunk, const int64_t* words, int64_t n_words) override {
        links_.answer(chunk, words, n_words, [&](const int64_t* counts, int64_t n_counts) {
            return n_counts == start_->answer_words() && start_->take(chunk, counts);
        });
    }

    int64_t resolve() override {
        if (const int64_t pending = links_.resolve()) return pending;
        if (links_.kind() == ZALTRUVMIX_PASS_START_SELECT) start_->next_round();
        take_sums();
        advance();
        return 0;
    }

    int64_t pending_count() const override { return links_.pending_count(); }

    void refinement(int64_t index, int64_t* chunk, int64_t* modes, double* values) const override {
        links_.refinement(index, chunk, modes, values);
    }

private:
    using Fit = em::Fit<lanes::Lanes<2>>;

    enum class Stage { selecting, start_sums, start_deviations, started, loop_top, weights, variances, m_first_densities, constrain, loglik, restored, finished };

    // The guess of a running sum where the chunk starts before it was
    // first linked: for E of fresh responsibilities the rows before it (a
    // row of z sums to about 1); for the default start's sums, from the
    // chunks' moments; otherwise none.
    double first_guess(int64_t chunk, int64_t f) const {
        const int32_t kind = links_.kind();
        if (kind == ZALTRUVMIX_PASS_START_SUMS && layout_.in_pass(kind, f))
            return start_->sum_guess(chunk, (f - layout_.numerator(0)) / n_level);
        if (kind == ZALTRUVMIX_PASS_START_DEVIATIONS && layout_.in_pass(kind, f)) {
            const int64_t j = (f - layout_.variance(0)) / n_level;
            return start_->deviation_guess(chunk, j, links_.parameters()[n_level + n_pattern + j * n_level]);
        }
        if (f == Layout::total() && kind == ZALTRUVMIX_PASS_RESPONSIBILITIES) return static_cast<double>(links_.first_row(chunk));
        return std::nan("");
    }

    // The linked sums into the Fit, where the sequential fit's passes leave them.
    void take_sums() {
        const Layout& l = layout_;
        const int32_t kind = links_.kind();
        if (kind >= ZALTRUVMIX_PASS_START_SELECT) return;  // the start's stages read them
        if (l.in_pass(kind, Layout::total())) {
            fit_.total_ = links_.sum(Layout::total());
            for (int64_t p = 0; p < n_pattern; ++p) fit_.pattern_acc_[p] = links_.sum(l.pattern(p));
            for (int64_t v = 0; v < n_level; ++v) fit_.diag_acc_[v] = links_.sum(l.diagonal(v));
            for (int64_t k = 0; k < l.nvl; ++k) {
                fit_.num_sum_[k] = links_.sum(l.numerator(k));
                fit_.den_sum_[k] = links_.sum(l.denominator(k));
            }
        }
        if (l.in_pass(kind, Layout::loglik())) latest_loglik_ = links_.sum(Layout::loglik());
        if (l.in_pass(kind, l.variance(0)))
            for (int64_t k = 0; k < l.nvl; ++k) fit_.sig_sum_[k] = links_.sum(l.variance(k));
    }

    void name_pass(int32_t kind, Stage next) {
        stage_ = next;
        const bool restore = kind == ZALTRUVMIX_PASS_RESTORE;
        std::vector<double> parameters(restore ? fit_.start_pi_ : pi.data(), (restore ? fit_.start_pi_ : pi.data()) + n_level);
        const double* a = restore ? fit_.start_alpha_ : alpha.data();
        const double* m = restore ? fit_.start_mu_ : mu.data();
        const double* v = restore ? fit_.start_sigma2_ : sigma2.data();
        parameters.insert(parameters.end(), a, a + n_pattern);
        parameters.insert(parameters.end(), m, m + layout_.nvl);
        parameters.insert(parameters.end(), v, v + layout_.nvl);
        if (kind >= ZALTRUVMIX_PASS_START_SELECT) start_parameters(kind, parameters);
        links_.begin_pass(kind, std::move(parameters));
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
    void start_parameters(int32_t kind, std::vector<double>& parameters) const {
        std::fill(parameters.begin(), parameters.end(), 0.0);
        if (kind == ZALTRUVMIX_PASS_START_SELECT) start_->put_parameters(parameters.data());
        if (kind == ZALTRUVMIX_PASS_START_DEVIATIONS)
            for (int64_t j = 0; j < n_var; ++j) parameters[n_level + n_pattern + j * n_level] = column_mean(j);
    }

    double column_mean(int64_t j) const { return links_.sum(layout_.numerator(j * n_level)) / static_cast<double>(n_rows_); }

    // The fit from its starting parameters: the starting log-likelihood; for
    // the E-first driver the same densities give the first iteration's
    // responsibilities and sums, and so they do for the M-first driver's
    // start when it is made from the parameters.
    void begin() {
        links_.forget_incoming();  // the start's sums guess nothing
        name_pass((e_first_ && max_iter >= 1) || z_from_start_ ? ZALTRUVMIX_PASS_RESPONSIBILITIES
                                                               : ZALTRUVMIX_PASS_DENSITIES,
                  Stage::started);
    }

    // The default start from the selected means and the linked sums, as
    // host/starts.cpp makes it from the whole data.
    void take_start() {
        const double w = host::start_weight(layout_.n_config);
        std::fill(pi.begin(), pi.end(), w);
        std::fill(alpha.begin(), alpha.begin() + n_pattern, w);
        for (int64_t j = 0; j < n_var; ++j) {
            const double v = links_.sum(layout_.variance(j * n_level)) / static_cast<double>(n_rows_);
            for (int64_t l = 0; l < n_level; ++l) {
                mu[j * n_level + l] = start_->mean(j * n_level + l);
                sigma2[j * n_level + l] = host::start_variance(v, n_level);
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
        if (const auto found = host::degeneracy_of(n_level, layout_.nvl, sigma2.data(), loglik, iteration)) {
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
    bool e_first_, traced_, stop_degenerate_;
    SumLinks links_;  // the pass and the linking of its sums
    int64_t n_rows_;
    em::Sink sink_;
    Fit fit_;
    std::unique_ptr<char[]> block_;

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
