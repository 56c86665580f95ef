// A chunk's passes run the sequential fit's own E-step code on the chunk's
// rows (chunk_engine.hpp). The sums it adds up are the chunk's partial sums
// (exact from 0.0 in the chunk of row 0, estimates elsewhere); the chain
// needs, besides, summaries of the terms for the running sum they will meet,
// and plain folds from a given one.
#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <span>
#include <utility>

#include "chunked/answer_seal.hpp"
#include "chunked/chunk.hpp"
#include "chunked/chunk_engine.hpp"
#include "chunked/default_start.hpp"
#include "chunked/link_answer.hpp"
#include "chunked/segmented_summary.hpp"
#include "em_fit/engine_paths.hpp"
#include "em_fit/trace.hpp"

namespace zaltruvmix::chunked {

ChunkEngine::~ChunkEngine() = default;

char* ChunkEngine::storage(int64_t bytes) {
    block_.reset(new char[static_cast<size_t>(bytes)]);
    return block_.get();
}

std::unique_ptr<ChunkEngine> chunk_engine(const em::Arguments& args, int32_t width, bool detailed) {
    return std::unique_ptr<ChunkEngine>(
        em::paths::on_path(width, [&](auto r) { return paths::chunk_engine_on<r()>(args, detailed); }));
}

// The arrays a Fit reads and writes through its Arguments, owned here; set up
// before the Fit is built on them.
struct ChunkArrays {
    int32_t n_obs, n_level, n_var, pos = 1, n_pattern;
    int32_t constrain = 0;  // the client's: a chunk's Fit runs passes, which the constraints do not touch
    int32_t max_iter = 0, converged = 0;
    double tol = 0.0, loglik = 0.0;
    std::vector<int32_t> config, pattern_of;
    std::vector<double> pi, alpha, mu, sigma2;
    // x and z: the chunk's own copies, or the caller's arrays used in place.
    std::vector<double> own_x, own_z;
    std::span<const double> x;
    std::span<double> z;

    ChunkArrays(const zaltruvmix_chunk_model& m, const Layout& l, const Rows& rows)
        : n_obs(rows.n_rows),
          n_level(m.n_level),
          n_var(m.n_var),
          n_pattern(m.n_pattern),
          config(static_cast<size_t>(m.n_var), 0),
          pattern_of(m.pattern_of, m.pattern_of + l.n_config),
          pi(static_cast<size_t>(m.n_level)),
          alpha(static_cast<size_t>(std::max(m.n_pattern, 1))),
          mu(static_cast<size_t>(l.nvl)),
          sigma2(static_cast<size_t>(l.nvl)) {
        const auto n_x = static_cast<size_t>(rows.n_rows) * static_cast<size_t>(m.n_var);
        const auto n_z = static_cast<size_t>(checked_cells(rows.n_rows, l.n_config));
        if (rows.in_place) {
            x = {rows.x, n_x};
            z = {rows.z_in_place, n_z};
            return;
        }
        own_x.assign(rows.x, rows.x + n_x);
        own_z.assign(n_z, 0.0);
        if (rows.z) std::copy(rows.z, rows.z + n_z, own_z.begin());
        x = own_x;
        z = own_z;
    }

    static int64_t checked_cells(int64_t rows, int64_t n_config) {
        const int64_t cells = checked::product(rows, n_config);
        if (cells == checked::kOverflow) throw std::bad_alloc();
        return cells;
    }

    em::Arguments arguments() {
        return {&n_obs,     &n_level,    &n_var,     &pos,      &n_pattern,    config.data(), pattern_of.data(),
                nullptr,    z.data(),    pi.data(),  alpha.data(), x.data(),    mu.data(),     sigma2.data(),
                &loglik,    &tol,        &constrain, nullptr,   &max_iter,     &converged};
    }
};

class ChunkOnRows final : public Chunk, private ChunkArrays {
public:
    ChunkOnRows(const zaltruvmix_chunk_model& m, const Layout& l, const Rows& rows)
        : ChunkArrays(m, l, rows),
          layout_(l),
          first_row_(rows.first_row),
          fit_key_(m.fit_key),
          traced_(m.trace != 0 && m.constrain < 1),
          engine_(chunk_engine(arguments(), em::vector_width(0), traced_)),
          made_(engine_->arrays),
          local_(static_cast<size_t>(l.n_fold)),
          local_known_(local_.size(), 0),
          from_(local_.size(), 0.0),
          terms_read_(local_.size(), kKeptPasses),
          lengths_(static_cast<size_t>(l.n_section), -1) {
        // The codes of each pattern in code order, pattern after pattern.
        pattern_start_.assign(static_cast<size_t>(n_pattern) + 2, 0);
        for (int64_t c = 0; c < l.n_config; ++c) ++pattern_start_[made_.pattern_slot[c] + 1];
        for (int64_t p = 0; p <= n_pattern; ++p) pattern_start_[p + 1] += pattern_start_[p];
        std::vector<int64_t> by_pattern(static_cast<size_t>(l.n_config));
        std::vector<int64_t> next(pattern_start_.begin(), pattern_start_.end() - 1);
        for (int64_t c = 0; c < l.n_config; ++c) by_pattern[next[made_.pattern_slot[c]]++] = c;
        // Where a pattern's terms of a block of rows lie in it, row by row.
        pattern_offsets_.resize(static_cast<size_t>(pattern_start_[n_pattern] * kRowsPerRun));
        for (int64_t p = 0; p < n_pattern; ++p) {
            const int64_t m = pattern_start_[p + 1] - pattern_start_[p];
            int64_t* offsets = pattern_offsets_.data() + pattern_start_[p] * kRowsPerRun;
            for (int64_t r = 0; r < kRowsPerRun; ++r)
                for (int64_t i = 0; i < m; ++i) offsets[r * m + i] = r * l.n_config + by_pattern[pattern_start_[p] + i];
        }
    }

