// The chain runs the fit's iteration (em_fit/iteration.hpp) with the
// observations elsewhere: each pass the iteration asks for is named to the
// chunks, and the sums linked from their answers (sum_links.hpp) are the
// pass's. Before it, the default start's passes, when the chain makes the
// start.
#include <cmath>
#include <new>

#include "chunked/chain.hpp"
#include "chunked/default_start.hpp"
#include "chunked/sum_links.hpp"
#include "em_fit/iteration.hpp"
#include "model/degeneracy.hpp"
#include "model/start_conventions.hpp"

namespace zaltruvmix::chunked {

// The arrays of the chain's iteration, set up before it is built on them.
struct ChainArrays {
    int32_t n_obs = 0, n_level, n_var, pos = 1, n_pattern, constrain, max_iter, converged = 0;
    double tol, loglik = 0.0;
    std::vector<int32_t> work_config, pattern_of, multiplicity, mean_sign;
    std::vector<double> pi, alpha, mu, sigma2;
    // The linked sums of the last pass of each kind, and the iteration's copy
    // of the parameters.
    double total = 0.0, loglik_sum = 0.0;
    std::vector<double> pattern_mass, diagonal_mass, numerator, mass, variance, start;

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
          sigma2(static_cast<size_t>(l.nvl), 0.0),
          pattern_mass(static_cast<size_t>(m.n_pattern) + 1, 0.0),
          diagonal_mass(static_cast<size_t>(m.n_level), 0.0),
          numerator(static_cast<size_t>(l.nvl), 0.0),
          mass(numerator.size(), 0.0),
          variance(numerator.size(), 0.0),
          start(pi.size() + static_cast<size_t>(m.n_pattern) + 2 * mu.size(), 0.0) {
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
    em::PassSums sums() {
        return {&total, pattern_mass.data(), diagonal_mass.data(), numerator.data(), mass.data(), variance.data(), &loglik_sum};
    }
};

class ChainSteps final : public Chain, private ChainArrays, private em::ObservationLines {
public:
    ChainSteps(const zaltruvmix_chunk_model& m, const Layout& l, std::vector<int64_t> rows, const double* p)
        : ChainArrays(m, l, p),
          layout_(l),
          end_(m.n_level, sigma2, m.stop_degenerate != 0),
          links_(l, std::move(rows), m.fit_key),
          n_rows_(links_.n_rows()),
          sink_{m.trace != 0 ? take_line : nullptr, end_iteration, this},
          // The M-first driver's z comes from a start the chain makes by its
          // first pass.
          iteration_(m.driver != ZALTRUVMIX_M_FIRST ? em::Order::e_first
                     : p                             ? em::Order::m_first
                                                     : em::Order::m_first_from_parameters,
                     arguments(), sums(), sink_, start.data(), this) {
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
    zaltruvmix_chain_state state() const override {
        zaltruvmix_chain_state s = state_;
        if (const std::optional<model::Degeneracy>& found = end_.degeneracy()) {
            s.degenerate_iteration = found->iteration;
            s.degenerate_variable = found->variable;
            s.degenerate_level = found->level;
        }
        return s;
    }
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
    enum class Stage { selecting, start_sums, start_deviations, fitting, finished };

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

    // The linked sums, where the iteration reads a pass's sums.
    void take_sums() {
        const Layout& l = layout_;
        const int32_t kind = links_.kind();
        if (kind >= ZALTRUVMIX_PASS_START_SELECT) return;  // the start's stages read them
        if (l.in_pass(kind, Layout::total())) {
            total = links_.sum(Layout::total());
            for (int64_t p = 0; p < n_pattern; ++p) pattern_mass[p] = links_.sum(l.pattern(p));
            for (int64_t v = 0; v < n_level; ++v) diagonal_mass[v] = links_.sum(l.diagonal(v));
            for (int64_t k = 0; k < l.nvl; ++k) {
                numerator[k] = links_.sum(l.numerator(k));
                mass[k] = links_.sum(l.denominator(k));
            }
        }
        if (l.in_pass(kind, Layout::loglik())) loglik_sum = links_.sum(Layout::loglik());
        if (l.in_pass(kind, l.variance(0)))
            for (int64_t k = 0; k < l.nvl; ++k) variance[k] = links_.sum(l.variance(k));
    }

    void name_pass(int32_t kind, Stage next) {
        stage_ = next;
        std::vector<double> parameters = this->parameters();
        if (kind >= ZALTRUVMIX_PASS_START_SELECT) start_parameters(kind, parameters);
        links_.begin_pass(kind, std::move(parameters));
    }

    static void take_line(const char* text, size_t length, void* context) {
        static_cast<ChainSteps*>(context)->text_.append(text, length);
    }

    void mark(int64_t section) {
        markers_.push_back(static_cast<int64_t>(text_.size()));
        markers_.push_back(section);
    }

    // The detailed trace's lines of the observations are the chunks': the
    // density lines of every observation in section 0, then the moments'
    // detail lines of each (variable, level), of the means from section 1
    // and of the variances after them.
    void densities() override { mark(0); }
    void moments(int64_t k, bool variances) override { mark(1 + (variances ? layout_.nvl : 0) + k); }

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
        name(iteration_.first());
    }

