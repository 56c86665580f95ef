// The passes of a fit split over a team of threads by chunks of observations.
// The work of one observation (normal factors, component and mixture
// densities, their logarithm, its weighted row of z, its moment terms)
// depends on no other observation, so members claim chunks in order and
// compute them with working arrays of their own. Every sum over observations
// is a fold in observation order: the member that makes a chunk's terms
// summarises the chunk's part of every fold from its lane vectors
// (chunk_folds.hpp), and the calling thread chains the summaries in order,
// folding a chunk's terms plainly, from z or recomputed from it, only where a
// summary does not hold. The trace is written by the calling thread alone.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "em_fit/block_summaries.hpp"
#include "em_fit/chunk_folds.hpp"
#include "em_fit/e_step.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/variance_pass.hpp"
#include "em_fit/threaded_fit.hpp"
#include "parallel/thread_team.hpp"

namespace zaltruvmix::em {

template <class Lanes>
class BlockTeam {
    static constexpr int32_t kLanes = Lanes::kWidth;
    // About this many cells (observations x configurations) per segment, the
    // least run of terms the calling thread folds plainly, and this many
    // segments per chunk that a member claims: chunks enough to share the
    // work out evenly, few enough that chaining their summaries costs the
    // calling thread little, and summaries that take a few per cent of z.
    // A pass misses about as many segments of a fold however long they are
    // (where its running sum crosses a binade's edge, or at a tie), so a
    // segment has at most kMostSegmentObs observations: with three
    // configurations, 16384 cells are 5461 of them, and the calling thread's
    // plain folds of 15 to 30 misses a fold in 180 segments made an
    // iteration at 10^6 observations on 15 threads take 1.3 to 1.7 times as
    // long.
    static constexpr int64_t kSegmentCells = 16384;
    static constexpr int64_t kMostSegmentObs = 1024;
    static_assert(kMostSegmentObs >= kLanes, "a segment holds at least one block");
    static constexpr size_t kSegmentsPerChunk = 4;
    // The moment terms of the chunks not yet chained are kept in slots, at
    // most 1/kTermsShareOfZ of z's size: the terms of every moment where
    // they fit, else those of the moments whose summaries missed most in the
    // last pass of their kind (a sum that stays near zero misses nearly
    // every summary). A segment's other terms are made again from z where it
    // is folded plainly. A member waits when every slot holds a chunk the
    // calling thread has not chained, as it does while it makes a chunk of
    // its own. At 10^6 observations and three configurations on 8 threads,
    // 4 slots a member against 2 (and a share of 1/16 against 1/32, so that
    // one column fits) took the team from 1.33 to 1.15 times the time of as
    // many independent fits, and from 1.14 to 1.10 in a second set (three
    // interleaved runs each). With 3 slots a member on 15 threads, where 4
    // do not fit, the team was slower than with none (1.30 against 1.22).
    static constexpr int64_t kSlotsPerMember = 4;
    static constexpr int64_t kTermsShareOfZ = 16;