    const Layout& layout() const override { return layout_; }
    int64_t last_pass() const override { return pass_; }
    int32_t last_kind() const override { return kind_; }
    const std::string& text() const override { return text_; }
    const std::vector<int64_t>& section_lengths() const override { return lengths_; }
    void copy_z(double* out) const override { std::copy(z.begin(), z.end(), out); }

    void run(int64_t pass, int32_t kind, const double* parameters, const double* guesses, int64_t* answer) override {
        const bool linked = std::exchange(linked_, false);
        pass_ = pass;
        kind_ = kind;
        request_ = run_request(layout_, fit_key_, pass, kind, parameters);
        AnswerWriter out(answer, {pass, first_row_, n_obs, 0});
        kept_.clear();
        if (kind == ZALTRUVMIX_PASS_START_SELECT) {
            select(parameters, out);
        } else {
            if (kind < ZALTRUVMIX_PASS_START_SELECT) set_parameters(parameters);
            std::vector<Record> records(static_cast<size_t>(layout_.n_fold));
            std::vector<char> wanted(records.size(), 0);
            for (int64_t f = 0; f < layout_.n_fold; ++f) wanted[f] = layout_.in_pass(kind, f);
            const double* margins = guesses + layout_.n_fold;
            if (first_row_ == 0 || kind >= ZALTRUVMIX_PASS_START_SELECT || kind == ZALTRUVMIX_PASS_RESTORE) {
                evaluate(kind, parameters, nullptr);
                keep_local_sums(kind);
            }
            if (first_row_ == 0) {
                // Every sum starts at 0.0, where this chunk's plain sums are
                // the running sums after it.
                for (int64_t f = 0; f < layout_.n_fold; ++f)
                    if (wanted[f]) records[f] = exact(local_[f]);
            } else if (kind >= ZALTRUVMIX_PASS_START_SELECT || kind == ZALTRUVMIX_PASS_RESTORE) {
                summarise(wanted, guesses, margins, records, [&](Summaries& s) { add_every_row(s); });
            } else {
                // The engine's pass totals the steps of the terms as it
                // makes them, and each segment goes into the summaries while
                // its terms are fresh.
                auto totalled_pass = [&](Summaries* s) {
                    guess_walks(kind, guesses, margins);
                    choose_kept_terms(kind);
                    const ChunkEngine::SegmentEnd segment_end = [&](int64_t first, int64_t end, const parallel::FoldSummary* totals,
                                                                    const ChunkEngine::SegmentMoments* moments) {
                        if (s) add_rows(*s, first, end, totals, moments);
                        keep_totals(first, end, totals);
                    };
                    evaluate(kind, parameters, &segment_end);
                    keep_local_sums(kind);
                };
                // A chunk whose last pass was linked expects this one to be
                // linked too, and makes no summaries: its link continues
                // each sum by the pass's totals run by run and folds plainly
                // only the runs where they do not hold, which costs less
                // than walking those runs' terms into a summary (a sum near
                // zero has a tie in most runs). A chain handed such an
                // answer refines it.
                if (linked) {
                    totalled_pass(nullptr);
                    for (int64_t f = 0; f < layout_.n_fold; ++f)
                        if (wanted[f]) records[f] = summarised(std::nullopt, local_[f]);
                } else {
                    summarise(wanted, guesses, margins, records, [&](Summaries& s) { totalled_pass(&s); });
                }
            }
            for (int64_t f = 0; f < layout_.n_fold; ++f)
                if (wanted[f]) out.record(records[f]);
            // The link goes by the answer's summaries (the chunk of row 0 by
            // its exact sums).
            answered_ = std::move(records);
        }
        seal(request_, answer, out.length());
        write_sections(kind);
    }