    // The iteration's pass to the chunks, or the end of the fit.
    void name(em::Pass pass) {
        switch (pass) {
            case em::Pass::densities: return name_pass(ZALTRUVMIX_PASS_DENSITIES, Stage::fitting);
            case em::Pass::z_and_sums: return name_pass(ZALTRUVMIX_PASS_RESPONSIBILITIES, Stage::fitting);
            case em::Pass::sums_of_z: return name_pass(ZALTRUVMIX_PASS_Z_SUMS, Stage::fitting);
            case em::Pass::variance_sums: return name_pass(ZALTRUVMIX_PASS_VARIANCES, Stage::fitting);
            case em::Pass::restore_z: return name_pass(ZALTRUVMIX_PASS_RESTORE, Stage::fitting);
            case em::Pass::none: return finish();
        }
    }

    // The default start from the selected means and the linked sums, as
    // host/starts.cpp makes it from the whole data.
    void take_start() {
        const double w = model::start_weight(layout_.n_config);
        std::fill(pi.begin(), pi.end(), w);
        std::fill(alpha.begin(), alpha.begin() + n_pattern, w);
        for (int64_t j = 0; j < n_var; ++j) {
            const double v = links_.sum(layout_.variance(j * n_level)) / static_cast<double>(n_rows_);
            for (int64_t l = 0; l < n_level; ++l) {
                mu[j * n_level + l] = start_->mean(j * n_level + l);
                sigma2[j * n_level + l] = model::start_variance(v, n_level);
            }
        }
    }

    // The next pass once the current one is linked.
    void advance() {
        switch (stage_) {
            case Stage::selecting:
                if (!start_->selected()) return name_pass(ZALTRUVMIX_PASS_START_SELECT, Stage::selecting);
                return name_pass(ZALTRUVMIX_PASS_START_SUMS, Stage::start_sums);
            case Stage::start_sums: return name_pass(ZALTRUVMIX_PASS_START_DEVIATIONS, Stage::start_deviations);
            case Stage::start_deviations:
                take_start();
                return begin();
            case Stage::fitting: return name(iteration_.next());
            case Stage::finished: return;
        }
    }

    // What the sequential fit's progress callback sees, and the host's stop
    // where the fit degenerates.
    static int end_iteration(const em::IterationRecord& record, void* context) {
        ChainSteps& chain = *static_cast<ChainSteps*>(context);
        return chain.end_.after_iteration(record.iteration, record.loglik, [&] {
            chain.state_.iterations = record.iteration + 1;
            chain.state_.total = record.total;
            chain.state_.weight_sum = record.weight_sum;
            chain.state_.loglik = record.loglik;
            return chain.stop_requested_ ? 1 : 0;
        });
    }

    void finish() {
        const int32_t iterations = iteration_.iterations();
        // The iteration sees no observations; the drivers also leave the work
        // configuration at the last one with observations and no iteration.
        config_written_ = n_rows_ >= 1 || iterations >= 1;
        if (config_written_) std::fill(work_config.begin(), work_config.end(), n_level - 1);
        state_.iterations = iterations;
        state_.loglik = loglik;
        state_.converged = converged;
        state_.status = end_.status(loglik, converged);
        name_pass(ZALTRUVMIX_PASS_FINISHED, Stage::finished);
    }

    Layout layout_;
    model::DegeneracyWatch end_;  // with the host's stop where the fit degenerates
    SumLinks links_;  // the pass and the linking of its sums
    int64_t n_rows_;
    em::Sink sink_;
    em::Iteration iteration_;

    // The default start, when the chain makes it.
    std::optional<StartSelection> start_;

    // The trace since it was last taken.
    std::string text_;
    std::vector<int64_t> markers_;

    Stage stage_ = Stage::fitting;
    bool stop_requested_ = false, config_written_ = false;
    zaltruvmix_chain_state state_{};
};

std::unique_ptr<Chain> make_chain(const zaltruvmix_chunk_model& model, const Layout& layout,
                                  std::vector<int64_t> rows, const double* parameters) {
    return std::make_unique<ChainSteps>(model, layout, std::move(rows), parameters);
}

}  // namespace zaltruvmix::chunked
