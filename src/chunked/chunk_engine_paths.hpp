// The chunk's engine on one path: included by each chunk_engine_*.cpp after
// it has named its instruction set, as engine.hpp is by the engine's paths.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstring>

#include "chunked/chunk_engine.hpp"
#include "chunked/fold_layout.hpp"
#include "em_fit/block_summaries.hpp"
#include "em_fit/engine.hpp"
#include "zaltruvmix_chunks.h"

namespace zaltruvmix::chunked {

template <class Lanes>
class ChunkPasses final : public ChunkEngine {
    static constexpr int64_t kLanes = Lanes::kWidth;
    // About this many cells (observations x configurations) per segment, as
    // the thread team's: a segment near a power of two is sent as its terms,
    // which an answer carries only so many of.
    static constexpr int64_t kSegmentCells = 16384;

public:
    ChunkPasses(const em::Arguments& args, bool detailed)
        : fit_(em::Order::e_first, args, silent_, exp_log::c_library(), em::kExpLogPath<Lanes>),
          layout_(Layout::of(*args.n_level, *args.n_var, *args.n_pattern).value_or(Layout{})),
          folds_(static_cast<int32_t>(layout_.n_fold)) {
        // A pass's refinements and trace need that pass's terms only (and
        // the variance pass, the masses of the pass before it).
        fit_.variance_terms_over_means_ = true;
        fit_.keeps_densities_ = true;
        fit_.keeps_moment_terms_ = detailed;
        const int64_t bytes = fit_.lay_out(nullptr);
        if (bytes == checked::kOverflow || !fit_.in_domain() || layout_.n_fold < 1) throw std::bad_alloc();
        fit_.lay_out(storage(bytes));
        arrays = {&fit_.total_,    fit_.pattern_acc_, fit_.diag_acc_, fit_.num_sum_,  fit_.den_sum_,
                  fit_.sig_sum_,   &fit_.loglik_sum_, fit_.density_,     fit_.log_density_, fit_.obs_num_, fit_.obs_den_,
                  fit_.obs_sig_,   fit_.diag_code_,   fit_.pattern_slot_};
        n_obs = *args.n_obs;
        blocks_per_segment_ = std::max<int64_t>(1, kSegmentCells / checked::product(kLanes, fit_.n_config_));
        totals_.resize(static_cast<size_t>(layout_.n_fold));
        position_.resize(totals_.size());
        moved_.resize(totals_.size());
        keeps_terms.assign(totals_.size(), 0);
        kept_.resize(totals_.size());
        keeping_.assign(totals_.size(), 0);
    }

