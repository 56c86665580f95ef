// Both fitting drivers. One implementation: the drivers differ only in where
// the responsibility step stands in the iteration.
//
// The result is bit-identical to running the building blocks one call at a
// time, because every sum keeps its terms and order. What is saved:
// - normal factors once per (observation, variable, level) and parameter set;
// - prefix products shared along the walk over configurations;
// - the mixture density once per observation, taken from the log-likelihood
//   evaluation that used the same parameters;
// - weighting, total, weight sums and moment sums fused into one pass per row;
// - trailing partial sums of a row shared by every variable's denominator;
// - the responsibility mass of the mean update reused by the variance update.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "configuration_space/configuration_space.hpp"
#include "densities/kernels.hpp"
#include "em_fit/fit.hpp"
#include "em_fit/trace.hpp"
#include "zaltruvmix.h"

namespace zaltruvmix::em {

Allocator system_allocator() {
    return {[](size_t bytes, void*) { return std::malloc(bytes); }, [](void* block, void*) { std::free(block); },
            nullptr};
}

namespace {

using trace::Line;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int64_t power(int32_t base, int32_t exponent) {
    int64_t p = 1;
    for (int32_t j = 0; j < exponent; ++j) p *= base;
    return p;
}

// Alignment of every array of the working storage (the widest lane vector's).
constexpr int64_t kArenaAlignment = 64;

// Carves one block of working storage into typed arrays, each aligned to
// kArenaAlignment: an allocator promises only 16 bytes, so the base is
// aligned here and the block must be needed() bytes long.
class Arena {
public:
    template <class T>
    T* take(int64_t count) {
        T* p = base_ ? reinterpret_cast<T*>(base_ + used_) : nullptr;
        used_ += round_up(count * static_cast<int64_t>(sizeof(T)));
        return p;
    }
    void place(char* block) {
        const auto misalignment = static_cast<int64_t>(reinterpret_cast<uintptr_t>(block) % kArenaAlignment);
        base_ = block ? block + (misalignment ? kArenaAlignment - misalignment : 0) : nullptr;
        used_ = 0;
    }
    int64_t needed() const { return used_ + kArenaAlignment - 1; }

private:
    static int64_t round_up(int64_t bytes) { return (bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment; }
    char* base_ = nullptr;
    int64_t used_ = 0;
};

// Observations side by side: each lane runs exactly the scalar sequence of
// its own observation, so vectorising across observations keeps every bit.
// Two lanes fill an SSE2 register, which every x86-64 processor has; small
// rows take sixteen, so that the fixed cost of each step of a row is shared by
// that many observations.
template <int32_t W>
struct WideLanes {
    static_assert(W % 2 == 0, "lanes come in SSE2 pairs");
    static constexpr int32_t kPairs = W / 2;
    alignas(W * sizeof(double) < kArenaAlignment ? W * sizeof(double) : kArenaAlignment) ordered::Pair p[kPairs];
    double& operator[](int32_t i) { return reinterpret_cast<double*>(p)[i]; }
    double operator[](int32_t i) const { return reinterpret_cast<const double*>(p)[i]; }
};
using SseLanes = WideLanes<2>;

// Pair i of an operand: of a lane vector, or a double broadcast to a pair.
template <int32_t W>
inline ordered::Pair pair_at(const WideLanes<W>& a, int32_t i) { return a.p[i]; }
inline ordered::Pair pair_at(ordered::Pair a, int32_t) { return a; }

template <int32_t W, class A, class B, class PairOp>
inline WideLanes<W> pairwise(const A& a, const B& b, PairOp op) {
    WideLanes<W> r;
    for (int32_t i = 0; i < WideLanes<W>::kPairs; ++i) r.p[i] = op(pair_at(a, i), pair_at(b, i));
    return r;
}

// Pair by pair; + and * in the written order (see ordered_arithmetic.hpp), -
// and / with the compiler's vector arithmetic, as they cannot be reordered.
#define ZALTRUVMIX_LANE_OPERATOR(OP, PAIR_OP)                                                          \
    template <int32_t W>                                                                               \
    inline WideLanes<W> operator OP(const WideLanes<W>& a, const WideLanes<W>& b) {                    \
        return pairwise<W>(a, b, [](ordered::Pair x, ordered::Pair y) { return PAIR_OP; });            \
    }                                                                                                  \
    template <int32_t W>                                                                               \
    inline WideLanes<W> operator OP(const WideLanes<W>& a, double b) {                                 \
        return pairwise<W>(a, ordered::Pair{b, b}, [](ordered::Pair x, ordered::Pair y) { return PAIR_OP; }); \
    }                                                                                                  \
    template <int32_t W>                                                                               \
    inline WideLanes<W> operator OP(double a, const WideLanes<W>& b) {                                 \
        return pairwise<W>(ordered::Pair{a, a}, b, [](ordered::Pair x, ordered::Pair y) { return PAIR_OP; }); \
    }
ZALTRUVMIX_LANE_OPERATOR(+, ordered::add(x, y))
ZALTRUVMIX_LANE_OPERATOR(*, ordered::mul(x, y))
ZALTRUVMIX_LANE_OPERATOR(-, x - y)
ZALTRUVMIX_LANE_OPERATOR(/, x / y)
#undef ZALTRUVMIX_LANE_OPERATOR

// The kernels' add and mul on lanes, found by argument lookup.
template <int32_t W, class B>
inline WideLanes<W> add(const WideLanes<W>& a, const B& b) { return a + b; }
template <int32_t W>
inline WideLanes<W> add(double a, const WideLanes<W>& b) { return a + b; }
template <int32_t W, class B>
inline WideLanes<W> mul(const WideLanes<W>& a, const B& b) { return a * b; }
template <int32_t W>
inline WideLanes<W> mul(double a, const WideLanes<W>& b) { return a * b; }

// Rows up to this many configurations run sixteen observations per lane vector.
constexpr int64_t kSmallRow = 32;

template <class Lanes>
class Fit {
    static constexpr int32_t kLanes = static_cast<int32_t>(sizeof(Lanes) / sizeof(double));

public:
    Fit(Order order, const Arguments& a, const Sink& sink)
        : order_(order),
          a_(a),
          sink_(sink),
          tracing_(sink.line != nullptr),
          n_obs_(*a.n_obs),
          n_level_(*a.n_level),
          n_var_(*a.n_var),
          n_pattern_(*a.n_pattern),
          n_config_(config_count(n_level_, n_var_)),
          nvl_(static_cast<int64_t>(n_var_) * n_level_),
          n_blocks_((static_cast<int64_t>(n_obs_) + kLanes - 1) / kLanes),
          constrained_(*a.constrain >= 1) {}

