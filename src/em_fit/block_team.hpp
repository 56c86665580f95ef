// The density passes of a fit, split over a team of threads by blocks of
// observations. The work of one observation (normal factors, component and
// mixture densities, their logarithm, its weighted row of z) depends on no
// other observation, so members compute disjoint blocks, each with working
// arrays of its own. Every sum over observations is then taken by the calling
// thread from z in observation order, exactly as the sequential fit takes it,
// and the trace is written by the calling thread alone.
#pragma once
#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "em_fit/e_step.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/m_step.hpp"
#include "parallel/fold_replay.hpp"
#include "parallel/thread_team.hpp"

namespace zaltruvmix::em {

template <class Lanes>
class BlockTeam {
    static constexpr int32_t kLanes = Lanes::kWidth;
    // About this many cells (observations x configurations) per chunk that a
    // member claims: small enough that the calling thread adds a chunk's rows
    // while they are still in the shared cache, large enough that claiming
    // costs little.
    static constexpr int64_t kChunkCells = 8192;

public:
    // The leader is the fit the calling thread runs; each helper lends the
    // working arrays of one more member.
    BlockTeam(Fit<Lanes>& leader, std::vector<Fit<Lanes>*> helpers)
        : leader_(leader),
          helpers_(std::move(helpers)),
          n_obs_(leader.n_obs_),
          nvl_(leader.nvl_),
          blocks_per_chunk_(std::max<int64_t>(1, kChunkCells / checked::product(kLanes, leader.n_config_))),
          n_chunks_((leader.n_blocks_ + blocks_per_chunk_ - 1) / blocks_per_chunk_),
          ready_(n_chunks_),
          total_summaries_(n_chunks_),
          num_terms_(checked_count(n_obs_, nvl_)),
          den_terms_(num_terms_.size()),
          sig_terms_(num_terms_.size()) {
        for (Fit<Lanes>* h : helpers_) {
            // Helpers were laid out for no observations: they write the
            // leader's densities, and take its observation count.
            h->n_obs_ = leader.n_obs_;
            h->n_blocks_ = leader.n_blocks_;
            h->density_ = leader.density_;
            h->log_density_ = leader.log_density_;
            h->prepare_codes();
        }
        leader.team_ = this;
        leader.run_densities_ = [](void* team, DensityPass pass) { static_cast<BlockTeam*>(team)->densities(pass); };
        leader.run_variance_sums_ = [](void* team) { static_cast<BlockTeam*>(team)->variance_sums(); };
    }

private:
    static size_t checked_count(int64_t a, int64_t b) {
        const int64_t n = checked::product(a, b);
        if (n == checked::kOverflow) throw std::bad_alloc();
        return static_cast<size_t>(n);
    }
    Fit<Lanes>& member(const parallel::Worker& w) {
        return w.index() == 0 ? leader_ : *helpers_[static_cast<size_t>(w.index() - 1)];
    }
    int members() const { return static_cast<int>(helpers_.size()) + 1; }
    int64_t first_block(size_t chunk) const { return static_cast<int64_t>(chunk) * blocks_per_chunk_; }
    int64_t end_block(size_t chunk) const { return std::min(first_block(chunk) + blocks_per_chunk_, leader_.n_blocks_); }
    int64_t first_obs(size_t chunk) const { return first_block(chunk) * kLanes; }
    int64_t end_obs(size_t chunk) const { return std::min<int64_t>(end_block(chunk) * kLanes, n_obs_); }
    const double* row(int64_t obs) const { return leader_.a_.z + obs * leader_.n_config_; }

    // The moment terms of the observations of the block just weighted by `f`.
    void keep_block_terms(Fit<Lanes>& f) {
        f.by_levels([&](auto levels) { f.moments_.template means<levels()>(f.zb_, f.xb_, f.row_num_, f.row_den_); });
        for (int32_t lane = 0; lane < f.block_lanes_; ++lane) {
            const int64_t obs = f.block_obs_[lane];
            for (int64_t k = 0; k < nvl_; ++k) {
                num_terms_[static_cast<size_t>(k * n_obs_ + obs)] = f.row_num_[k][lane];
                den_terms_[static_cast<size_t>(k * n_obs_ + obs)] = f.row_den_[k][lane];
            }
            if (!leader_.constrained_)
                for (int64_t k = 0; k < nvl_; ++k) {
                    leader_.obs_num_[leader_.at(static_cast<int32_t>(obs), k)] = f.row_num_[k][lane];
                    leader_.obs_den_[leader_.at(static_cast<int32_t>(obs), k)] = f.row_den_[k][lane];
                }
        }
    }

    // Sums of per-observation terms, chain k over terms[k * n_obs ...], each
    // chain whole on one member.
    void fold_columns(const parallel::Worker& w, const std::vector<double>* const* columns, double* const* sums,
                      int n_sets) {
        const auto [first, last] = w.share(static_cast<size_t>(nvl_) * static_cast<size_t>(n_sets));
        for (size_t q = first; q < last; ++q) {
            const size_t set = q / static_cast<size_t>(nvl_), k = q % static_cast<size_t>(nvl_);
            const double* terms = columns[set]->data() + k * static_cast<size_t>(n_obs_);
            double s = sums[set][k];
            for (int64_t obs = 0; obs < n_obs_; ++obs) s = ordered::add(s, terms[obs]);
            sums[set][k] = s;
        }
    }