    void run(int32_t kind, const double* from, const Walks& walks, const SegmentEnd* segment_end) override {
        const em::Pass pass = pass_of(kind);
        const bool totalled = segment_end && pass != em::Pass::restore_z && pass != em::Pass::none;
        for (int64_t k = 0; k < layout_.n_fold; ++k)
            keeping_[k] = totalled && keeps_terms[k] && layout_.in_pass(kind, k) && layout_.is_moment(k);
        // A column is released where the pass could keep it and does not.
        std::vector<char> wanted(kept_.size(), 0), passed(kept_.size(), 0);
        for (int64_t k = 0; k < layout_.n_fold; ++k) {
            if (!layout_.in_pass(kind, k) || !layout_.is_moment(k)) continue;
            passed[column_of(k)] = 1;
            wanted[column_of(k)] |= keeping_[k];
        }
        for (size_t c = 0; c < kept_.size(); ++c) {
            if (wanted[c])
                kept_[c].resize(static_cast<size_t>(n_obs));
            else if (passed[c])
                std::vector<double>().swap(kept_[c]);
        }
        if (!totalled) return fit_.run_pass(pass);
        em::Fit<Lanes>& f = fit_;
        passed_.clear();
        for (int32_t k = 0; k < layout_.n_fold; ++k) {
            if (!layout_.in_pass(kind, k)) continue;
            passed_.push_back(k);
            position_[k] = std::isnan(walks.margin[k]) ? std::nan("") : from[k];
            moved_[k] = 0.0;
        }
        const bool loglik = pass == em::Pass::densities || pass == em::Pass::z_and_sums;
        const bool z_sums = pass == em::Pass::z_and_sums || pass == em::Pass::sums_of_z;
        // E and the pattern masses, the folds over every entry of z, are
        // estimated from their steps where each is summarised from a guess
        // (ChunkOnRows::keep_local_sums says why an estimate serves); the
        // other sums of one term a row but the log-likelihood, from lane
        // sums of their terms (a grid may be too fine for terms of a sum
        // near zero, whose steps then say nothing).
        bool estimated = z_sums;
        for (int64_t k = 0; k < layout_.n_fold && estimated; ++k)
            if (layout_.in_z(k)) estimated = parallel::binade_of(position_[k]).usable;
        if (loglik) f.take_parameters();
        if (z_sums) {
            f.total_ = from[Layout::total()];
            for (int64_t p = 0; p < f.n_pattern_; ++p) f.pattern_acc_[p] = from[layout_.pattern(p)];
            f.pattern_acc_[f.n_pattern_] = 0.0;
            for (int64_t l = 0; l < f.n_level_; ++l) f.diag_acc_[l] = from[layout_.diagonal(l)];
            for (int64_t k = 0; k < f.nvl_; ++k) {
                f.num_sum_[k] = from[layout_.numerator(k)];
                f.den_sum_[k] = from[layout_.denominator(k)];
            }
        }
        if (pass == em::Pass::variance_sums)
            for (int64_t k = 0; k < f.nvl_; ++k) f.sig_sum_[k] = from[layout_.variance(k)];
        hold_row_terms(kind);
        for (int64_t first_block = 0; first_block < f.n_blocks_; first_block += blocks_per_segment_) {
            const int64_t end = std::min(f.n_blocks_, first_block + blocks_per_segment_);
            const int64_t rows = std::min<int64_t>(end * kLanes, f.n_obs_) - first_block * kLanes;
            for (int32_t k : passed_) start(k, walks, rows);
            int64_t held_from = first_block;  // the first block whose row terms are held
            for (int64_t b = first_block; b < end; ++b) {
                switch (pass) {
                    case em::Pass::densities: f.evaluate_block(b); break;
                    case em::Pass::z_and_sums:
                    case em::Pass::sums_of_z:
                        if (pass == em::Pass::z_and_sums) {
                            f.evaluate_block(b);
                            f.weight_block(false);
                        } else {
                            f.gather_block(b);
                        }
                        if (!estimated) f.accumulate_z_sums(0);
                        f.accumulate_moments(false);
                        break;
                    default: f.variance_sums_of_blocks(b, b + 1, false); break;
                }
                summarise_block(pass, b - held_from);
                if (b + 1 - held_from == held_blocks_ || b + 1 == end) {
                    add_row_terms(held_from, b + 1);
                    held_from = b + 1;
                }
            }
            for (int32_t k : passed_) {
                totals_[static_cast<size_t>(k)] = folds_.end_segment(k);
                moved_[k] = folds_.estimate(k);
                position_[k] = position_[k] + moved_[k];
            }
            // The segment's moment terms are still held where it fits whole.
            const SegmentMoments held{held_blocks_ == blocks_per_segment_ && first_moment_ >= 0 ? &row_terms_[first_moment_ * held_blocks_][0] : nullptr,
                                      held_blocks_ * kLanes};
            (*segment_end)(first_block * kLanes, first_block * kLanes + rows, totals_.data(), held.first ? &held : nullptr);
        }
        if (loglik) f.loglik_sum_ = em::fold_by_runs<Lanes>(from[Layout::loglik()], f.log_density_, f.n_obs_);
        if (estimated) {
            f.total_ = position_[Layout::total()];
            for (int64_t p = 0; p < f.n_pattern_; ++p) f.pattern_acc_[p] = position_[layout_.pattern(p)];
        }
        for (size_t s = 0; s < one_a_row_.size(); ++s)
            if (double* sum = row_sources_[s].sum) *sum = from[one_a_row_[s]] + lane_total(row_estimates_[s]);
    }