    void refine(int64_t pass, const int64_t* modes, const double* values, int64_t* answer) const override {
        AnswerWriter out(answer, {pass, first_row_, n_obs, 1});
        std::vector<Record> records(static_cast<size_t>(layout_.n_fold));
        std::vector<char> fold(records.size(), 0), summary(records.size(), 0);
        for (int64_t f = 0; f < layout_.n_fold; ++f) {
            fold[f] = modes[f] == ZALTRUVMIX_REFINE_FOLD;
            summary[f] = modes[f] == ZALTRUVMIX_REFINE_SUMMARISE;
        }
        fold_plainly(fold, values, records);
        summarise(summary, values, nullptr, records, [&](Summaries& s) {
            for (const KeptTotals& k : kept_) add_rows(s, k.first, k.end, k.by_fold.data());
            if (kept_.empty()) add_every_row(s);
        });
        for (int64_t f = 0; f < layout_.n_fold; ++f)
            if (modes[f] != ZALTRUVMIX_REFINE_NONE) out.record(records[f]);
        seal(refinement_request(layout_, request_, modes, values), answer, out.length());
    }

    void link(int64_t pass, const int64_t* previous, int64_t n_previous, int64_t* answer) const override {
        if (pass != pass_)
            throw Rejected{"pass", "the chunk's last pass is " + std::to_string(pass_) + ", not " + std::to_string(pass)};
        if (kind_ == ZALTRUVMIX_PASS_START_SELECT) throw Rejected{"pass", "is a selection round, which has no sums to link"};
        const Layout& l = layout_;
        Link link{{pass, first_row_, n_obs, kLink}, std::vector<double>(static_cast<size_t>(l.n_fold), 0.0), {}};
        if (first_row_ == 0 && previous)
            throw Rejected{"previous", "must be NULL for the chunk of row 0, whose sums start at 0.0"};
        if (first_row_ != 0) {
            if (!previous)
                throw Rejected{"previous", "is NULL, but the chunk starts at row " + std::to_string(first_row_) +
                                               ": it links from the link of the chunk before it"};
            const std::optional<Link> before = read_link(l, request_, kind_, previous, n_previous);
            if (!before)
                throw Rejected{"previous", "is not a link of the chunk's last pass: altered, cut short, or of another pass or fit"};
            if (before->header.first_row + before->header.rows != first_row_)
                throw Rejected{"previous", "is the link of rows " + std::to_string(before->header.first_row) + " .. " +
                                               std::to_string(before->header.first_row + before->header.rows - 1) +
                                               ", which do not end where the chunk's begin (row " + std::to_string(first_row_) + ")"};
            link.incoming = before->outgoing;
        }
        // Each sum by the chunk's summary where it holds for the exact
        // incoming value, else continued run by run of the pass's segments.
        link.outgoing = link.incoming;
        std::vector<char> fold(static_cast<size_t>(l.n_fold), 0);
        for (int64_t f = 0; f < l.n_fold; ++f) {
            if (!l.in_pass(kind_, f)) continue;
            const Record& r = answered_[static_cast<size_t>(f)];
            const double s = link.incoming[static_cast<size_t>(f)];
            std::optional<double> outgoing;
            if (r.state == Record::exact) outgoing = r.value;  // the chunk of row 0, from 0.0
            if (r.state == Record::summarised) outgoing = replay(s, r.summary);
            if (outgoing) link.outgoing[static_cast<size_t>(f)] = *outgoing;
            fold[static_cast<size_t>(f)] = !outgoing;
        }
        continue_by_runs(fold, link.outgoing);
        write_link(l, request_, kind_, link, answer);
        linked_ = true;
    }

private:
    static Record exact(double outgoing) {
        Record r = record_in(Record::exact);
        r.value = outgoing;
        return r;
    }

    void set_parameters(const double* p) {
        std::copy_n(p, n_level, pi.begin());
        std::copy_n(p + n_level, n_pattern, alpha.begin());
        std::copy_n(p + n_level + n_pattern, layout_.nvl, mu.begin());
        std::copy_n(p + n_level + n_pattern + layout_.nvl, layout_.nvl, sigma2.begin());
    }

    // A selection round of the default start, and in the first the column
    // moments the chain guesses the start's sums from.
    void select(const double* parameters, AnswerWriter& out) const {
        const int round = static_cast<int>(parameters[0]);
        std::vector<uint64_t> prefixes(static_cast<size_t>(layout_.nvl));
        for (int64_t k = 0; k < layout_.nvl; ++k)
            prefixes[k] = static_cast<uint64_t>(word_of(parameters[n_level + n_pattern + k]));
        std::vector<int64_t> counts(static_cast<size_t>(layout_.nvl * Layout::kCounts), 0);
        count_digits(x.data(), n_obs, n_var, n_level, round, prefixes.data(), counts.data());
        for (int64_t c : counts) out.word(c);
        if (round != 0) return;
        std::vector<double> sums(static_cast<size_t>(n_var)), deviations(sums.size());
        column_moments(x.data(), n_obs, n_var, sums.data(), deviations.data());
        for (double v : sums) out.word(word_of(v));
        for (double v : deviations) out.word(word_of(v));
    }