    // The folds of one kind of pass, and what the calling thread knows of
    // them.
    struct FoldSet {
        std::vector<double*> sums;           // each fold's running sum, kept by the calling thread
        std::vector<int64_t> most_terms;     // of each fold in one segment
        std::vector<double> per_obs;         // before any pass: each fold's guessed growth per observation
        // By chunk, then fold: the running sums where the last pass began
        // each chunk, then where it ended; and where this one did, for the
        // chunks chained so far.
        std::vector<double> previous, current;
        std::atomic<size_t> known{0};        // current holds the sums where chunks 0 .. known began
        std::vector<parallel::FoldSummary> summaries;  // by chunk, then fold
        std::vector<parallel::FoldSummary> segments;   // by chunk, then segment, then fold
        std::vector<int64_t> misses;         // by fold: its segments folded plainly in this pass
        bool guessed = false;                // previous holds a pass's sums
        size_t size() const { return sums.size(); }
    };

public:
    // The leader is the fit the calling thread runs; each helper lends the
    // working arrays of one more member.
    BlockTeam(Fit<Lanes>& leader, std::vector<Fit<Lanes>*> helpers, TeamProbe* probe)
        : leader_(leader),
          helpers_(std::move(helpers)),
          probe_(probe),
          guess_factor_(probe ? probe->guess_factor : 1.0),
          n_obs_(leader.n_obs_),
          nvl_(leader.nvl_),
          blocks_per_segment_(std::clamp<int64_t>(kSegmentCells / checked::product(kLanes, leader.n_config_), 1,
                                                    kMostSegmentObs / kLanes)),
          blocks_per_chunk_(blocks_per_segment_ * static_cast<int64_t>(kSegmentsPerChunk)),
          n_chunks_(static_cast<size_t>((leader.n_blocks_ + blocks_per_chunk_ - 1) / blocks_per_chunk_)),
          ready_(n_chunks_) {
        for (Fit<Lanes>* h : helpers_) h->share_densities_of(leader);
        const Fit<Lanes>& f = leader;
        const int64_t obs_terms = blocks_per_segment_ * kLanes, row_terms = checked::product(obs_terms, f.n_config_);
        add_fold(densities_, &leader.total_, row_terms);
        for (int32_t p = 0; p < f.n_pattern_; ++p) add_fold(densities_, f.pattern_acc_ + p, row_terms);
        for (int32_t l = 0; l < f.n_level_; ++l) add_fold(densities_, f.diag_acc_ + l, obs_terms);
        for (int64_t k = 0; k < nvl_; ++k) add_fold(densities_, f.num_sum_ + k, obs_terms);
        for (int64_t k = 0; k < nvl_; ++k) add_fold(densities_, f.den_sum_ + k, obs_terms);
        for (int64_t k = 0; k < nvl_; ++k) add_fold(variances_, f.sig_sum_ + k, obs_terms);
        add_fold(loglik_, &leader.loglik_sum_, obs_terms);
        for (FoldSet* set : {&densities_, &variances_, &loglik_}) lay_out(*set);
        missed_.resize(std::max(densities_.size(), variances_.size()));
        plain_.resize(missed_.size());
        const int32_t most_folds = static_cast<int32_t>(missed_.size());
        lay_out_term_slots();
        // Taken here, so that no pass allocates.
        plain_patterns_.reserve(static_cast<size_t>(f.n_pattern_));
        plain_pattern_sums_.reserve(static_cast<size_t>(f.n_pattern_));
        plain_group_end_.reserve(static_cast<size_t>(f.n_pattern_));
        plain_codes_.reserve(static_cast<size_t>(f.n_config_));
        folds_.reserve(static_cast<size_t>(members()));
        loglik_folds_.reserve(static_cast<size_t>(members()));
        for (int m = 0; m < members(); ++m) {
            folds_.emplace_back(most_folds);
            loglik_folds_.emplace_back(1);
        }
    }

    // The fit on a team that lives as long as it: the calling thread runs the
    // iteration, the others each of its passes with it.
    void run_fit(Iteration& iteration) {
        auto body = [&](parallel::Worker& w) {
            if (w.index() == 0) {
                caller_ = &w;
                iteration.run([&](Pass pass) { run(pass); });
                pass_ = nullptr;
                w.sync();  // the others leave
                return;
            }
            for (;;) {
                w.sync();
                if (!pass_) return;
                pass_(pass_body_, w);
                w.sync();
            }
        };
        parallel::Team::run(members(), body);
    }

private:
    static size_t checked_count(int64_t a, int64_t b) {
        const int64_t n = checked::product(a, b);
        if (n == checked::kOverflow) throw std::bad_alloc();
        return static_cast<size_t>(n);
    }
    static void add_fold(FoldSet& set, double* sum, int64_t most_terms) {
        if (most_terms == checked::kOverflow) throw std::bad_alloc();
        set.sums.push_back(sum);
        set.most_terms.push_back(most_terms);
    }
    void lay_out(FoldSet& set) {
        const int64_t n = static_cast<int64_t>(set.size());
        set.per_obs.resize(set.size());
        set.misses.resize(set.size());
        set.previous.resize(checked_count(static_cast<int64_t>(n_chunks_) + 1, n));
        set.current.resize(set.previous.size());
        set.summaries.resize(checked_count(static_cast<int64_t>(n_chunks_), n));
        const int64_t n_segments = checked::product(static_cast<int64_t>(n_chunks_), static_cast<int64_t>(kSegmentsPerChunk));
        set.segments.resize(checked_count(n_segments, n));
    }