    void fold_z_sums(int64_t first, int64_t end, double* total, int32_t n, const int32_t* patterns,
                     double* sums) override {
        em::Fit<Lanes>& f = fit_;
        const int64_t n_config = f.n_config_;
        if (total) *total = em::fold_by_runs<Lanes>(*total, f.a_.z + first * n_config, (end - first) * n_config);
        if (n == 0) return;
        std::vector<int32_t> codes;
        std::vector<int64_t> group_end;
        f.codes_of_patterns(patterns, n, codes, group_end);
        if (f.folds_rows_as_they_lie(static_cast<int64_t>(codes.size())))
            return f.fold_code_groups_of_rows(first, end, n, codes.data(), group_end.data(), sums);
        for (int64_t b = first / kLanes; b * kLanes < end; ++b) {
            f.gather_block(b);
            f.fold_code_groups(n, codes.data(), group_end.data(), sums);
        }
    }

    void moment_terms(bool variances, int64_t first, int64_t end, double* out) override {
        em::Fit<Lanes>& f = fit_;
        for (int64_t b = first / kLanes; b * kLanes < end; ++b) {
            f.gather_block(b);
            f.by_levels([&](auto levels) {
                if (variances)
                    f.moments_.template variances<levels()>(f.zb_, f.xb_, f.a_.mu, f.row_sig_);
                else
                    f.moments_.template means<levels()>(f.zb_, f.xb_, f.row_num_, f.row_den_);
            });
            put_moment_terms(variances, b * kLanes - first, end - first, out);
        }
    }

private:
    static em::Pass pass_of(int32_t kind) {
        switch (kind) {
            case ZALTRUVMIX_PASS_DENSITIES: return em::Pass::densities;
            case ZALTRUVMIX_PASS_RESPONSIBILITIES: return em::Pass::z_and_sums;
            case ZALTRUVMIX_PASS_Z_SUMS: return em::Pass::sums_of_z;
            case ZALTRUVMIX_PASS_VARIANCES: return em::Pass::variance_sums;
            case ZALTRUVMIX_PASS_RESTORE: return em::Pass::restore_z;
            default: return em::Pass::none;
        }
    }

    // Fold k over a segment of `rows` rows, on the grids of the binades its
    // running sum may lie in there: from where the segments before took
    // its estimate, within the guess's margin, by the segment's share of
    // what the chunk added the pass before, and by as much again or by the
    // last segment's move, whichever is more, for the error of that share.
    // A walk that crosses a power of two is summarised on either side of it
    // only in the segments near the crossing: each grid costs a pass over
    // the terms.
    void start(int32_t k, const Walks& walks, int64_t rows) {
        const double at = position_[k];
        const double step = walks.added[k] * (static_cast<double>(rows) / static_cast<double>(n_obs));
        const double slack = std::fabs(walks.margin[k]) + std::max(std::fabs(step), std::fabs(moved_[k]));
        const double a = std::fabs(at), b = std::fabs(at + step), sign = at < 0.0 ? -1.0 : 1.0;
        const double representative[2] = {sign * std::max(0.0, std::min(a, b) - slack), sign * (std::max(a, b) + slack)};
        const int32_t grids =
            parallel::same_grid(parallel::binade_of(representative[0]), parallel::binade_of(representative[1])) ? 1 : 2;
        folds_.start_on(k, representative, grids, most_terms(k));
    }

    // Fold k's terms in one segment at most.
    int64_t most_terms(int64_t k) const {
        const int64_t rows = blocks_per_segment_ * kLanes;
        return layout_.in_z(k) ? checked::product(rows, fit_.n_config_) : rows;
    }