    // The walk of each of the pass's sums over the chunk, as guessed before
    // it: from the guessed incoming running sum, within the guess's margin,
    // by what the chunk added in the pass before.
    void guess_walks(int32_t kind, const double* guesses, const double* margins) {
        walk_margin_.assign(static_cast<size_t>(layout_.n_fold), std::nan(""));
        walk_added_.assign(walk_margin_.size(), 0.0);
        std::fill(from_.begin(), from_.end(), 0.0);
        for (int64_t f = 0; f < layout_.n_fold; ++f) {
            const double g = guesses[f];
            if (!layout_.in_pass(kind, f) || !parallel::binade_of(g).usable) continue;
            from_[f] = g;
            walk_margin_[f] = std::isfinite(margins[f]) ? std::fabs(margins[f]) : 0.0;
            walk_added_[f] = local_known_[f] ? local_[f] : 0.0;
        }
    }

    // The pass itself, as the sequential fit runs it over these rows; with
    // `segment_end`, the steps of its terms totalled for the walks guessed.
    void evaluate(int32_t kind, const double* parameters, const ChunkEngine::SegmentEnd* segment_end) {
        std::vector<double>().swap(start_terms_);  // only the start's pass reads them: n_var doubles a row
        if (!segment_end) std::fill(from_.begin(), from_.end(), 0.0);
        switch (kind) {
            case ZALTRUVMIX_PASS_START_DEVIATIONS:
                // Column j's squared deviations about its mean, in mu[j][0].
                start_terms_.resize(static_cast<size_t>(n_obs) * static_cast<size_t>(n_var));
                for (int32_t j = 0; j < n_var; ++j) {
                    const double m = parameters[n_level + n_pattern + static_cast<int64_t>(j) * n_level];
                    for (int32_t i = 0; i < n_obs; ++i) {
                        const double dev = x[static_cast<size_t>(i) * n_var + j] - m;
                        start_terms_[static_cast<size_t>(j) * n_obs + i] = dev * dev;
                    }
                }
                break;
            default: engine_->run(kind, from_.data(), {walk_margin_.data(), walk_added_.data()}, segment_end);
        }
    }

    // What the pass's sums added, in the fold numbering: the Fit's folds
    // from from_[f], less from_[f]. Exact where they start at 0.0 (as for
    // the chunk of row 0); elsewhere an estimate, which is all a chunk's
    // own sum is for there (the guesses), and a fold from near the running
    // sum it meets is cheaper than one from 0.0: it walks on one grid, by
    // replay, where one from 0.0 crosses a binade every few rows at first.
    void keep_local_sums(int32_t kind) {
        const Layout& l = layout_;
        auto keep = [&](int64_t f, double made) { local_[f] = made - from_[f]; };
        if (kind < ZALTRUVMIX_PASS_START_SELECT && l.in_pass(kind, Layout::total())) {
            keep(Layout::total(), *made_.total);
            for (int64_t p = 0; p < n_pattern; ++p) keep(l.pattern(p), made_.pattern_acc[p]);
            for (int64_t v = 0; v < n_level; ++v) keep(l.diagonal(v), made_.diag_acc[v]);
            for (int64_t k = 0; k < l.nvl; ++k) {
                keep(l.numerator(k), made_.num_sum[k]);
                keep(l.denominator(k), made_.den_sum[k]);
            }
        }
        if (l.in_pass(kind, Layout::loglik())) keep(Layout::loglik(), *made_.loglik);
        if (kind == ZALTRUVMIX_PASS_VARIANCES)
            for (int64_t k = 0; k < l.nvl; ++k) keep(l.variance(k), made_.sig_sum[k]);
        if (kind == ZALTRUVMIX_PASS_START_SUMS || kind == ZALTRUVMIX_PASS_START_DEVIATIONS)
            for (int64_t f = 0; f < l.n_fold; ++f)
                if (l.in_pass(kind, f)) {
                    double sum = 0.0;
                    by_pieces(0, n_obs, [&](int64_t, int64_t, auto&& terms_of) { sum = parallel::plain_fold(sum, terms_of(f)); });
                    local_[f] = sum;
                }
        for (int64_t f = 0; f < l.n_fold; ++f) local_known_[f] = local_known_[f] || l.in_pass(kind, f);
    }

    // By fold: the summary being made of it, if any.
    using Summaries = std::vector<std::optional<SegmentedSummary>>;

