// The passes of one fit over its observations on one thread: the caller's
// arguments, the sizes, and the working arrays laid out on one block. The
// passes are defined in e_step.hpp (densities and responsibilities),
// variance_pass.hpp (the variance sums and the moments' detail lines) and
// caller_passes.hpp (a pass as the iteration asks for it); the iteration that
// asks for them is iteration.hpp's.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/exp_log.hpp"
#include "common/lanes.hpp"
#include "configuration_space/configuration_space.hpp"
#include "em_fit/block_fold.hpp"
#include "em_fit/fit.hpp"
#include "em_fit/iteration.hpp"
#include "em_fit/row_moments.hpp"
#include "em_fit/trace.hpp"
#include "em_fit/working_storage.hpp"

namespace zaltruvmix::em {

// Rows up to this many configurations run sixteen observations per lane
// vector, so that the fixed cost of each step of a row is shared by that many.
inline constexpr int64_t kSmallRow = 32;

// The exp and log of an engine path: as wide as its registers, and the C
// library's calls on SSE2 alone.
template <class Lanes>
inline constexpr exp_log::Path kExpLogPath = Lanes::kRegisterWidth == 8   ? exp_log::Path::kAvx512
                                             : Lanes::kRegisterWidth == 4 ? exp_log::Path::kAvx2
                                                                          : exp_log::Path::kScalar;

template <class Lanes>
class Fit final : public ObservationLines {
    static constexpr int32_t kLanes = Lanes::kWidth;
    // Wide rows add their first lane's E and pattern terms in the weighting
    // loop, where the divisions leave time for the chain of adds; in a small
    // row that loop is too short to hide it (measured: 10% slower).
    static constexpr bool kSumWhileWeighting = kLanes == 2;

public:
    // `reference`: the exp and log whose bits the fit reproduces; other than
    // the C library's only in tests of the check that chooses the routines.
    // `widest`: the widest vector exp and log the fit may call.
    Fit(Order order, const Arguments& a, const Sink& sink,
        const exp_log::Reference& reference = exp_log::c_library(),
        exp_log::Path widest = exp_log::Path::kAvx512)
        : order_(order),
          a_(a),
          sink_(sink),
          tracing_(sink.line != nullptr),
          n_obs_(*a.n_obs),
          n_level_(*a.n_level),
          n_var_(*a.n_var),
          n_pattern_(*a.n_pattern),
          n_config_(config_count(n_level_, n_var_)),
          nvl_(checked::product(n_var_, n_level_)),
          n_blocks_(n_obs_ >= 0 ? (int64_t{n_obs_} + kLanes - 1) / kLanes : 0),
          constrained_(*a.constrain >= 1),
          exp_log_(exp_log::choose(reference, widest)),
          keeps_moment_terms_(!constrained_ && tracing_) {}

    // Callers pass pos = 1 and the drivers rely on it: the walks of a fit
    // always start at the first position.
    bool in_domain() const {
        return *a_.pos == 1 && n_var_ >= 1 && n_level_ >= 1 && n_config_ >= 1 && n_obs_ >= 0 && n_pattern_ >= 0;
    }