    // The sums of the pass that take one term a row (the log-likelihood,
    // the diagonal masses, the moments): their terms are held a run of
    // blocks at a time, as many as take kRowTermsShare segments' cells at
    // most (a whole segment where they fit), and go into the summaries and
    // the kept columns a run at a time. One sum at a time per block would
    // load and store its steps for every block.
    void hold_row_terms(int32_t kind) {
        em::Fit<Lanes>& f = fit_;
        const Layout& l = layout_;
        one_a_row_.clear();
        row_sources_.clear();
        first_moment_ = -1;
        for (int64_t k = 0; k < l.n_fold; ++k) {
            if (!l.in_pass(kind, k) || l.in_z(k)) continue;
            if (first_moment_ < 0 && l.is_moment(k)) first_moment_ = static_cast<int64_t>(one_a_row_.size());
            one_a_row_.push_back(static_cast<int32_t>(k));
            row_sources_.push_back(k == Layout::loglik()  ? RowSource{nullptr, nullptr}
                                   : k < l.numerator(0)   ? RowSource{&f.zb_[f.diag_code_[k - l.diagonal(0)]], &f.diag_acc_[k - l.diagonal(0)]}
                                   : k < l.denominator(0) ? RowSource{&f.row_num_[k - l.numerator(0)], &f.num_sum_[k - l.numerator(0)]}
                                   : k < l.variance(0)    ? RowSource{&f.row_den_[k - l.denominator(0)], &f.den_sum_[k - l.denominator(0)]}
                                                          : RowSource{&f.row_sig_[k - l.variance(0)], &f.sig_sum_[k - l.variance(0)]});
        }
        const auto sums = static_cast<int64_t>(one_a_row_.size());
        held_blocks_ = std::clamp<int64_t>(kRowTermsShare * kSegmentCells / (std::max<int64_t>(sums, 1) * kLanes), 1,
                                           blocks_per_segment_);
        row_terms_.resize(static_cast<size_t>(sums * held_blocks_));
        row_estimates_.assign(static_cast<size_t>(sums), Lanes{});
    }

    // The block the Fit has just made, the `held`-th of the run of blocks
    // held, into the summaries of E and the pattern masses and among the
    // held row terms. The lanes of a last block short of observations
    // repeat one; as +0.0 they move no sum.
    void summarise_block(em::Pass pass, int64_t held) {
        em::Fit<Lanes>& f = fit_;
        const bool whole = f.block_lanes_ == kLanes;
        if (!whole) {
            if (pass != em::Pass::densities) drop_lanes(f.zb_, f.n_config_);
            drop_lanes(f.row_num_, f.nvl_);
            drop_lanes(f.row_den_, f.nvl_);
            drop_lanes(f.row_sig_, f.nvl_);
        }
        if (pass == em::Pass::z_and_sums || pass == em::Pass::sums_of_z)
            em::summarise_z_terms(f, folds_, static_cast<int32_t>(Layout::total()), static_cast<int32_t>(layout_.pattern(0)));
        for (size_t s = 0; s < one_a_row_.size(); ++s) {
            Lanes& to = row_terms_[s * static_cast<size_t>(held_blocks_) + static_cast<size_t>(held)];
            if (const Lanes* from = row_sources_[s].terms) {
                to = *from;
            } else {  // the log-likelihood's, from the densities' column
                to = Lanes{};
                std::memcpy(&to[0], f.log_density_ + f.block_obs_[0], sizeof(double) * static_cast<size_t>(f.block_lanes_));
            }
        }
    }