    // Rows [first, end) of every summary's terms: by the engine's totals of
    // them, when given and they hold, else term by term (the moment terms
    // from `moments` where given).
    void add_rows(Summaries& s, int64_t first, int64_t end, const parallel::FoldSummary* totals,
                  const ChunkEngine::SegmentMoments* moments = nullptr) const {
        std::vector<char> by_terms(s.size(), 0);
        bool one_a_row = false;
        for (int64_t f = 0; f < layout_.n_fold; ++f) {
            if (!s[f] || (totals && s[f]->add_totals(totals[f]))) continue;
            if (layout_.in_z(f)) {
                add_z_rows(*s[f], f, first, end);
            } else {
                by_terms[f] = 1;
                one_a_row = true;
            }
        }
        if (!one_a_row) return;
        by_pieces(first, end, [&](int64_t, int64_t, auto&& terms_of) {
            for (int64_t f = 0; f < layout_.n_fold; ++f)
                if (by_terms[f]) {
                    const parallel::Terms terms = terms_of(f);
                    s[f]->add_range(terms.count, [&terms](size_t i) { return terms[i]; });
                }
        }, moments);
    }

    // Rows [first, end) of E's or a pattern mass's terms into the summary.
    void add_z_rows(SegmentedSummary& summary, int64_t f, int64_t first, int64_t end) const {
        const int64_t n_config = layout_.n_config, rows = end - first;
        if (f == Layout::total()) {
            const double* terms = z.data() + first * n_config;
            return summary.add_range(static_cast<size_t>(rows * n_config), [terms](size_t i) { return terms[i]; });
        }
        // Per block of rows, its codes of each row in turn.
        const int64_t p = f - layout_.pattern(0), m = pattern_start_[p + 1] - pattern_start_[p];
        const int64_t* offsets = pattern_offsets_.data() + pattern_start_[p] * kRowsPerRun;
        for (int64_t from = first; from < end; from += kRowsPerRun) {
            const double* block = z.data() + from * n_config;
            const auto n = static_cast<size_t>(std::min<int64_t>(kRowsPerRun, end - from) * m);
            summary.add_range(n, [block, offsets](size_t i) { return block[offsets[i]]; });
        }
    }

    // Rows [first, end) (first where a segment of the last pass began) of
    // the terms of the sums of one term a row, piece by piece in row order:
    // use(piece's first row, its end, terms_of), where terms_of(f) are sum
    // f's terms over the piece. They are where the pass left them (z's
    // diagonal entries, the log densities; the start's columns of x and
    // squared deviations), and so are the moment terms the engine was asked
    // to keep (choose_kept_terms) or `moments` holds (the rows' moment
    // terms, as the pass held them, in one piece); the engine makes the
    // others again from z for each piece that wants them. Kept for every
    // sum, they would take two thirds of z's size at three levels, and
    // writing them a tenth of a pass.
    template <class Use>
    void by_pieces(int64_t first, int64_t end, Use&& use, const ChunkEngine::SegmentMoments* moments = nullptr) const {
        const Layout& l = layout_;
        const bool variances = kind_ == ZALTRUVMIX_PASS_VARIANCES;
        const ChunkEngine& engine = *engine_;
        std::vector<double> made;
        for (int64_t from = first; from < end; from += moments ? end - first : kPieceRows) {
            const int64_t to = moments ? end : std::min(end, from + kPieceRows);
            const auto rows = static_cast<size_t>(to - from);
            made.clear();
            auto terms_of = [&](int64_t f) -> parallel::Terms {
                // The default start's: a column of x, or of its squared deviations.
                if (kind_ == ZALTRUVMIX_PASS_START_SUMS)
                    return {x.data() + from * n_var + (f - l.numerator(0)) / n_level, rows, static_cast<size_t>(n_var)};
                if (kind_ == ZALTRUVMIX_PASS_START_DEVIATIONS)
                    return {start_terms_.data() + (f - l.variance(0)) / n_level * n_obs + from, rows, 1};
                if (f == Layout::loglik()) return {made_.log_density + from, rows, 1};
                if (f < l.numerator(0))
                    return {z.data() + from * l.n_config + made_.diag_code[f - l.diagonal(0)], rows,
                            static_cast<size_t>(l.n_config)};
                // The numerators, denominators and variances in fold order,
                // the pass's own terms first in `moments` and `made`.
                const int64_t k = variances ? f - l.variance(0) : f - l.numerator(0);
                if (moments) return {moments->first + k * moments->stride, rows, 1};
                // Read after the pass: the chain wants them plainly.
                terms_read_[f] = kKeptPasses;
                if (const double* kept = engine.kept_terms(f)) return {kept + from, rows, 1};
                if (made.empty()) {
                    made.resize(rows * static_cast<size_t>(variances ? l.nvl : 2 * l.nvl));
                    engine_->moment_terms(variances, from, to, made.data());
                }
                return {made.data() + k * static_cast<int64_t>(rows), rows, 1};
            };
            use(from, to, terms_of);
        }
    }
    static constexpr int64_t kPieceRows = 1024;

