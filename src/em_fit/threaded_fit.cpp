// The density passes of a fit, split over a team of threads by blocks of
// observations. The work of one observation (normal factors, component and
// mixture densities, their logarithm, its weighted row of z) depends on no
// other observation, so members compute disjoint blocks, each with working
// arrays of its own. Every sum over observations is then taken by the calling
// thread from z in observation order, exactly as the sequential fit takes it,
// and the trace is written by the calling thread alone.
#include "em_fit/threaded_fit.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "em_fit/e_step.hpp"
#include "em_fit/fit_state.hpp"
#include "em_fit/m_step.hpp"
#include "parallel/thread_count.hpp"
#include "parallel/thread_team.hpp"

namespace zaltruvmix::em {

extern template class Fit<lanes::Lanes<16>>;
extern template class Fit<lanes::Lanes<2>>;

template <class Lanes>
class BlockTeam {
public:
    // The leader is the fit the calling thread runs; each helper lends the
    // working arrays of one more member.
    BlockTeam(Fit<Lanes>& leader, std::vector<Fit<Lanes>*> helpers) : leader_(leader), helpers_(std::move(helpers)) {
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
        leader.run_densities_ = [](void* team, bool respond) { static_cast<BlockTeam*>(team)->densities(respond); };
    }

private:
    void densities(bool respond) {
        for (Fit<Lanes>* h : helpers_) {
            std::copy(leader_.r_, leader_.r_ + leader_.nvl_, h->r_);
            h->refresh_code_weights();
        }
        auto body = [&](parallel::Worker& w) {
            Fit<Lanes>& f = w.index() == 0 ? leader_ : *helpers_[static_cast<size_t>(w.index() - 1)];
            const auto [first, last] = w.share(static_cast<size_t>(leader_.n_blocks_));
            for (size_t b = first; b < last; ++b) {
                f.evaluate_block(static_cast<int64_t>(b));
                if (respond) f.weight_block(false);
            }
        };
        parallel::Team::run(static_cast<int>(helpers_.size()) + 1, body);
        if (!respond) return;
        // The sums, in observation order, from the rows just written.
        for (int64_t b = 0; b < leader_.n_blocks_; ++b) {
            leader_.gather_block(b);
            leader_.accumulate_block(0);
        }
    }

    Fit<Lanes>& leader_;
    std::vector<Fit<Lanes>*> helpers_;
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
    Fit<Lanes> leader(order, args, sink);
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
        helpers.emplace_back(order, helper_args, kSilent);
        // Storage that cannot be had only means fewer members.
        if (!storage.lay_out(helpers.back())) break;
        laid_out.push_back(&helpers.back());
    }
    BlockTeam<Lanes> team(leader, std::move(laid_out));
    started = true;
    leader.run();
    return true;
}

int64_t cells_of(const Arguments& args) {
    const int64_t n_config = config_count(*args.n_level, *args.n_var);
    const int64_t n_obs = *args.n_obs;
    return n_config > 0 && n_obs > 0 ? checked::product(n_obs, n_config) : 0;
}

}  // namespace

void fit_threaded(Order order, const Arguments& args, int32_t n_threads, const Allocator& allocator,
                  const Sink& sink, int64_t cells_per_thread) noexcept {
    const std::optional<int> threads = parallel::resolve_thread_count(n_threads);
    if (!threads) {
        *args.loglik = std::numeric_limits<double>::quiet_NaN();
        *args.converged = -1;
        return;
    }
    const int64_t cells = cells_of(args);
    const int64_t useful = cells == checked::kOverflow ? *threads : cells / cells_per_thread;
    const int members = static_cast<int>(std::min<int64_t>(*threads, useful));
    if (members <= 1) return fit(order, args, allocator, sink);
    bool done = false, started = false;
    try {
        const int64_t n_config = config_count(*args.n_level, *args.n_var);
        done = n_config <= kSmallRow ? run_threaded<lanes::Lanes<16>>(order, args, members, allocator, sink, started)
                                     : run_threaded<lanes::Lanes<2>>(order, args, members, allocator, sink, started);
    } catch (...) {
        // The helpers' bookkeeping may run out of memory before the fit
        // starts: the fit then runs on one thread.
        if (!started) return fit(order, args, allocator, sink);
    }
    if (!done) {
        *args.loglik = std::numeric_limits<double>::quiet_NaN();
        *args.converged = -1;
    }
}

}  // namespace zaltruvmix::em