    // The held row terms of blocks [first, end) into their sums' summaries,
    // each sum's steps in registers meanwhile, and into the kept columns.
    void add_row_terms(int64_t first, int64_t end) {
        const Layout& l = layout_;
        const int64_t n = end - first;
        const auto rows = static_cast<size_t>(std::min<int64_t>(end * kLanes, n_obs) - first * kLanes);
        for (size_t s = 0; s < one_a_row_.size(); ++s) {
            const int32_t k = one_a_row_[s];
            Lanes* terms = &row_terms_[s * static_cast<size_t>(held_blocks_)];
            Lanes estimate = row_estimates_[s];
            for (int64_t b = 0; b < n; ++b) estimate = estimate + terms[b];
            row_estimates_[s] = estimate;
            // The log-likelihood's and the mean numerators' terms may be negative.
            if (k == Layout::loglik() || (k >= l.numerator(0) && k < l.denominator(0)))
                folds_.template add_rows<false>(k, terms, n);
            else
                folds_.template add_rows<true>(k, terms, n);
            std::vector<double>& column = kept_[static_cast<size_t>(column_of(k))];
            if (keeping_[k]) std::memcpy(column.data() + first * kLanes, &terms[0][0], rows * sizeof(double));
        }
    }

    // The block's moment terms (of the variances, or of the means), its
    // first row `row` of `rows`, into `out` as moment_terms lays them out.
    void put_moment_terms(bool variances, int64_t row, int64_t rows, double* out) const {
        const em::Fit<Lanes>& f = fit_;
        auto put = [&](const Lanes* terms, double* to) {
            for (int64_t k = 0; k < f.nvl_; ++k)
                for (int32_t lane = 0; lane < f.block_lanes_ && row + lane < rows; ++lane)
                    to[k * rows + row + lane] = terms[k][lane];
        };
        if (variances) {
            put(f.row_sig_, out);
        } else {
            put(f.row_num_, out);
            put(f.row_den_, out + f.nvl_ * rows);
        }
    }

    int64_t column_of(int64_t f) const override {
        return f >= layout_.variance(0) ? layout_.numerator(f - layout_.variance(0)) : f;
    }

    static double lane_total(const Lanes& v) {
        double total = 0.0;
        for (int32_t lane = 0; lane < kLanes; ++lane) total = total + v[lane];
        return total;
    }

    void drop_lanes(Lanes* v, int64_t n) const {
        for (int64_t i = 0; i < n; ++i)
            for (int32_t lane = fit_.block_lanes_; lane < kLanes; ++lane) v[i][lane] = 0.0;
    }

    em::Sink silent_{nullptr, nullptr, nullptr};
    em::Fit<Lanes> fit_;
    Layout layout_;
    em::ChunkFolds<Lanes> folds_;
    int64_t blocks_per_segment_ = 1;
    std::vector<parallel::FoldSummary> totals_;  // by fold, of the segment just made
    // By fold, in a pass that totals its steps: the estimate of its running
    // sum where the segment begins (NaN: no guess), and the last segment's
    // move of it.
    std::vector<double> position_, moved_;
    std::vector<int32_t> passed_;  // the folds of the pass running
    static constexpr int64_t kRowTermsShare = 8;  // of kSegmentCells, the most row_terms_ holds
    std::vector<int32_t> one_a_row_;  // the pass's sums of one term a row, in fold order
    // By sum of one_a_row_: where a block leaves its terms, and the Fit's
    // running sum of them (both null for the log-likelihood, whose terms
    // are the densities' column and whose sum is folded apart).
    struct RowSource {
        const Lanes* terms;
        double* sum;
    };
    std::vector<RowSource> row_sources_;
    int64_t first_moment_ = -1;       // where its moment sums begin in one_a_row_, if they do
    int64_t held_blocks_ = 1;         // blocks whose row terms row_terms_ holds at a time
    std::vector<Lanes> row_terms_;    // by sum of one_a_row_, held_blocks_ blocks' terms
    std::vector<Lanes> row_estimates_;  // by sum of one_a_row_: its terms so far, lane by lane
};

template <int32_t R>
ChunkEngine* paths::chunk_engine_on(const em::Arguments& args, bool detailed) {
    ChunkEngine* engine = nullptr;
    em::paths::with_lanes<R>(args, [&](auto lanes) {
        engine = new ChunkPasses<decltype(lanes)>(args, detailed);
        return true;
    });
    return engine;
}

}  // namespace zaltruvmix::chunked