    bool in_domain() const {
        return n_var_ >= 1 && n_level_ >= 1 && n_config_ >= 1 && n_obs_ >= 0 && n_pattern_ >= 0;
    }

    // Lays out the working storage on `block`, or only measures it when null.
    int64_t lay_out(char* block) {
        Arena arena;
        arena.place(block);
        e_ = arena.take<Lanes>(n_blocks_ * nvl_);
        r_ = arena.take<double>(nvl_);
        density_ = arena.take<double>(n_obs_);
        log_density_ = arena.take<double>(n_obs_);
        diag_code_ = arena.take<int64_t>(n_level_);
        diag_acc_ = arena.take<double>(n_level_);
        pattern_acc_ = arena.take<double>(n_pattern_);
        num_sum_ = arena.take<double>(nvl_);
        den_sum_ = arena.take<double>(nvl_);
        sig_sum_ = arena.take<double>(nvl_);
        const int64_t per_obs = constrained_ ? 0 : n_obs_ * nvl_;  // kept for the detailed trace only
        obs_num_ = arena.take<double>(per_obs);
        obs_den_ = arena.take<double>(per_obs);
        obs_sig_ = arena.take<double>(per_obs);
        row_num_ = arena.take<Lanes>(nvl_);
        row_den_ = arena.take<Lanes>(nvl_);
        row_sig_ = arena.take<Lanes>(nvl_);
        xb_ = arena.take<Lanes>(n_var_);
        d_ = arena.take<Lanes>(n_level_);
        tail_offset_ = arena.take<int64_t>(n_var_ + 1);
        int64_t tail_count = 0;
        for (int32_t k = n_var_ - 1; k >= 1; --k) {
            if (tail_offset_) tail_offset_[k] = tail_count;
            tail_count += n_level_ == 1 ? 1 : power(n_level_, k);
        }
        tails_ = arena.take<Lanes>(tail_count);
        zb_ = arena.take<Lanes>(n_config_);
        phi_ = arena.take<Lanes>(n_config_);
        buf_a_ = arena.take<Lanes>(n_config_);
        buf_b_ = arena.take<Lanes>(n_config_);
        code_alpha_ = arena.take<double>(n_config_);
        code_has_pattern_ = arena.take<unsigned char>(n_config_);
        return arena.needed();
    }