    void lay_out_term_slots() {
        const int64_t slots = checked::product(members(), kSlotsPerMember);
        const int64_t slot_column = checked::product(slots, blocks_per_chunk_ * kLanes);
        const int64_t z_terms = checked::product(n_obs_, leader_.n_config_);
        if (slot_column == checked::kOverflow || z_terms == checked::kOverflow) return;
        const int64_t columns = std::min(checked::product(2, nvl_), z_terms / kTermsShareOfZ / slot_column);
        if (columns == 0) return;
        n_slots_ = static_cast<size_t>(slots);
        slot_terms_ = static_cast<size_t>(columns * blocks_per_chunk_ * kLanes);
        term_slots_.resize(static_cast<size_t>(columns * slot_column));
        column_of_.assign(static_cast<size_t>(2 * nvl_), -1);
    }
    // Terms of a column: one for each observation a chunk may have.
    size_t column_terms() const { return static_cast<size_t>(blocks_per_chunk_ * kLanes); }
    // Chunk c's slot of kept terms: column j's from j * column_terms() on,
    // by observation from the chunk's first.
    double* kept_slot(size_t c) { return term_slots_.data() + (c % n_slots_) * slot_terms_; }
    bool keeps_terms() const { return n_slots_ != 0; }
    // The column of term q (a fold's place in its kind of moment: the means'
    // numerators then denominators, or the variances' numerators), or -1.
    int32_t column_of(size_t q) const { return keeps_terms() ? column_of_[q] : -1; }
    // Before a pass whose moment folds are the set's folds first .. first +
    // n - 1: the columns to the terms of those that missed most in its last
    // pass (before any, to the first), and the misses counted afresh.
    void choose_columns(FoldSet& set, size_t first, size_t n) {
        if (!keeps_terms()) return;
        std::vector<size_t> order(n);
        for (size_t q = 0; q < n; ++q) order[q] = q;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return set.misses[first + a] > set.misses[first + b]; });
        std::fill(column_of_.begin(), column_of_.end(), -1);
        const size_t columns = std::min(n, slot_terms_ / column_terms());
        for (size_t i = 0; i < columns; ++i) column_of_[order[i]] = static_cast<int32_t>(i);
        std::fill(set.misses.begin(), set.misses.end(), 0);
    }
    // f's block of chunk c, terms[0 .. nvl) as terms q .. q + nvl - 1, where
    // they have a column; a block's observations are consecutive, so each
    // term's lanes go in as one copy, of a size known here for a whole
    // block (a call to memcpy a term cost more than the copy).
    void keep_block_terms(const Fit<Lanes>& f, size_t c, const Lanes* terms, size_t q) {
        double* block = kept_slot(c) + static_cast<size_t>(f.block_obs_[0] - first_obs(c));
        const bool whole_block = f.block_lanes_ == kLanes;
        const auto bytes = sizeof(double) * static_cast<size_t>(f.block_lanes_);
        for (int64_t k = 0; k < nvl_; ++k) {
            const int32_t column = column_of(q + static_cast<size_t>(k));
            if (column < 0) continue;
            double* to = block + static_cast<size_t>(column) * column_terms();
            if (whole_block)
                std::memcpy(to, &terms[k], sizeof(double) * kLanes);
            else
                std::memcpy(to, &terms[k], bytes);
        }
    }

    Fit<Lanes>& member(const parallel::Worker& w) {
        return w.index() == 0 ? leader_ : *helpers_[static_cast<size_t>(w.index() - 1)];
    }
    int members() const { return static_cast<int>(helpers_.size()) + 1; }
    int64_t first_block(size_t chunk) const {
        return std::min(static_cast<int64_t>(chunk) * blocks_per_chunk_, leader_.n_blocks_);
    }
    int64_t end_block(size_t chunk) const { return first_block(chunk + 1); }
    int64_t first_obs(size_t chunk) const { return obs_of_block(first_block(chunk)); }
    int64_t obs_of_block(int64_t b) const { return std::min<int64_t>(b * kLanes, n_obs_); }
    // Blocks whose last one has lanes without an observation of their own
    // are not summarised: those lanes repeat an observation.
    bool whole(int64_t first, int64_t end) const { return obs_of_block(end) - obs_of_block(first) == (end - first) * kLanes; }
    // segment(j, first block, end block) for the segments of chunk c in order.
    template <class Segment>
    void each_segment(size_t c, Segment&& segment) const {
        for (size_t j = 0; j < kSegmentsPerChunk; ++j) {
            const int64_t first = first_block(c) + static_cast<int64_t>(j) * blocks_per_segment_;
            const int64_t end = std::min(first + blocks_per_segment_, end_block(c));
            if (first >= end) return;
            segment(j, first, end);
        }
    }
    parallel::FoldSummary* segment_summaries(FoldSet& set, size_t c, size_t j) const {
        return set.segments.data() + (c * kSegmentsPerChunk + j) * set.size();
    }
    size_t pattern_fold(int32_t p) const { return 1 + static_cast<size_t>(p); }
    size_t diagonal_fold(int32_t l) const { return pattern_fold(leader_.n_pattern_) + static_cast<size_t>(l); }
    size_t numerator_fold(int64_t k) const { return diagonal_fold(leader_.n_level_) + static_cast<size_t>(k); }
    size_t denominator_fold(int64_t k) const { return numerator_fold(nvl_) + static_cast<size_t>(k); }

    // The running sum of fold f where chunk c begins, as guessed before the
    // chunk is made, from where it stands at chunk k, the last known: plus
    // what the last pass added from k to c, or, before any pass, grown in
    // proportion to the observations (from the guessed growth while none is
    // known).
    double guess(const FoldSet& set, size_t k, size_t c, size_t f) const {
        const size_t n = set.size();
        const double known = set.current[k * n + f];
        double g;
        if (set.guessed)
            g = known + (set.previous[c * n + f] - set.previous[k * n + f]);
        else if (k > 0)
            g = known / static_cast<double>(first_obs(k)) * static_cast<double>(first_obs(c));
        else
            g = known + set.per_obs[f] * static_cast<double>(first_obs(c));
        return g * guess_factor_;
    }
    void start_chunk(const FoldSet& set, ChunkFolds<Lanes>& folds, size_t c) const {
        const size_t k = set.known.load(std::memory_order_acquire);
        for (size_t f = 0; f < set.size(); ++f)
            folds.start(static_cast<int32_t>(f), guess(set, k, c, f), guess(set, k, c + 1, f), set.most_terms[f]);
    }
    // Ends segment j of chunk c, blocks first .. end - 1.
    void end_segment(FoldSet& set, ChunkFolds<Lanes>& folds, size_t c, size_t j, int64_t first, int64_t end) const {
        parallel::FoldSummary* summaries = segment_summaries(set, c, j);
        const bool summarised = whole(first, end);
        for (size_t f = 0; f < set.size(); ++f) {
            const parallel::FoldSummary summary = folds.end_segment(static_cast<int32_t>(f));
            summaries[f] = summarised ? summary : parallel::FoldSummary{};
        }
    }
    void finish_chunk(FoldSet& set, const ChunkFolds<Lanes>& folds, size_t c) const {
        const bool summarised = whole(first_block(c), end_block(c));
        for (size_t f = 0; f < set.size(); ++f)
            set.summaries[c * set.size() + f] = summarised ? folds.finish(static_cast<int32_t>(f)) : parallel::FoldSummary{};
    }
    // Chunk c's part of every fold of the set: by the chunk's summary where
    // it holds, else segment by segment, by the segment's summary where that
    // holds, else by plain(first block, end block) over the folds plain_
    // marks.
    template <class Plain>
    void chain(FoldSet& set, size_t c, Plain&& plain) {
        continue_folds(set, c, plain);
        publish(set, c + 1);
    }
    template <class Plain>
    void continue_folds(FoldSet& set, size_t c, Plain& plain) {
        bool any = false;
        for (size_t f = 0; f < set.size(); ++f) {
            double& s = *set.sums[f];
            missed_[f] = !parallel::fold_by_either_grid(s, set.summaries[c * set.size() + f]);
            any = any || missed_[f];
            if (probe_) ++(missed_[f] ? probe_->by_segments : probe_->by_summary);
        }
        if (!any) return;
        each_segment(c, [&](size_t j, int64_t first, int64_t end) {
            const parallel::FoldSummary* summaries = segment_summaries(set, c, j);
            bool folds = false;
            for (size_t f = 0; f < set.size(); ++f) {
                plain_[f] = missed_[f] && !parallel::fold_by_either_grid(*set.sums[f], summaries[f]);
                folds = folds || plain_[f];
                set.misses[f] += plain_[f];
                if (probe_ && plain_[f]) ++probe_->plainly;
            }
            if (folds) plain(first, end);
        });
    }
    // Publishes the running sums where chunk c begins, the chunks before it
    // chained, for the guesses of the chunks after it.
    void publish(FoldSet& set, size_t c) {
        for (size_t f = 0; f < set.size(); ++f) set.current[c * set.size() + f] = *set.sums[f];
        set.known.store(c, std::memory_order_release);
    }
    void begin_pass(FoldSet& set) {
        set.known.store(0, std::memory_order_relaxed);
        for (size_t f = 0; f < set.size(); ++f) set.current[f] = *set.sums[f];
    }
    void end_pass(FoldSet& set) {
        std::swap(set.previous, set.current);
        set.guessed = true;
    }

    // Runs a pass over the chunks: make(f, folds, c) makes chunk c on member
    // fit f; the calling thread chains each finished chunk with chain(c) as
    // soon as every chunk before it is in, and makes chunks of its own while
    // none is ready.
    // With `kept`, a chunk's moment terms are kept in a slot, which the
    // chunk before it in the slot must have left: once `kept` (where the
    // calling thread's chaining stands) has passed it.
    template <class Make, class Chain>
    void run_chunks(bool chains, const std::atomic<size_t>* kept, Make&& make, Chain&& chain) {
        for (std::atomic<bool>& r : ready_) r.store(false, std::memory_order_relaxed);
        std::atomic<size_t> next{0};
        auto body = [&](parallel::Worker& w) {
            Fit<Lanes>& f = member(w);
            const size_t m = static_cast<size_t>(w.index());
            const bool chaining = chains && m == 0;
            size_t chained = 0;
            for (;;) {
                if (chaining)
                    while (chained < n_chunks_ && ready_[chained].load(std::memory_order_acquire)) chain(chained++);
                const size_t c = next.fetch_add(1, std::memory_order_relaxed);
                if (c >= n_chunks_) break;
                while (kept && kept->load(std::memory_order_acquire) + n_slots_ <= c) {
                    if (chaining && ready_[chained].load(std::memory_order_acquire))
                        chain(chained++);
                    else
                        std::this_thread::yield();
                }
                make(f, m, c);
                ready_[c].store(true, std::memory_order_release);
            }
            if (chaining)
                for (int spins = 0; chained < n_chunks_; ++spins) {
                    if (ready_[chained].load(std::memory_order_acquire)) {
                        chain(chained++);
                        spins = 0;
                    } else if (spins > 1000) {
                        std::this_thread::yield();
                    }
                }
        };
        pass_ = &run_pass<decltype(body)>;
        pass_body_ = &body;
        caller_->sync();  // the others start the pass
        body(*caller_);
        caller_->sync();  // and have ended it
    }
    template <class Body>
    static void run_pass(void* body, parallel::Worker& w) {
        (*static_cast<Body*>(body))(w);
    }

    void run(Pass pass) {
        if (pass == Pass::none) return;
        if (pass == Pass::variance_sums) return variance_sums();
        if (pass != Pass::sums_of_z) leader_.take_parameters();
        densities(pass);
    }

    // The other passes, each observation's densities or z first.
    void densities(Pass pass) {
        const bool evaluate = pass != Pass::sums_of_z, respond = pass != Pass::densities;
        const bool sums = pass == Pass::z_and_sums || pass == Pass::sums_of_z;
        const bool loglik = pass == Pass::densities || pass == Pass::z_and_sums;
        if (sums) leader_.reset_sums();
        for (Fit<Lanes>* h : helpers_) {
            std::copy(leader_.r_, leader_.r_ + nvl_, h->r_);
            h->refresh_code_weights();
        }
        if (sums && !densities_.guessed) guess_density_growth();
        if (sums) {
            choose_columns(densities_, numerator_fold(0), static_cast<size_t>(2 * nvl_));
            begin_pass(densities_);
        }
        if (loglik) {
            leader_.loglik_sum_ = 0.0;
            begin_pass(loglik_);
        }
        auto make = [&](Fit<Lanes>& f, size_t m, size_t c) {
            ChunkFolds<Lanes>& folds = folds_[m];
            ChunkFolds<Lanes>& loglik_folds = loglik_folds_[m];
            if (sums) start_chunk(densities_, folds, c);
            if (loglik) start_chunk(loglik_, loglik_folds, c);
            each_segment(c, [&](size_t j, int64_t first, int64_t end) {
                for (int64_t b = first; b < end; ++b) {
                    if (!evaluate) {
                        f.gather_block(b);
                        summarise_block(f, folds, c);
                        continue;
                    }
                    f.evaluate_block(b);
                    if (loglik && f.block_lanes_ == kLanes) loglik_folds.template add<false>(0, f.block_log_density_);
                    if (!respond) continue;
                    f.weight_block(false);
                    if (sums) summarise_block(f, folds, c);
                }
                if (sums) end_segment(densities_, folds, c, j, first, end);
                if (loglik) end_segment(loglik_, loglik_folds, c, j, first, end);
            });
            if (sums) finish_chunk(densities_, folds, c);
            if (loglik) finish_chunk(loglik_, loglik_folds, c);
        };
        auto chain_chunk = [&](size_t c) {
            if (sums) chain(densities_, c, [&](int64_t first, int64_t end) { fold_rows_plainly(c, first, end); });
            if (loglik) chain(loglik_, c, [&](int64_t first, int64_t end) { fold_log_densities_plainly(first, end); });
        };
        run_chunks(sums || loglik, sums && keeps_terms() ? &densities_.known : nullptr, make, chain_chunk);
        if (sums) end_pass(densities_);
        if (loglik) end_pass(loglik_);
    }

    // Before any pass: E grows by about one per observation, a mass by its
    // weight, a moment by its share of E times its mean.
    void guess_density_growth() {
        const Fit<Lanes>& f = leader_;
        const double share = 1.0 / static_cast<double>(f.n_level_);
        densities_.per_obs[0] = 1.0;
        for (int32_t p = 0; p < f.n_pattern_; ++p)
            densities_.per_obs[pattern_fold(p)] = f.a_.alpha[p] * static_cast<double>(f.a_.multiplicity[p]);
        for (int32_t l = 0; l < f.n_level_; ++l) densities_.per_obs[diagonal_fold(l)] = f.a_.pi[l];
        for (int64_t k = 0; k < nvl_; ++k) {
            densities_.per_obs[numerator_fold(k)] = share * f.a_.mu[k];
            densities_.per_obs[denominator_fold(k)] = share;
        }
    }

    // The block just weighted by `f` (its rows in f.zb_) into the chunk's
    // summaries of E, the pattern and diagonal masses and the mean moments.
    void summarise_block(Fit<Lanes>& f, ChunkFolds<Lanes>& folds, size_t c) {
        f.by_levels([&](auto levels) { f.moments_.template means<levels()>(f.zb_, f.xb_, f.row_num_, f.row_den_); });
        summarise_block_terms(f, folds, 0, static_cast<int32_t>(pattern_fold(0)));
        if (keeps_terms()) {
            keep_block_terms(f, c, f.row_num_, 0);
            keep_block_terms(f, c, f.row_den_, static_cast<size_t>(nvl_));
        }
        if (leader_.keeps_moment_terms_) {
            keep_terms(f, f.row_num_, leader_.obs_num_);
            keep_terms(f, f.row_den_, leader_.obs_den_);
        }
    }

    // The detailed trace's per-observation terms of f's block, in the
    // leader's columns.
    void keep_terms(const Fit<Lanes>& f, const Lanes* terms, double* columns) const {
        for (int32_t lane = 0; lane < f.block_lanes_; ++lane)
            for (int64_t k = 0; k < nvl_; ++k) columns[leader_.at(f.block_obs_[lane], k)] = terms[k][lane];
    }

    // The folds of the density set that plain_ marks, over chunk c's blocks
    // first .. end - 1 in observation order, as the sequential fit adds
    // them: E over z as it lies; the masses over z as it lies where they
    // have few codes (Fit::folds_rows_as_they_lie), else over the gathered
    // blocks; the mean moments as kept or made again from the blocks.
    void fold_rows_plainly(size_t c, int64_t first, int64_t end) {
        Fit<Lanes>& f = leader_;
        const int64_t first_obs = obs_of_block(first), end_obs = obs_of_block(end), n_config = f.n_config_;
        if (plain_[0])
            f.total_ = fold_by_runs<Lanes>(f.total_, f.a_.z + first_obs * n_config, (end_obs - first_obs) * n_config);
        plain_patterns_.clear();
        plain_pattern_sums_.clear();
        for (int32_t p = 0; p < f.n_pattern_; ++p)
            if (plain_[pattern_fold(p)]) {
                plain_patterns_.push_back(p);
                plain_pattern_sums_.push_back(f.pattern_acc_[p]);
            }
        const auto n_patterns = static_cast<int32_t>(plain_patterns_.size());
        f.codes_of_patterns(plain_patterns_.data(), n_patterns, plain_codes_, plain_group_end_);
        auto codes = static_cast<int64_t>(plain_codes_.size());
        for (int32_t l = 0; l < f.n_level_; ++l) codes += plain_[diagonal_fold(l)];
        // The moments: as kept, the others made again from the blocks.
        bool made = false;
        for (size_t q = 0; q < static_cast<size_t>(2 * nvl_); ++q) {
            double& sum = q < static_cast<size_t>(nvl_) ? f.num_sum_[q] : f.den_sum_[q - static_cast<size_t>(nvl_)];
            if (plain_[numerator_fold(0) + q] && !fold_kept_plainly(c, q, first, end, sum)) made = true;
        }
        const bool gathered = made || !f.folds_rows_as_they_lie(codes);
        if (!gathered) {
            f.fold_code_groups_of_rows(first_obs, end_obs, n_patterns, plain_codes_.data(), plain_group_end_.data(),
                                       plain_pattern_sums_.data());
            // A diagonal mass is a group of one code.
            static constexpr int64_t kGroupEnd = 1;  // where that one group ends
            for (int32_t l = 0; l < f.n_level_; ++l)
                if (plain_[diagonal_fold(l)]) {
                    const auto code = static_cast<int32_t>(f.diag_code_[l]);
                    f.fold_code_groups_of_rows(first_obs, end_obs, 1, &code, &kGroupEnd, &f.diag_acc_[l]);
                }
        }
        for (int64_t b = first; gathered && b < end; ++b) {
            f.gather_block(b);
            f.fold_code_groups(n_patterns, plain_codes_.data(), plain_group_end_.data(), plain_pattern_sums_.data());
            for (int32_t l = 0; l < f.n_level_; ++l)
                if (plain_[diagonal_fold(l)]) add_block_terms(f, f.zb_[f.diag_code_[l]], f.diag_acc_[l]);
            if (!made) continue;
            f.by_levels([&](auto levels) { f.moments_.template means<levels()>(f.zb_, f.xb_, f.row_num_, f.row_den_); });
            for (int64_t k = 0; k < nvl_; ++k) {
                if (plain_[numerator_fold(k)] && column_of(static_cast<size_t>(k)) < 0)
                    add_block_terms(f, f.row_num_[k], f.num_sum_[k]);
                if (plain_[denominator_fold(k)] && column_of(static_cast<size_t>(nvl_ + k)) < 0)
                    add_block_terms(f, f.row_den_[k], f.den_sum_[k]);
            }
        }
        for (int32_t i = 0; i < n_patterns; ++i) f.pattern_acc_[plain_patterns_[i]] = plain_pattern_sums_[i];
    }
    // Kept term q of chunk c's blocks first .. end - 1 added to s in order;
    // false, s untouched, where q has no column.
    bool fold_kept_plainly(size_t c, size_t q, int64_t first, int64_t end, double& s) {
        const int32_t column = column_of(q);
        if (column < 0) return false;
        const double* kept = kept_slot(c) + static_cast<size_t>(column) * column_terms();
        const int64_t from = obs_of_block(first) - first_obs(c), to = obs_of_block(end) - first_obs(c);
        double sum = s;
        for (int64_t i = from; i < to; ++i) sum = ordered::add(sum, kept[i]);
        s = sum;
        return true;
    }

    // The log densities of blocks first .. end - 1 added in order: as kept,
    // or evaluated again where the fit keeps none.
    void fold_log_densities_plainly(int64_t first, int64_t end) {
        Fit<Lanes>& f = leader_;
        double& s = f.loglik_sum_;
        if (f.log_density_) {
            for (int64_t obs = obs_of_block(first); obs < obs_of_block(end); ++obs) s = ordered::add(s, f.log_density_[obs]);
            return;
        }
        for (int64_t b = first; b < end; ++b) {
            f.evaluate_block(b);
            for (int32_t lane = 0; lane < f.block_lanes_; ++lane) s = ordered::add(s, f.block_log_density_[lane]);
        }
    }

    void variance_sums() {
        std::fill(leader_.sig_sum_, leader_.sig_sum_ + nvl_, 0.0);
        // Before any pass, a variance numerator grows by about its mass per
        // observation times the variance before.
        for (int64_t k = 0; !variances_.guessed && k < nvl_; ++k)
            variances_.per_obs[static_cast<size_t>(k)] =
                leader_.den_sum_[k] / static_cast<double>(n_obs_) * leader_.a_.sigma2[k];
        choose_columns(variances_, 0, static_cast<size_t>(nvl_));
        begin_pass(variances_);
        auto make = [&](Fit<Lanes>& f, size_t m, size_t c) {
            ChunkFolds<Lanes>& folds = folds_[m];
            start_chunk(variances_, folds, c);
            each_segment(c, [&](size_t j, int64_t first, int64_t end) {
                for (int64_t b = first; b < end; ++b) {
                    f.gather_block(b);
                    f.by_levels([&](auto levels) { f.moments_.template variances<levels()>(f.zb_, f.xb_, leader_.a_.mu, f.row_sig_); });
                    for (int64_t k = 0; k < nvl_; ++k) folds.template add<true>(static_cast<int32_t>(k), f.row_sig_[k]);
                    if (keeps_terms()) keep_block_terms(f, c, f.row_sig_, 0);
                    if (leader_.keeps_moment_terms_) keep_terms(f, f.row_sig_, leader_.obs_sig_);
                }
                end_segment(variances_, folds, c, j, first, end);
            });
            finish_chunk(variances_, folds, c);
        };
        auto chain_chunk = [&](size_t c) {
            chain(variances_, c, [&](int64_t first, int64_t end) { fold_variances_plainly(c, first, end); });
        };
        run_chunks(true, keeps_terms() ? &variances_.known : nullptr, make, chain_chunk);
        end_pass(variances_);
    }

    // sum += the block's terms, lane by lane in observation order.
    static void add_block_terms(const Fit<Lanes>& f, const Lanes& terms, double& sum) {
        f.add_lanes(1, [&](int64_t) { return std::pair<const Lanes*, double*>{&terms, &sum}; });
    }

    void fold_variances_plainly(size_t c, int64_t first, int64_t end) {
        Fit<Lanes>& f = leader_;
        bool made = false;
        for (size_t k = 0; k < static_cast<size_t>(nvl_); ++k)
            if (plain_[k] && !fold_kept_plainly(c, k, first, end, f.sig_sum_[k])) made = true;
        for (int64_t b = first; made && b < end; ++b) {
            f.gather_block(b);
            f.by_levels([&](auto levels) { f.moments_.template variances<levels()>(f.zb_, f.xb_, f.a_.mu, f.row_sig_); });
            for (int64_t k = 0; k < nvl_; ++k)
                if (plain_[static_cast<size_t>(k)] && column_of(static_cast<size_t>(k)) < 0)
                    add_block_terms(f, f.row_sig_[k], f.sig_sum_[k]);
        }
    }

    Fit<Lanes>& leader_;
    std::vector<Fit<Lanes>*> helpers_;
    parallel::Worker* caller_ = nullptr;                  // the calling thread's place in the team
    void (*pass_)(void* body, parallel::Worker&) = nullptr;  // the pass the team runs next; null: none
    void* pass_body_ = nullptr;
    TeamProbe* probe_;
    double guess_factor_;
    int64_t n_obs_, nvl_;
    int64_t blocks_per_segment_, blocks_per_chunk_;
    size_t n_chunks_;
    std::vector<std::atomic<bool>> ready_;  // by chunk: its rows of z and its summaries are written
    FoldSet densities_;        // E, the pattern masses, the diagonal masses, the mean numerators and denominators
    FoldSet variances_;        // the variance numerators
    FoldSet loglik_;           // the log-likelihood
    std::vector<ChunkFolds<Lanes>> folds_, loglik_folds_;  // by member
    // By fold of the chunk being chained: its chunk summary did not hold; its
    // segment's did not either.
    std::vector<uint8_t> missed_, plain_;
    // The pattern masses folded plainly over a segment: their patterns,
    // sums, and codes group after group.
    std::vector<int32_t> plain_patterns_, plain_codes_;
    std::vector<double> plain_pattern_sums_;
    std::vector<int64_t> plain_group_end_;
    size_t n_slots_ = 0, slot_terms_ = 0;  // no slots: terms are made again
    std::vector<double> term_slots_;       // by slot, then column, then observation of the chunk
    std::vector<int32_t> column_of_;       // by term of the pass's kind of moment: its column, or -1
};