    // Before a pass that totals its terms' steps: the engine keeps the
    // terms of the moment sums whose terms were read after any of the last
    // kKeptPasses passes of this kind (folded plainly, shipped, or
    // summarised term by term), as the chain is likely to read them again:
    // with the last pass alone, sums that missed every other pass were made
    // again every other pass, and with the last four a mean near zero, which
    // misses every few passes in one chunk or another, had a third of the
    // rows' moment terms made again each iteration.
    void choose_kept_terms(int32_t kind) {
        for (int64_t f = 0; f < layout_.n_fold; ++f) {
            if (!layout_.in_pass(kind, f)) continue;
            engine_->keeps_terms[f] = terms_read_[f] > 0;
            if (terms_read_[f] > 0) --terms_read_[f];
        }
    }

    // The pass's totals of rows [first, end), merged over runs of its
    // segments so that they take a small part of z's size (below): a
    // refinement's summaries and a link are made from them where they hold.
    struct KeptTotals {
        int64_t first, end;
        std::vector<parallel::FoldSummary> by_fold;
    };
    static constexpr int64_t kTotalsShareOfZ = 256;

    // Runs of up to 1/kTotalsShareOfZ of z's size in segments' rows. A
    // run's totals hold on a grid only where each of its segments' do, so
    // a segment joins the run before it only where their totals hold on
    // the same grids, fold by fold: a segment whose walk left its grids (a
    // power of two crossed, a tie) is then a run of its own, which a link
    // folds plainly, not the merged run about it. Up to kSplitRuns times as
    // many runs as merging alone makes: kSplitRuns/kTotalsShareOfZ of z.
    static constexpr int64_t kSplitRuns = 8;

    static bool same_grids(const parallel::FoldSummary& a, const parallel::FoldSummary& b) {
        auto holds_on = [](const parallel::FoldSummary& s, const parallel::Binade& grid) {
            for (const parallel::StepTotals& on : s.on)
                if (on.binade.usable && parallel::same_grid(on.binade, grid)) return true;
            return false;
        };
        for (const parallel::StepTotals& on : a.on)
            if (on.binade.usable && !holds_on(b, on.binade)) return false;
        for (const parallel::StepTotals& on : b.on)
            if (on.binade.usable && !holds_on(a, on.binade)) return false;
        return true;
    }

    void keep_totals(int64_t first, int64_t end, const parallel::FoldSummary* totals) {
        const int64_t rows = std::max<int64_t>(1, layout_.n_fold * static_cast<int64_t>(sizeof(parallel::FoldSummary)) *
                                                      kTotalsShareOfZ / (layout_.n_config * 8));
        auto splits = [&] {
            if (static_cast<int64_t>(kept_.size()) >= kSplitRuns * (n_obs / rows + 1)) return false;
            for (int64_t f = 0; f < layout_.n_fold; ++f)
                if (!same_grids(kept_.back().by_fold[f], totals[f])) return true;
            return false;
        };
        if (kept_.empty() || kept_.back().end - kept_.back().first >= rows || splits()) {
            kept_.push_back({first, end, std::vector<parallel::FoldSummary>(totals, totals + layout_.n_fold)});
            return;
        }
        KeptTotals& k = kept_.back();
        k.end = end;
        // A segment's grids follow its walk: the run's totals on a grid go
        // on where the segment has that grid's.
        for (int64_t f = 0; f < layout_.n_fold; ++f)
            for (parallel::StepTotals& into : k.by_fold[f].on) {
                const parallel::StepTotals* t = nullptr;
                for (const parallel::StepTotals& on : totals[f].on)
                    if (parallel::same_grid(into.binade, on.binade)) t = &on;
                constexpr uint64_t kMost = uint64_t{1} << 62;
                const bool held = t && t->up <= kMost - into.up && t->down <= kMost - into.down;
                into = held ? parallel::StepTotals{into.binade, into.up + t->up, into.down + t->down} : parallel::StepTotals{};
            }
    }

    void add_every_row(Summaries& s) const { add_rows(s, 0, n_obs, nullptr); }