    void densities(DensityPass pass) {
        const bool respond = pass != DensityPass::densities, sums = pass == DensityPass::z_and_sums;
        for (Fit<Lanes>* h : helpers_) {
            std::copy(leader_.r_, leader_.r_ + nvl_, h->r_);
            h->refresh_code_weights();
        }
        for (std::atomic<bool>& r : ready_) r.store(false, std::memory_order_relaxed);
        std::atomic<size_t> next{0};
        const double total_start = leader_.total_;
        auto body = [&](parallel::Worker& w) {
            Fit<Lanes>& f = member(w);
            const bool leader = sums && w.index() == 0;  // the one that adds up
            size_t added = 0;  // chunks whose terms the leader has added to the sums
            // Chunks are claimed in order; the leader adds each finished
            // chunk's terms to E, the pattern and the diagonal masses as soon
            // as every chunk before it is in, and computes chunks of its own
            // while none is ready.
            for (;;) {
                if (leader)
                    while (added < n_chunks_ && ready_[added].load(std::memory_order_acquire)) add_chunk(added++);
                const size_t c = next.fetch_add(1, std::memory_order_relaxed);
                if (c >= n_chunks_) break;
                for (int64_t b = first_block(c); b < end_block(c); ++b) {
                    f.evaluate_block(b);
                    if (!respond) continue;
                    f.weight_block(false);
                    if (sums) keep_block_terms(f);
                }
                if (sums) summarise_total(c, total_start);
                ready_[c].store(true, std::memory_order_release);
            }
            if (!sums) return;
            if (leader)
                for (int spins = 0; added < n_chunks_; ++spins) {
                    if (ready_[added].load(std::memory_order_acquire)) {
                        add_chunk(added++);
                        spins = 0;
                    } else if (spins > 1000) {
                        std::this_thread::yield();
                    }
                }
            w.sync();  // every observation's moment terms are in
            const std::vector<double>* columns[] = {&num_terms_, &den_terms_};
            double* sums[] = {leader_.num_sum_, leader_.den_sum_};
            fold_columns(w, columns, sums, 2);
        };
        parallel::Team::run(members(), body);
    }

    // The chunk's share of E's chain, summarised while its rows are in this
    // member's cache. Each row of fresh responsibilities adds about one, so
    // E before a chunk is guessed from the rows before it; a wrong guess
    // only means that the calling thread adds the chunk's terms itself.
    void summarise_total(size_t c, double total_start) {
        parallel::SummaryBuilder builder(parallel::binade_of(total_start + static_cast<double>(first_obs(c))));
        for (int64_t obs = first_obs(c); obs < end_obs(c); ++obs) {
            const double* z = row(obs);
            builder.add_range(static_cast<size_t>(leader_.n_config_), [z](size_t i) { return z[i]; });
        }
        total_summaries_[c] = builder.finish();
    }

    // A chunk's rows of z added to E, the pattern and the diagonal masses,
    // observation by observation, as the sequential fit adds them: E by the
    // chunk's summary where it holds.
    void add_chunk(size_t c) {
        Fit<Lanes>& f = leader_;
        const std::optional<double> total = parallel::fold_by_summary(f.total_, total_summaries_[c]);
        if (total) {
            f.total_ = *total;
        } else {
            double s = f.total_;
            for (int64_t obs = first_obs(c); obs < end_obs(c); ++obs) {
                const double* z = row(obs);
                for (int64_t code = 0; code < f.n_config_; ++code) s = ordered::add(s, z[code]);
            }
            f.total_ = s;
        }
        for (int64_t obs = first_obs(c); obs < end_obs(c); ++obs) {
            const double* z = row(obs);
            if (f.any_pattern_)
                for (int64_t code = 0; code < f.n_config_; ++code) {
                    double& slot = f.pattern_acc_[f.pattern_slot_[code]];
                    slot = ordered::add(slot, z[code]);
                }
            for (int32_t l = 0; l < f.n_level_; ++l) f.diag_acc_[l] = ordered::add(f.diag_acc_[l], z[f.diag_code_[l]]);
        }
    }

    void variance_sums() {
        auto body = [&](parallel::Worker& w) {
            Fit<Lanes>& f = member(w);
            const auto [first, last] = w.share(static_cast<size_t>(leader_.n_blocks_));
            for (size_t b = first; b < last; ++b) {
                f.gather_block(static_cast<int64_t>(b));
                f.by_levels([&](auto levels) { f.moments_.template variances<levels()>(f.zb_, f.xb_, leader_.a_.mu, f.row_sig_); });
                for (int32_t lane = 0; lane < f.block_lanes_; ++lane) {
                    const int64_t obs = f.block_obs_[lane];
                    for (int64_t k = 0; k < nvl_; ++k) sig_terms_[static_cast<size_t>(k * n_obs_ + obs)] = f.row_sig_[k][lane];
                    if (!leader_.constrained_)
                        for (int64_t k = 0; k < nvl_; ++k)
                            leader_.obs_sig_[leader_.at(static_cast<int32_t>(obs), k)] = f.row_sig_[k][lane];
                }
            }
            w.sync();
            const std::vector<double>* columns[] = {&sig_terms_};
            double* sums[] = {leader_.sig_sum_};
            fold_columns(w, columns, sums, 1);
        };
        parallel::Team::run(members(), body);
    }

    Fit<Lanes>& leader_;
    std::vector<Fit<Lanes>*> helpers_;
    int64_t n_obs_, nvl_;
    int64_t blocks_per_chunk_;
    size_t n_chunks_;
    std::vector<std::atomic<bool>> ready_;  // by chunk: its rows of z and moment terms are written
    std::vector<parallel::ChunkSummary> total_summaries_;  // by chunk: its part of E's chain
    std::vector<double> num_terms_, den_terms_, sig_terms_;         // by (variable, level), then observation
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
                  bool& started) {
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
    BlockTeam<Lanes> team(leader, std::move(laid_out));
    started = true;
    leader.run();
    return true;
}

}  // namespace
}  // namespace zaltruvmix::em