    // Lays out the working storage on `block` and reads the configuration
    // codes, or only measures it when null; returns the bytes needed, or
    // checked::kOverflow.
    int64_t lay_out(char* block) {
        Arena arena;
        arena.place(block);
        e_ = arena.take<Lanes>(nvl_);
        exponent_ = arena.take<Lanes>(nvl_);
        r_ = arena.take<double>(nvl_);
        // Each observation's density and logarithm, for the detailed trace's
        // lines and a chunk's answers only; the log-likelihood folds them a
        // run of observations at a time.
        const bool kept = keeps_densities_ || (!constrained_ && tracing_);
        density_ = kept ? arena.take<double>(n_obs_) : nullptr;
        log_density_ = kept ? arena.take<double>(n_obs_) : nullptr;
        loglik_run_ = arena.take<double>(kFoldRun<Lanes>);
        diag_code_ = arena.take<int64_t>(n_level_);
        diag_acc_ = arena.take<double>(n_level_);
        pattern_acc_ = arena.take<double>(checked::sum(n_pattern_, 1));
        pattern_steps_ = arena.take<FoldSteps<Lanes>>(n_pattern_);
        num_sum_ = arena.take<double>(nvl_);
        den_sum_ = arena.take<double>(nvl_);
        sig_sum_ = arena.take<double>(nvl_);
        const int64_t per_obs = keeps_moment_terms_ ? checked::product(n_obs_, nvl_) : 0;
        obs_num_ = arena.take<double>(per_obs);
        obs_den_ = arena.take<double>(per_obs);
        obs_sig_ = variance_terms_over_means_ ? obs_num_ : arena.take<double>(per_obs);
        // The detailed trace's long runs of lines gather here when the sink
        // takes them whole.
        run_room_ = arena.take<char>(!constrained_ && tracing_ && sink_.lines ? trace::kRunBytes : 0);
        row_num_ = arena.take<Lanes>(nvl_);
        row_den_ = arena.take<Lanes>(nvl_);
        row_sig_ = arena.take<Lanes>(nvl_);
        xb_ = arena.take<Lanes>(n_var_);
        moments_.lay_out(arena, n_level_, n_var_, n_config_);
        zb_ = arena.take<Lanes>(n_config_);
        phi_ = arena.take<Lanes>(n_config_);
        buf_a_ = arena.take<Lanes>(n_config_);
        buf_b_ = arena.take<Lanes>(n_config_);
        code_weight_ = arena.take<double>(n_config_);
        code_pi_ = arena.take<double>(n_config_);
        code_mask_ = arena.take<uint64_t>(n_config_);
        pattern_slot_ = arena.take<int32_t>(n_config_);
        pattern_codes_ = arena.take<int32_t>(n_config_);
        pattern_group_end_ = arena.take<int64_t>(n_pattern_);
        start_ = arena.take<double>(checked::sum(checked::sum(n_level_, n_pattern_), checked::product(2, nvl_)));
        if (block) prepare_codes();
        return arena.needed();
    }

    // Where the passes leave their sums, and room for the iteration's copy
    // of the parameters.
    PassSums sums() {
        return {&total_, pattern_acc_, diag_acc_, num_sum_, den_sum_, sig_sum_, &loglik_sum_};
    }
    double* start_room() { return start_; }
    // The whole fit on the calling thread.
    void run();
    // The pass over every observation in order, as the iteration asks.
    void run_pass(Pass pass);
    // The detailed trace's lines of the last passes.
    void densities() override;
    void moments(int64_t k, bool variances) override;

    // A member of a thread team, laid out for no observations: its blocks
    // write the leader's densities and logarithms where it keeps them.
    void share_densities_of(const Fit& leader) {
        n_obs_ = leader.n_obs_;
        n_blocks_ = leader.n_blocks_;
        density_ = leader.density_;
        log_density_ = leader.log_density_;
    }

    // The block passes, which the runners of a pass compose (run_pass, the
    // thread team of block_team.hpp, a chunk's engine), and the arrays they
    // read and leave. A block's observations are in block_obs_, its rows of
    // z in zb_ and its moment terms in row_num_, row_den_ and row_sig_.
    // E-step passes (e_step.hpp).
    void take_parameters();
    void refresh_code_weights();
    void reset_sums();
    void evaluate_block(int64_t b);
    void gather_block(int64_t b);
    void weight_block(bool sums);
    void accumulate_block(int32_t from_lane);  // the two below
    void accumulate_z_sums(int32_t from_lane);
    void accumulate_moments(bool sums);
    // For a plain fold of some pattern masses over blocks a runner gathers:
    // the codes of patterns[0 .. n) group after group and where each group
    // ends, and each gathered block's rows of z into sums[i] over group i,
    // in observation order.
    void codes_of_patterns(const int32_t* patterns, int32_t n, std::vector<int32_t>& codes,
                           std::vector<int64_t>& group_end) const;
    void fold_code_groups(int32_t n, const int32_t* codes, const int64_t* group_end, double* sums);
    // The same over observations first .. end - 1 from z as it lies, each
    // sum's chain in a register: for a few codes, where transposing the
    // rows into blocks would cost more than the adds.
    void fold_code_groups_of_rows(int64_t first, int64_t end, int32_t n, const int32_t* codes, const int64_t* group_end,
                                  double* sums) const;
    // Whether a plain fold of `codes` codes a row reads z as it lies: below
    // a quarter of the codes (most misses are a tie in one or two masses);
    // above, replay over gathered blocks, whose transposition then pays.
    bool folds_rows_as_they_lie(int64_t codes) const { return codes * 4 < n_config_; }
    template <class At>
    void add_lanes(int64_t n, At&& at) const;
    // The variance pass (variance_pass.hpp).
    void variance_sums_of_blocks(int64_t first, int64_t end, bool sums);
    // Per-observation terms of (variable, level) k, in observation order, as
    // their trace lines read them.
    int64_t at(int32_t obs, int64_t k) const { return k * n_obs_ + obs; }
    // Calls kernel with the level count as a compile-time constant for the
    // common small cases, 0 (taken at run time) otherwise.
    template <class Kernel>
    void by_levels(Kernel&& kernel) {
        switch (n_level_) {
            case 2: return kernel(std::integral_constant<int32_t, 2>());
            case 3: return kernel(std::integral_constant<int32_t, 3>());
            case 4: return kernel(std::integral_constant<int32_t, 4>());
            default: return kernel(std::integral_constant<int32_t, 0>());
        }
    }