    // Summaries of the sums marked in `wanted`, each for the running sum
    // within its margin (none: 0) of its guess, whose terms add(summaries)
    // adds; unsummarised where the guess or a term does not allow one.
    template <class Add>
    void summarise(const std::vector<char>& wanted, const double* guesses, const double* margins,
                   std::vector<Record>& records, Add&& add) const {
        const Layout& l = layout_;
        // The terms the answer may carry, shared by all its sums in their
        // order: each summary may keep as many, and takes its share after.
        int64_t shippable = Layout::kShippedTerms;
        std::vector<int64_t> budgets(static_cast<size_t>(l.n_fold), shippable);
        Summaries summaries(static_cast<size_t>(l.n_fold));
        for (int64_t f = 0; f < l.n_fold; ++f)
            if (wanted[f] && parallel::binade_of(guesses[f]).usable)
                summaries[f].emplace(guesses[f], margins ? margins[f] : 0.0, budgets[f]);
        add(summaries);
        for (int64_t f = 0; f < l.n_fold; ++f) {
            if (!wanted[f]) continue;
            const bool usable = summaries[f].has_value();
            std::optional<Summary> summary = usable ? summaries[f]->finish() : std::nullopt;
            const int64_t kept = Layout::kShippedTerms - budgets[f];
            if (summary && kept > shippable) summary.reset();
            if (summary) shippable -= kept;
            records[f] = summarised(std::move(summary), local_[f]);
            // A sum of one term a row the chunk was expected to summarise and
            // could not (a running sum that wanders across binades and zero):
            // its terms, while they fit, so that the chain folds it without
            // another round.
            if (!l.in_z(f) && usable && records[f].state == Record::unsummarised && n_obs <= shippable) {
                shippable -= n_obs;
                records[f].state = Record::shipped;
                records[f].terms.resize(static_cast<size_t>(n_obs));
            }
        }
        by_pieces(0, n_obs, [&](int64_t from, int64_t, auto&& terms_of) {
            for (int64_t f = 0; f < l.n_fold; ++f) {
                if (!wanted[f] || records[f].state != Record::shipped) continue;
                const parallel::Terms terms = terms_of(f);
                for (size_t i = 0; i < terms.count; ++i) records[f].terms[static_cast<size_t>(from) + i] = terms[i];
            }
        });
    }

    // The sums marked in `wanted` continued exactly from s[f] over the
    // chunk, run by run of the last pass's segments: by a run's totals on
    // whichever grid the sum then lies, and folded plainly over the run's
    // rows where none holds (a power of two crossed inside it, a tie). A
    // summary made before the incoming value is known keeps as they are the
    // terms about every power of two the sum may cross, which the margin of
    // the guess widens; with the value known only the run that crosses it
    // is folded. Without totals (a pass that made none), plainly throughout.
    void continue_by_runs(const std::vector<char>& wanted, std::vector<double>& s) const {
        if (kept_.empty()) return fold_rows(wanted, s, 0, n_obs);
        std::vector<char> plain(wanted.size());
        for (const KeptTotals& k : kept_) {
            bool any = false;
            for (size_t f = 0; f < wanted.size(); ++f) {
                plain[f] = wanted[f] && !parallel::fold_by_either_grid(s[f], k.by_fold[f]);
                any = any || plain[f];
            }
            if (any) fold_rows(plain, s, k.first, k.end);
        }
    }

    // The sums marked in `wanted` folded plainly from starts[f].
    void fold_plainly(const std::vector<char>& wanted, const double* starts, std::vector<Record>& records) const {
        std::vector<double> s(starts, starts + layout_.n_fold);
        fold_rows(wanted, s, 0, n_obs);
        for (int64_t f = 0; f < layout_.n_fold; ++f)
            if (wanted[f]) records[f] = exact(s[f]);
    }

    // The sums marked in `wanted` folded plainly on from s[f] over rows
    // [first, end) (first where a segment of the last pass began). Each is
    // its own chain in row order; E and the pattern masses go as the
    // engine's z sums, and the sums of one term a row kChains at a time, so
    // that their additions overlap.
    void fold_rows(const std::vector<char>& wanted, std::vector<double>& s, int64_t first, int64_t end) const {
        const Layout& l = layout_;
        std::vector<int32_t> patterns;
        std::vector<double> pattern_sums;
        for (int32_t p = 0; p < n_pattern; ++p)
            if (wanted[l.pattern(p)]) {
                patterns.push_back(p);
                pattern_sums.push_back(s[l.pattern(p)]);
            }
        engine_->fold_z_sums(first, end, wanted[Layout::total()] ? &s[Layout::total()] : nullptr,
                             static_cast<int32_t>(patterns.size()), patterns.data(), pattern_sums.data());
        for (size_t i = 0; i < patterns.size(); ++i) s[l.pattern(patterns[i])] = pattern_sums[i];
        std::vector<int64_t> strided;
        for (int64_t f = 0; f < l.n_fold; ++f)
            if (wanted[f] && !l.in_z(f)) strided.push_back(f);
        if (strided.empty()) return;
        static constexpr double kNothing = 0.0;
        by_pieces(first, end, [&](int64_t from, int64_t to, auto&& terms_of) {
            for (size_t chain = 0; chain < strided.size(); chain += kChains) {
                // Chains past the last sum add zeros to sums nobody reads.
                std::array<parallel::Terms, kChains> terms;
                std::array<double, kChains> sums{};
                terms.fill({&kNothing, static_cast<size_t>(to - from), 0});
                const size_t n = std::min(kChains, strided.size() - chain);
                for (size_t j = 0; j < n; ++j) {
                    terms[j] = terms_of(strided[chain + j]);
                    sums[j] = s[strided[chain + j]];
                }
                if (n == 1)
                    fold_chains<1>(terms.data(), sums.data());
                else if (n == 2)
                    fold_chains<2>(terms.data(), sums.data());
                else if (n <= 4)
                    fold_chains<4>(terms.data(), sums.data());
                else
                    fold_chains<kChains>(terms.data(), sums.data());
                for (size_t j = 0; j < n; ++j) s[strided[chain + j]] = sums[j];
            }
        });
    }
    static constexpr size_t kChains = 8;