namespace {

// Working storage of one fit, released on every way out.
class Storage {
public:
    explicit Storage(const Allocator& allocator) : allocator_(allocator) {}
    Storage(const Storage&) = delete;
    ~Storage() {
        for (void* b : blocks_) allocator_.release(b, allocator_.context);
    }
    template <class Lanes>
    bool lay_out(Fit<Lanes>& fit) {
        const int64_t bytes = fit.lay_out(nullptr);
        if (bytes == checked::kOverflow) return false;
        void* block = allocator_.acquire(static_cast<size_t>(bytes), allocator_.context);
        if (!block) return false;
        blocks_.push_back(block);
        fit.lay_out(static_cast<char*>(block));
        return true;
    }

private:
    const Allocator& allocator_;
    std::vector<void*> blocks_;
};

// False when the fit is out of domain or its storage cannot be had; `started`
// tells whether the fit itself had begun.
template <class Lanes>
bool run_threaded(Order order, const Arguments& args, int members, const Allocator& allocator, const Sink& sink,
                  bool& started, TeamProbe* probe) {
    Fit<Lanes> leader(order, args, sink, exp_log::c_library(), kExpLogPath<Lanes>);
    if (!leader.in_domain()) return false;
    Storage storage(allocator);
    if (!storage.lay_out(leader)) return false;
    // Helpers see no observations and the short mode, so that they carry
    // no per-observation arrays; they never write a line.
    static constexpr int32_t kNoObservations = 0, kConstrained = 1;
    Arguments helper_args = args;
    helper_args.n_obs = &kNoObservations;
    helper_args.constrain = &kConstrained;
    static constexpr Sink kSilent{nullptr, nullptr, nullptr};
    std::vector<Fit<Lanes>> helpers;
    helpers.reserve(static_cast<size_t>(members - 1));
    std::vector<Fit<Lanes>*> laid_out;
    laid_out.reserve(helpers.capacity());
    for (int m = 1; m < members; ++m) {
        helpers.emplace_back(order, helper_args, kSilent, exp_log::c_library(), kExpLogPath<Lanes>);
        // Storage that cannot be had only means fewer members.
        if (!storage.lay_out(helpers.back())) break;
        laid_out.push_back(&helpers.back());
    }
    BlockTeam<Lanes> team(leader, std::move(laid_out), probe);
    Iteration iteration(order, args, leader.sums(), sink, leader.start_room(), &leader);
    started = true;
    team.run_fit(iteration);
    return true;
}

}  // namespace
}  // namespace zaltruvmix::em