    Order order_;
    Arguments a_;
    const Sink& sink_;
    bool tracing_;  // lines are wanted: the detail loops run only then
    int32_t n_obs_, n_level_, n_var_, n_pattern_;
    int64_t n_config_, nvl_, n_blocks_;
    bool constrained_;
    exp_log::Routines exp_log_;  // vector routines if they passed their check
    double total_ = 0.0;         // E, as the sums stand
    double loglik_sum_ = 0.0;    // of the last density pass

    Lanes* e_;         // normal exponential factors of the current block
    Lanes* exponent_;  // their exponents
    double *r_, *density_, *log_density_, *diag_acc_, *pattern_acc_, *num_sum_, *den_sum_, *sig_sum_;
    double *obs_num_, *obs_den_, *obs_sig_;  // per observation, where keeps_moment_terms_
    // Every observation's moment terms, which the detailed trace's lines
    // read: kept for that trace, unless a host that reads them too sets it
    // before lay_out.
    bool keeps_moment_terms_;
    // Set before lay_out by a host that needs no mean terms once the
    // variance terms are made (a chunk keeps one pass's terms at a time).
    bool variance_terms_over_means_ = false;
    // Set before lay_out by a host that reads every observation's density
    // and logarithm, which the fit keeps otherwise only for the trace; where
    // none are kept, density_ and log_density_ are null.
    bool keeps_densities_ = false;
    double* loglik_run_;  // the log densities of a run of observations, kFoldRun of them
    char* run_room_;  // trace::kRunBytes, or null when lines go out one at a time
    Lanes *row_num_, *row_den_, *row_sig_, *xb_;
    RowMoments<Lanes> moments_;
    Lanes *zb_, *phi_, *buf_a_, *buf_b_;  // one row of a block each; zb_ is the block's z
    Lanes block_density_;                  // the block's mixture densities
    Lanes block_log_density_;              // and their logarithms
    double* code_weight_;                  // alpha of each code's pattern, 1.0 where it has none
    double* code_pi_;                      // pi of each diagonal code, 1.0 elsewhere
    uint64_t* code_mask_;                  // all ones where a code has a pattern
    int32_t* pattern_slot_;                // its pattern's accumulator, n_pattern where it has none
    int32_t* pattern_codes_;               // the codes of each pattern in turn, ascending
    int64_t* pattern_group_end_;           // where each pattern's codes end in pattern_codes_
    FoldSteps<Lanes>* pattern_steps_;      // of each pattern mass's fold over a block
    double* start_;  // the iteration's copy of the parameters
    int64_t* diag_code_;
    int32_t block_obs_[kLanes];  // observation of each lane of the current block
    int32_t block_lanes_ = 0;    // lanes that hold an observation of their own
    bool any_pattern_ = false;   // some configuration has a pattern weight

private:
    double* row(int32_t obs) { return a_.z + static_cast<int64_t>(obs) * n_config_; }
    const double* x_row(int32_t obs) const { return a_.x + static_cast<int64_t>(obs) * n_var_; }
    int32_t lanes_of(int64_t b) const { return static_cast<int32_t>(std::min<int64_t>(kLanes, n_obs_ - b * kLanes)); }
    // Observation of a lane; lanes past the last observation repeat it and
    // their results are dropped.
    int32_t obs_of(int64_t b, int32_t lane) const {
        return static_cast<int32_t>(std::min<int64_t>(b * kLanes + lane, n_obs_ - 1));
    }

    void densities_of_blocks(bool respond);
    template <int32_t kL>
    Lanes pattern_part();
    void prepare_codes();
    void load_block_data(int64_t b);
    void keep_terms(const Lanes* terms, double* columns) const;
};

}  // namespace zaltruvmix::em