    // terms[j] folded on from sums[j], j < kN, the chains interleaved.
    template <size_t kN>
    static void fold_chains(const parallel::Terms* terms, double* sums) {
        for (size_t i = 0; i < terms[0].count; ++i)
            for (size_t j = 0; j < kN; ++j) sums[j] = ordered::add(sums[j], terms[j][i]);
    }

    // The per-observation trace lines of the pass, numbered from the chunk's
    // first row, as the sequential fit writes them for these observations.
    void write_sections(int32_t kind) {
        text_.clear();
        std::fill(lengths_.begin(), lengths_.end(), -1);
        if (!traced_) return;
        const em::Sink into_text{[](const char* t, size_t n, void* c) { static_cast<std::string*>(c)->append(t, n); },
                                 nullptr, &text_};
        const int32_t first_number = first_row_ + 1;
        const int64_t nvl = layout_.nvl;
        auto section = [&](int64_t s, auto&& write) {
            const size_t before = text_.size();
            write();
            lengths_[s] = static_cast<int64_t>(text_.size() - before);
        };
        auto details = [&](int64_t first_section, const double* terms) {
            for (int64_t k = 0; k < nvl; ++k)
                section(first_section + k, [&] {
                    trace::CountedLines lines(into_text, static_cast<int32_t>(k / n_level) + 1,
                                              static_cast<int32_t>(k % n_level), false, nullptr, 0, first_number);
                    for (int32_t obs = 0; obs < n_obs; ++obs)
                        lines.write(terms[engine_->at(obs, k)], made_.obs_den[engine_->at(obs, k)]);
                });
        };
        if (kind == ZALTRUVMIX_PASS_DENSITIES || kind == ZALTRUVMIX_PASS_RESPONSIBILITIES)
            section(0, [&] {
                trace::CountedLines lines(into_text, true, nullptr, 0, first_number);
                for (int32_t obs = 0; obs < n_obs; ++obs) lines.write(made_.density[obs], made_.log_density[obs]);
            });
        if (kind == ZALTRUVMIX_PASS_RESPONSIBILITIES || kind == ZALTRUVMIX_PASS_Z_SUMS) details(1, made_.obs_num);
        if (kind == ZALTRUVMIX_PASS_VARIANCES) details(1 + nvl, made_.obs_sig);
    }

    Layout layout_;
    int32_t first_row_;
    int64_t fit_key_;
    bool traced_;
    std::unique_ptr<ChunkEngine> engine_;
    const ChunkEngine::Arrays& made_;  // where the engine's passes leave their sums and terms
    std::vector<double> local_;  // by fold: what the last pass's sums added (keep_local_sums)
    std::vector<char> local_known_;  // by fold: local_ holds a pass's sum
    std::vector<double> walk_margin_, walk_added_;  // by fold: the walk guessed (ChunkEngine::Walks)
    std::vector<double> from_;  // by fold: where the engine's fold of the last pass started (0.0 but for guesses)
    // By fold: its terms were read since the last pass of its kind began
    // (what the next such pass keeps, choose_kept_terms); set by the reads.
    mutable std::vector<int8_t> terms_read_;
    static constexpr int8_t kKeptPasses = 16;
    std::vector<KeptTotals> kept_;  // of the last pass, when it totalled its terms' steps
    std::vector<double> start_terms_;  // the default start's squared deviations, by variable
    std::vector<int64_t> pattern_start_;  // by pattern slot: where its codes begin, in code order
    static constexpr int64_t kRowsPerRun = 64;
    std::vector<int64_t> pattern_offsets_;  // per pattern, kRowsPerRun rows of its codes' offsets
    int64_t pass_ = -1;
    int32_t kind_ = ZALTRUVMIX_PASS_FINISHED;
    Digest request_;  // the last pass's request, which its answers are sealed with
    std::vector<Record> answered_;  // by fold: what the last pass's link goes by (exact sums or summaries)
    mutable bool linked_ = false;   // the last pass was linked
    std::string text_;
    std::vector<int64_t> lengths_;
};

std::unique_ptr<Chunk> make_chunk(const zaltruvmix_chunk_model& model, const Layout& layout, const Rows& rows) {
    return std::make_unique<ChunkOnRows>(model, layout, rows);
}

}  // namespace zaltruvmix::chunked