    void run();

private:
    double* row(int32_t obs) { return a_.z + static_cast<int64_t>(obs) * n_config_; }
    const double* x_row(int32_t obs) const { return a_.x + static_cast<int64_t>(obs) * n_var_; }
    int64_t at(int32_t obs, int64_t k) const { return static_cast<int64_t>(obs) * nvl_ + k; }
    int32_t lanes_of(int64_t b) const { return static_cast<int32_t>(std::min<int64_t>(kLanes, n_obs_ - b * kLanes)); }
    // Observation of a lane; lanes past the last observation repeat it and
    // their results are dropped.
    int32_t obs_of(int64_t b, int32_t lane) const {
        return static_cast<int32_t>(std::min<int64_t>(b * kLanes + lane, n_obs_ - 1));
    }

    void densities(bool responsibilities);
    void evaluate_block(int64_t b);
    void log_likelihood();
    void reset_sums();
    void refresh_code_weights();
    void load_block_data(int64_t b);
    void gather_block(int64_t b);
    void produce_block(int64_t b);
    void weight_block(const Lanes* phi);
    void accumulate_block();
    Lanes nested_total(Lanes* values, int32_t depth);
    // Row kernels, with the level count fixed at compile time for the common
    // small cases (kL = 0: taken from n_level_).
    template <int32_t kL, class Term>
    Lanes* tail_sums(const Lanes* z, int32_t v, Term&& term);
    template <int32_t kL>
    void head_sums(Lanes* fixed, int32_t v, Lanes* out);
    template <int32_t kL, class Term>
    void moment_of(const Lanes* z, int32_t v, Term&& term, Lanes* out);
    template <int32_t kL>
    void row_moments(const Lanes* z, Lanes* num, Lanes* den);
    template <int32_t kL>
    void row_variances(const Lanes* z, Lanes* sig);
    template <class Kernel>
    void by_levels(Kernel&& kernel);
    void update_weights();
    void update_means();
    void divide_moments(double* target, const double* sums, const double* obs_terms);
    void variances();
    void trace_moments(int32_t v, int32_t l, const double* obs_terms, double total, double value);
    bool apply_constraints();
    void finish(int32_t iterations, bool stopped);

    Line line() const { return Line(sink_); }

    Order order_;
    Arguments a_;
    const Sink& sink_;
    bool tracing_;  // lines are wanted: the detail loops run only then
    double weight_sum_ = 0.0;  // of the last weight update
    int32_t n_obs_, n_level_, n_var_, n_pattern_;
    int64_t n_config_, nvl_, n_blocks_;
    bool constrained_;
    double total_ = 0.0;  // E

    Lanes* e_;  // normal exponential factors, per block of observations
    double *r_, *density_, *log_density_, *diag_acc_, *pattern_acc_, *num_sum_, *den_sum_, *sig_sum_;
    double *obs_num_, *obs_den_, *obs_sig_;
    Lanes *row_num_, *row_den_, *row_sig_, *xb_, *d_, *tails_;
    Lanes *zb_, *phi_, *buf_a_, *buf_b_;  // one row of a block each; zb_ is the block's z
    double* code_alpha_;                   // alpha of each code's pattern, 0 where it has none
    unsigned char* code_has_pattern_;
    int64_t* diag_code_;
    int64_t* tail_offset_;  // where the tail sums of each depth start in tails_
    int32_t block_obs_[kLanes];  // observation of each lane of the current block
    int32_t block_lanes_ = 0;    // lanes that hold an observation of their own
    bool any_pattern_ = false;   // some configuration has a pattern weight
};

template <class Lanes>
template <class Kernel>
void Fit<Lanes>::by_levels(Kernel&& kernel) {
    switch (n_level_) {
        case 2: return kernel(std::integral_constant<int32_t, 2>());
        case 3: return kernel(std::integral_constant<int32_t, 3>());
        case 4: return kernel(std::integral_constant<int32_t, 4>());
        default: return kernel(std::integral_constant<int32_t, 0>());
    }
}

// Normal factors, mixture densities and their logarithms under the parameters
// as they stand. With `responsibilities`, each row of z is also rewritten from
// the same component densities and added to the sums of the next updates.
template <class Lanes>
void Fit<Lanes>::densities(bool responsibilities) {
    for (int64_t k = 0; k < nvl_; ++k) r_[k] = kernels::normal_root(a_.sigma2[k]);
    for (int64_t b = 0; b < n_blocks_; ++b) {
        evaluate_block(b);
        if (responsibilities) {
            weight_block(phi_);
            accumulate_block();
        }
    }
}

template <class Lanes>
void Fit<Lanes>::load_block_data(int64_t b) {
    block_lanes_ = lanes_of(b);
    for (int32_t lane = 0; lane < kLanes; ++lane) block_obs_[lane] = obs_of(b, lane);
    for (int32_t lane = 0; lane < kLanes; ++lane) {
        const double* x = x_row(block_obs_[lane]);
        for (int32_t j = 0; j < n_var_; ++j) xb_[j][lane] = x[j];
    }
}

// Leaves the component densities of the block's observations in phi_.
template <class Lanes>
void Fit<Lanes>::evaluate_block(int64_t b) {
    load_block_data(b);
    Lanes* e = e_ + b * nvl_;
    for (int32_t j = 0; j < n_var_; ++j)
        for (int32_t l = 0; l < n_level_; ++l) {
            const int64_t k = static_cast<int64_t>(j) * n_level_ + l;
            for (int32_t lane = 0; lane < kLanes; ++lane)
                e[k][lane] = kernels::normal_exp(xb_[j][lane], a_.mu[k], a_.sigma2[k]);
        }
    by_levels([&](auto levels) { kernels::component_densities<levels()>(e, r_, n_level_, n_var_, phi_, buf_b_); });
    // Without a single pattern configuration every term is +0.0, and so is
    // every nested sum of them.
    Lanes pattern = Lanes{};
    if (any_pattern_) {
        Lanes* term = buf_a_;
        for (int64_t c = 0; c < n_config_; ++c) term[c] = code_has_pattern_[c] ? code_alpha_[c] * phi_[c] : Lanes{};
        pattern = nested_total(term, n_var_);
    }
    // Diagonal part: one running sum over levels of density(l, ..., l) * pi[l].
    Lanes diagonal = Lanes{};
    for (int32_t l = 0; l < n_level_; ++l) {
        Lanes product = e[l] / r_[l];
        for (int32_t k = 1; k < n_var_; ++k) {
            const int64_t i = static_cast<int64_t>(k) * n_level_ + l;
            product = (product * e[i]) / r_[i];
        }
        diagonal = diagonal + product * a_.pi[l];
    }
    const Lanes d = diagonal + pattern;
    for (int32_t lane = 0; lane < block_lanes_; ++lane) {
        const int32_t obs = block_obs_[lane];
        density_[obs] = d[lane];
        log_density_[obs] = std::log(d[lane]);
    }
}

// Nested sum of a whole tree of `depth` positions held in `values` (which is
// overwritten); the other of buf_a_/buf_b_ is the second half of a ping-pong.
template <class Lanes>
Lanes Fit<Lanes>::nested_total(Lanes* values, int32_t depth) {
    if (n_level_ == 1) return depth > 0 ? 0.0 + values[0] : values[0];
    Lanes* from = values;
    Lanes* to = values == buf_b_ ? buf_a_ : buf_b_;
    int64_t count = power(n_level_, depth);
    for (int32_t k = 0; k < depth; ++k) {
        count /= n_level_;
        kernels::reduce_groups(from, to, count, n_level_, [](Lanes v) { return v; });
        std::swap(from, to);
    }
    return from[0];
}

template <class Lanes>
void Fit<Lanes>::log_likelihood() {
    double& loglik = *a_.loglik;
    loglik = 0;
    for (int32_t obs = 0; obs < n_obs_; ++obs) {
        loglik = ordered::add(loglik, log_density_[obs]);
        if (!constrained_ && tracing_) line().i(obs + 1).f(density_[obs]).f(log_density_[obs]).end();
    }
}

template <class Lanes>
void Fit<Lanes>::refresh_code_weights() {
    any_pattern_ = false;
    for (int64_t c = 0; c < n_config_; ++c) {
        const int32_t p = a_.pattern_of[c];
        code_has_pattern_[c] = 1 <= p && p <= n_pattern_;
        code_alpha_[c] = code_has_pattern_[c] ? a_.alpha[p - 1] : 0.0;
        any_pattern_ = any_pattern_ || code_has_pattern_[c];
    }
}

template <class Lanes>
void Fit<Lanes>::reset_sums() {
    total_ = 0;
    std::fill(diag_acc_, diag_acc_ + n_level_, 0.0);
    std::fill(pattern_acc_, pattern_acc_ + n_pattern_, 0.0);
    std::fill(num_sum_, num_sum_ + nvl_, 0.0);
    std::fill(den_sum_, den_sum_ + nvl_, 0.0);
}

// The block's rows of z, lane by lane, into zb_.
template <class Lanes>
void Fit<Lanes>::gather_block(int64_t b) {
    load_block_data(b);
    const double* rows[kLanes];
    for (int32_t lane = 0; lane < kLanes; ++lane) rows[lane] = row(block_obs_[lane]);
    for (int64_t c = 0; c < n_config_; ++c)
        for (int32_t lane = 0; lane < kLanes; ++lane) zb_[c][lane] = rows[lane][c];
}

// Responsibilities of the block from the factors of the last evaluation.
template <class Lanes>
void Fit<Lanes>::produce_block(int64_t b) {
    load_block_data(b);
    by_levels([&](auto levels) {
        kernels::component_densities<levels()>(e_ + b * nvl_, r_, n_level_, n_var_, zb_, buf_b_);
    });
    weight_block(zb_);
}

// Density ratio, then the pattern weight, then the diagonal weight, each its
// own multiplication, into zb_ and the block's rows of z; `phi` may be zb_.
template <class Lanes>
void Fit<Lanes>::weight_block(const Lanes* phi) {
    Lanes density;
    for (int32_t lane = 0; lane < kLanes; ++lane) density[lane] = density_[block_obs_[lane]];
    for (int64_t c = 0; c < n_config_; ++c) {
        const Lanes v = phi[c] / density;
        zb_[c] = code_has_pattern_[c] ? code_alpha_[c] * v : v;
    }
    for (int32_t l = 0; l < n_level_; ++l) zb_[diag_code_[l]] = a_.pi[l] * zb_[diag_code_[l]];
    for (int32_t lane = 0; lane < block_lanes_; ++lane) {
        double* z = row(block_obs_[lane]);
        for (int64_t c = 0; c < n_config_; ++c) z[c] = zb_[c][lane];
    }
}

// Everything the updates need from the block's rows of z (in zb_), added to
// the running sums in observation order.
template <class Lanes>
void Fit<Lanes>::accumulate_block() {
    const int32_t lanes = block_lanes_;
    double total = total_;
    for (int32_t lane = 0; lane < lanes; ++lane) {
        const double* z = row(block_obs_[lane]);
        for (int64_t c = 0; c < n_config_; ++c) {
            total = ordered::add(total, z[c]);
            if (code_has_pattern_[c]) {
                const int32_t p = a_.pattern_of[c] - 1;
                pattern_acc_[p] = ordered::add(pattern_acc_[p], z[c]);
            }
        }
        for (int32_t l = 0; l < n_level_; ++l) diag_acc_[l] = ordered::add(diag_acc_[l], z[diag_code_[l]]);
    }
    total_ = total;

    by_levels([&](auto levels) { row_moments<levels()>(zb_, row_num_, row_den_); });
    for (int32_t lane = 0; lane < lanes; ++lane) {
        const int32_t obs = block_obs_[lane];
        for (int64_t k = 0; k < nvl_; ++k) {
            num_sum_[k] = ordered::add(num_sum_[k], row_num_[k][lane]);
            den_sum_[k] = ordered::add(den_sum_[k], row_den_[k][lane]);
        }
        if (!constrained_)
            for (int64_t k = 0; k < nvl_; ++k) {
                obs_num_[at(obs, k)] = row_num_[k][lane];
                obs_den_[at(obs, k)] = row_den_[k][lane];
            }
    }
}

// Moment sums of one row. For variable v, the configurations with level l at
// v are the blocks (h*L + l)*B .. +B, B = L^(n-v), over the head prefixes h.
// Each block is summed over its tail positions, the fixed position adds 0.0 +
// that, and the head positions nest the results: level by level, every sum
// keeping its terms and order. With one level a chain of one-child sums is
// 0.0 + its leaf, however long.

// Sums over the tail positions v+1..n of term(leaf, level at v), leaving the
// L^v node values in buf_a_ or buf_b_; returns where.
template <class Lanes>
template <int32_t kL, class Term>
Lanes* Fit<Lanes>::tail_sums(const Lanes* z, int32_t v, Term&& term) {
    const int32_t L = kL > 0 ? kL : n_level_;
    const int64_t nodes = power(L, v);
    if (v == n_var_) {
        for (int64_t h = 0; h < nodes / L; ++h)
            for (int32_t l = 0; l < L; ++l) buf_a_[h * L + l] = term(z[h * L + l], l);
        return buf_a_;
    }
    if (L == 1) {
        buf_a_[0] = 0.0 + term(z[0], 0);
        return buf_a_;
    }
    const int64_t block = n_config_ / nodes;
    for (int64_t q = 0; q < nodes; ++q) {
        const int32_t level = static_cast<int32_t>(q % L);
        kernels::reduce_groups<kL>(z + q * block, buf_a_ + q * (block / L), block / L, L,
                                   [&](Lanes zc) { return term(zc, level); });
    }
    Lanes* from = buf_a_;
    Lanes* to = buf_b_;
    for (int64_t count = n_config_ / L; count > nodes;) {
        count /= L;
        kernels::reduce_groups<kL>(from, to, count, L, [](Lanes t) { return t; });
        std::swap(from, to);
    }
    return from;
}

// `fixed` holds 0.0 + tail sum for every node at depth v, as [L^(v-1)][L];
// nests the head positions for every level at once and writes the L results.
template <class Lanes>
template <int32_t kL>
void Fit<Lanes>::head_sums(Lanes* fixed, int32_t v, Lanes* out) {
    const int32_t L = kL > 0 ? kL : n_level_;
    if (L == 1) {
        out[0] = v > 1 ? 0.0 + fixed[0] : fixed[0];
        return;
    }
    Lanes* from = fixed;
    Lanes* to = fixed == buf_a_ ? buf_b_ : buf_a_;
    int64_t rows = power(L, v - 1);
    for (int32_t k = 1; k < v; ++k) {
        rows /= L;
        kernels::reduce_rows<kL>(from, to, rows, L);
        std::swap(from, to);
    }
    for (int32_t l = 0; l < L; ++l) out[l] = from[l];
}

template <class Lanes>
template <int32_t kL, class Term>
void Fit<Lanes>::moment_of(const Lanes* z, int32_t v, Term&& term, Lanes* out) {
    Lanes* t = tail_sums<kL>(z, v, term);
    const int64_t nodes = power(n_level_, v);
    for (int64_t q = 0; q < nodes; ++q) t[q] = 0.0 + t[q];
    head_sums<kL>(t, v, out);
}

template <class Lanes>
template <int32_t kL>
void Fit<Lanes>::row_moments(const Lanes* z, Lanes* num, Lanes* den) {
    const int32_t L = kL > 0 ? kL : n_level_, n = n_var_;
    // Tail sums of z itself at every depth n-1 .. 1, shared by all denominators.
    const Lanes* below = z;
    for (int32_t k = n - 1; k >= 1; --k) {
        Lanes* here = tails_ + tail_offset_[k];
        if (L == 1)
            here[0] = 0.0 + below[0];
        else
            kernels::reduce_groups<kL>(below, here, power(L, k), L, [](Lanes t) { return t; });
        below = here;
    }
    for (int32_t v = 1; v <= n; ++v) {
        const Lanes* tail = v == n ? z : tails_ + tail_offset_[v];
        const int64_t nodes = power(L, v);
        for (int64_t q = 0; q < nodes; ++q) buf_a_[q] = 0.0 + tail[q];
        head_sums<kL>(buf_a_, v, den + static_cast<int64_t>(v - 1) * L);
        const Lanes xv = xb_[v - 1];
        moment_of<kL>(z, v, [xv](Lanes zc, int32_t) { return zc * xv; }, num + static_cast<int64_t>(v - 1) * L);
    }
}

// Variance numerators about the new means: d is taken at the level the block
// gives variable v.
template <class Lanes>
template <int32_t kL>
void Fit<Lanes>::row_variances(const Lanes* z, Lanes* sig) {
    const int32_t L = kL > 0 ? kL : n_level_;
    for (int32_t v = 1; v <= n_var_; ++v) {
        for (int32_t l = 0; l < L; ++l) d_[l] = xb_[v - 1] - a_.mu[static_cast<int64_t>(v - 1) * L + l];
        const Lanes* d = d_;
        moment_of<kL>(z, v, [d](Lanes zc, int32_t l) { return (zc * d[l]) * d[l]; },
                      sig + static_cast<int64_t>(v - 1) * L);
    }
}

template <class Lanes>
void Fit<Lanes>::update_weights() {
    const double e = total_;
    line().f(e).end();
    for (int32_t l = 0; l < n_level_; ++l) {
        a_.pi[l] = diag_acc_[l] / e;
        line().i(l).f(a_.pi[l]).end();
    }
    for (int32_t p = 0; p < n_pattern_; ++p) {
        a_.alpha[p] = pattern_acc_[p] / ordered::mul(static_cast<double>(a_.multiplicity[p]), e);
        line().i(p).f(a_.alpha[p]).end();
    }
    double pattern_sum = 0;
    for (int32_t p = 0; p < n_pattern_; ++p)
        pattern_sum = ordered::add(pattern_sum, ordered::mul(static_cast<double>(a_.multiplicity[p]), a_.alpha[p]));
    double pi_sum = 0;
    for (int32_t l = 0; l < n_level_; ++l) pi_sum = ordered::add(pi_sum, a_.pi[l]);
    weight_sum_ = ordered::add(pi_sum, pattern_sum);
    line().text("sumpialpha").f(weight_sum_).end();
}

template <class Lanes>
void Fit<Lanes>::update_means() {
    divide_moments(a_.mu, num_sum_, obs_num_);
}

// target[k] = sums[k] / den_sum_[k], variable by variable and level by level,
// each followed by its trace lines.
template <class Lanes>
void Fit<Lanes>::divide_moments(double* target, const double* sums, const double* obs_terms) {
    for (int32_t v = 0; v < n_var_; ++v)
        for (int32_t l = 0; l < n_level_; ++l) {
            const int64_t k = static_cast<int64_t>(v) * n_level_ + l;
            target[k] = sums[k] / den_sum_[k];
            if (!constrained_ && tracing_) trace_moments(v, l, obs_terms, sums[k], target[k]);
        }
}

// The detail lines of one (variable, level) and its summary line.
template <class Lanes>
void Fit<Lanes>::trace_moments(int32_t v, int32_t l, const double* obs_terms, double total, double value) {
    const int64_t k = static_cast<int64_t>(v) * n_level_ + l;
    for (int32_t obs = 0; obs < n_obs_; ++obs)
        line().i(v + 1).i(l).i(obs + 1).f(obs_terms[at(obs, k)]).f(obs_den_[at(obs, k)]).end(false);
    line().i(v + 1).i(l).f(total).f(den_sum_[k]).f(value).end();
}

// Variance numerators about the new means, one pass over z; the
// responsibility masses are those of the mean update.
template <class Lanes>
void Fit<Lanes>::variances() {
    std::fill(sig_sum_, sig_sum_ + nvl_, 0.0);
    for (int64_t b = 0; b < n_blocks_; ++b) {
        gather_block(b);
        by_levels([&](auto levels) { row_variances<levels()>(zb_, row_sig_); });
        for (int32_t lane = 0; lane < block_lanes_; ++lane) {
            const int32_t obs = block_obs_[lane];
            for (int64_t k = 0; k < nvl_; ++k) sig_sum_[k] = ordered::add(sig_sum_[k], row_sig_[k][lane]);
            if (!constrained_)
                for (int64_t k = 0; k < nvl_; ++k) obs_sig_[at(obs, k)] = row_sig_[k][lane];
        }
    }
    divide_moments(a_.sigma2, sig_sum_, obs_sig_);
}

// Mean-sign constraints; true when a mean or variance changed bits.
template <class Lanes>
bool Fit<Lanes>::apply_constraints() {
    bool changed = false;
    auto set = [&changed](double& target, double value) {
        if (std::memcmp(&target, &value, sizeof value) != 0) changed = true;
        target = value;
    };
    for (int64_t k = 0; k < nvl_; ++k) {
        const int32_t s = a_.mean_sign[k];
        if (s == -1 && a_.mu[k] > 0) set(a_.mu[k], 0);
        if (s == 0) {
            set(a_.mu[k], 0);
            set(a_.sigma2[k], 1);
        }
        if (s == 1 && a_.mu[k] < 0) set(a_.mu[k], 0);
    }
    return changed;
}

template <class Lanes>
void Fit<Lanes>::finish(int32_t iterations, bool stopped) {
    *a_.converged = iterations < *a_.max_iter && !stopped ? 1 : 0;
    for (int32_t l = 0; l < n_level_; ++l) line().i(l).f(a_.pi[l]).end();
    if (!constrained_) {
        line().f(n_pattern_ > 0 ? a_.alpha[0] : kNaN).end();
    } else {
        for (int32_t p = 0; p < n_pattern_; ++p) line().i(p).f(a_.alpha[p]).end();
    }
    for (int64_t k = 0; k < nvl_; ++k) line().i(static_cast<int32_t>(k)).f(a_.mu[k]).f(a_.sigma2[k]).end();
    // The work configuration ends as the last walk over configurations leaves it.
    if (n_obs_ >= 1 || iterations >= 1) std::fill(a_.config, a_.config + n_var_, n_level_ - 1);
}

template <class Lanes>
void Fit<Lanes>::run() {
    for (int32_t l = 0; l < n_level_; ++l) diag_code_[l] = diagonal_code(l, n_level_, n_var_);
    refresh_code_weights();
    densities(false);  // L1
    log_likelihood();
    if (constrained_) line().f(*a_.loglik).end();

    const int32_t max_iter = *a_.max_iter;
    const double tol = *a_.tol;
    bool go_on = true;
    bool stopped = false;  // by the sink
    int32_t iter = 0;
    while (go_on && iter < max_iter) {
        line().i(iter).end();
        if (order_ == Order::e_first) {
            // The densities of the last evaluation belong to these parameters.
            reset_sums();
            for (int64_t b = 0; b < n_blocks_; ++b) {
                produce_block(b);
                accumulate_block();
            }
        } else if (iter == 0) {
            reset_sums();
            for (int64_t b = 0; b < n_blocks_; ++b) {
                gather_block(b);
                accumulate_block();
            }
        }
        update_weights();
        refresh_code_weights();
        update_means();
        variances();
        bool stale = true;  // densities no longer match the parameters
        if (order_ == Order::m_first) {
            // New responsibilities, and with them the sums of the next iteration.
            reset_sums();
            densities(true);
            stale = false;
        }
        if (constrained_ && apply_constraints()) stale = true;
        const double previous = *a_.loglik;
        if (stale) densities(false);
        log_likelihood();
        if (tol > std::fabs(*a_.loglik - previous)) go_on = false;
        iter = iter + 1;
        if (sink_.progress && sink_.progress({iter - 1, total_, weight_sum_, *a_.loglik}, sink_.context) != 0) {
            stopped = true;
            break;
        }
    }
    finish(iter, stopped);
}

}  // namespace

namespace {

template <class Lanes>
bool run_with(Order order, const Arguments& args, const Allocator& allocator, const Sink& sink) {
    Fit<Lanes> fit(order, args, sink);
    if (!fit.in_domain()) return false;
    const int64_t bytes = fit.lay_out(nullptr);
    void* block = allocator.acquire(static_cast<size_t>(bytes), allocator.context);
    if (block == nullptr) return false;
    fit.lay_out(static_cast<char*>(block));
    fit.run();
    allocator.release(block, allocator.context);
    return true;
}

}  // namespace

void fit(Order order, const Arguments& args, const Allocator& allocator, const Sink& sink) noexcept {
    const int64_t n_config = config_count(*args.n_level, *args.n_var);
    const bool done = n_config >= 0 && n_config <= kSmallRow ? run_with<WideLanes<16>>(order, args, allocator, sink)
                                                             : run_with<SseLanes>(order, args, allocator, sink);
    if (!done) {
        *args.loglik = kNaN;
        *args.converged = -1;
    }
}

}  // namespace zaltruvmix::em

extern "C" {

void em_zalt_ruv_new(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                     const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
                     const int32_t* multiplicity, double* z, double* pi, double* alpha, const double* x,
                     double* mu, double* sigma2, double* loglik, const double* tol, const int32_t* constrain,
                     const int32_t* mean_sign, const int32_t* max_iter, int32_t* converged) {
    using namespace zaltruvmix::em;
    fit(Order::e_first,
        {n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu, sigma2,
         loglik, tol, constrain, mean_sign, max_iter, converged},
        system_allocator(), stdout_sink());
    std::fflush(stdout);
}

void em_zalt_ruv_new_me(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                        const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                        const int32_t* pattern_of, const int32_t* multiplicity, double* z, double* pi,
                        double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
                        const double* tol, const int32_t* constrain, const int32_t* mean_sign,
                        const int32_t* max_iter, int32_t* converged) {
    using namespace zaltruvmix::em;
    fit(Order::m_first,
        {n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu, sigma2,
         loglik, tol, constrain, mean_sign, max_iter, converged},
        system_allocator(), stdout_sink());
    std::fflush(stdout);
}

}  // extern "C"
