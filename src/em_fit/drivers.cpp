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

using kernels::NestedSum;
using trace::Line;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int64_t power(int32_t base, int32_t exponent) {
    int64_t p = 1;
    for (int32_t j = 0; j < exponent; ++j) p *= base;
    return p;
}

// Carves one block of working storage into typed arrays.
class Arena {
public:
    template <class T>
    T* take(int64_t count) {
        T* p = base_ ? reinterpret_cast<T*>(base_ + used_) : nullptr;
        used_ += round_up(count * static_cast<int64_t>(sizeof(T)));
        return p;
    }
    void place(char* base) {
        base_ = base;
        used_ = 0;
    }
    int64_t used() const { return used_; }

private:
    static int64_t round_up(int64_t bytes) { return (bytes + 63) / 64 * 64; }
    char* base_ = nullptr;
    int64_t used_ = 0;
};

class Fit {
public:
    Fit(Order order, const Arguments& a)
        : order_(order),
          a_(a),
          n_obs_(*a.n_obs),
          n_level_(*a.n_level),
          n_var_(*a.n_var),
          n_pattern_(*a.n_pattern),
          n_config_(config_count(n_level_, n_var_)),
          nvl_(static_cast<int64_t>(n_var_) * n_level_),
          constrained_(*a.constrain >= 1) {}

    bool in_domain() const {
        return n_var_ >= 1 && n_level_ >= 1 && n_config_ >= 1 && n_obs_ >= 0 && n_pattern_ >= 0;
    }

    // Lays out the working storage on `base`, or only measures it when null.
    int64_t lay_out(char* base) {
        Arena arena;
        arena.place(base);
        e_ = arena.take<double>(n_obs_ * nvl_);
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
        row_num_ = arena.take<double>(nvl_);
        row_den_ = arena.take<double>(nvl_);
        int64_t tail_count = 0;
        if (n_level_ >= 2)
            for (int32_t k = 1; k < n_var_; ++k) tail_count += power(n_level_, k);
        tails_ = arena.take<double>(tail_count);
        return arena.used();
    }

    void run();

private:
    double* row(int32_t obs) { return a_.z + static_cast<int64_t>(obs) * n_config_; }
    const double* x_row(int32_t obs) const { return a_.x + static_cast<int64_t>(obs) * n_var_; }
    int64_t at(int32_t obs, int64_t k) const { return static_cast<int64_t>(obs) * nvl_ + k; }

    void densities();
    void log_likelihood();
    void reset_sums();
    void produce_row(int32_t obs);
    void accumulate_row(int32_t obs);
    void row_moments(const double* z, const double* x, double* num, double* den);
    void update_weights();
    void update_means();
    void variances();
    bool apply_constraints();
    void finish(int32_t iterations);

    Order order_;
    Arguments a_;
    int32_t n_obs_, n_level_, n_var_, n_pattern_;
    int64_t n_config_, nvl_;
    bool constrained_;
    double total_ = 0.0;  // E

    double *e_, *r_, *density_, *log_density_, *diag_acc_, *pattern_acc_, *num_sum_, *den_sum_, *sig_sum_;
    double *obs_num_, *obs_den_, *obs_sig_, *row_num_, *row_den_, *tails_;
    int64_t* diag_code_;
};

// Normal factors, mixture densities and their logarithms under the parameters
// as they stand.
void Fit::densities() {
    for (int64_t k = 0; k < nvl_; ++k) r_[k] = kernels::normal_root(a_.sigma2[k]);
    for (int32_t obs = 0; obs < n_obs_; ++obs) {
        const double* x = x_row(obs);
        double* e = e_ + at(obs, 0);
        for (int32_t j = 0; j < n_var_; ++j)
            for (int32_t l = 0; l < n_level_; ++l) {
                const int64_t k = static_cast<int64_t>(j) * n_level_ + l;
                e[k] = kernels::normal_exp(x[j], a_.mu[k], a_.sigma2[k]);
            }
        const kernels::TableFactors f{e, r_, n_level_};
        const double d = kernels::diagonal_part(f, n_level_, n_var_, a_.pi) +
                         kernels::pattern_part(f, n_level_, n_var_, 0, nullptr, 0, n_pattern_, a_.pattern_of,
                                               a_.alpha);
        density_[obs] = d;
        log_density_[obs] = std::log(d);
    }
}

void Fit::log_likelihood() {
    double& loglik = *a_.loglik;
    loglik = 0;
    for (int32_t obs = 0; obs < n_obs_; ++obs) {
        loglik = loglik + log_density_[obs];
        if (!constrained_) Line().i(obs + 1).f(density_[obs]).f(log_density_[obs]).end();
    }
}

void Fit::reset_sums() {
    total_ = 0;
    std::fill(diag_acc_, diag_acc_ + n_level_, 0.0);
    std::fill(pattern_acc_, pattern_acc_ + n_pattern_, 0.0);
    std::fill(num_sum_, num_sum_ + nvl_, 0.0);
    std::fill(den_sum_, den_sum_ + nvl_, 0.0);
}

// Responsibilities of one observation: density ratio, then the pattern weight,
// then the diagonal weight, each as its own multiplication.
void Fit::produce_row(int32_t obs) {
    double* z = row(obs);
    const double density = density_[obs];
    const int32_t* pattern_of = a_.pattern_of;
    const double* alpha = a_.alpha;
    const int32_t n_pattern = n_pattern_;
    int64_t code = 0;
    kernels::for_each_density(kernels::TableFactors{e_ + at(obs, 0), r_, n_level_}, n_level_, n_var_, 0, nullptr,
                              [&](double phi) {
                                  double v = phi / density;
                                  const int32_t p = pattern_of[code];
                                  if (1 <= p && p <= n_pattern) v = alpha[p - 1] * v;
                                  z[code++] = v;
                              });
    for (int32_t l = 0; l < n_level_; ++l) z[diag_code_[l]] = a_.pi[l] * z[diag_code_[l]];
}

// Everything the updates need from one row of z, added to the running sums in
// observation order.
void Fit::accumulate_row(int32_t obs) {
    const double* z = row(obs);
    double total = total_;
    for (int64_t c = 0; c < n_config_; ++c) {
        total = total + z[c];
        const int32_t p = a_.pattern_of[c];
        if (1 <= p && p <= n_pattern_) pattern_acc_[p - 1] = pattern_acc_[p - 1] + z[c];
    }
    total_ = total;
    for (int32_t l = 0; l < n_level_; ++l) diag_acc_[l] = diag_acc_[l] + z[diag_code_[l]];

    row_moments(z, x_row(obs), row_num_, row_den_);
    for (int64_t k = 0; k < nvl_; ++k) {
        num_sum_[k] = num_sum_[k] + row_num_[k];
        den_sum_[k] = den_sum_[k] + row_den_[k];
    }
    if (!constrained_) {
        std::copy(row_num_, row_num_ + nvl_, obs_num_ + at(obs, 0));
        std::copy(row_den_, row_den_ + nvl_, obs_den_ + at(obs, 0));
    }
}

// Mean numerators and responsibility masses of one row for every (variable,
// level). For variable v the configurations with level l at v form the blocks
// (h*L + l)*B .. +B, B = L^(n-v), for every head prefix h; each block is summed
// over the tail positions, the fixed position adds 0.0 + that, and the head
// positions nest the results.
void Fit::row_moments(const double* z, const double* x, double* num, double* den) {
    const int32_t L = n_level_, n = n_var_;
    // Trailing sums of z at every depth 1..n-1, shared by all denominators.
    double* level_start[kMaxDepth + 1] = {};
    if (L >= 2) {
        double* next = tails_;
        for (int32_t k = 1; k < n; ++k) {
            level_start[k] = next;
            next += power(L, k);
        }
        level_start[n] = const_cast<double*>(z);
        for (int32_t k = n - 1; k >= 1; --k) {
            const double* below = level_start[k + 1];
            double* here = level_start[k];
            const int64_t count = power(L, k);
            for (int64_t q = 0; q < count; ++q) {
                double s = 0.0;
                for (int32_t l = 0; l < L; ++l) s = s + below[q * L + l];
                here[q] = s;
            }
        }
    }
    for (int32_t v = 1; v <= n; ++v) {
        const double xv = x[v - 1];
        const int32_t tail_depth = n - v;
        const int64_t block = power(L, tail_depth);
        for (int32_t l = 0; l < L; ++l) {
            NestedSum head_den(L, v - 1), head_num(L, v - 1);
            for (int64_t h = 0;; ++h) {
                const int64_t node = h * L + l;
                const double* b = z + node * block;
                const double t_den = L >= 2 ? level_start[v][node]
                                            : kernels::block_sum(b, L, tail_depth, [](double zc) { return zc; });
                const double t_num = kernels::block_sum(b, L, tail_depth, [xv](double zc) { return zc * xv; });
                head_num.add(0.0 + t_num);
                if (head_den.add(0.0 + t_den)) break;
            }
            num[static_cast<int64_t>(v - 1) * L + l] = head_num.value();
            den[static_cast<int64_t>(v - 1) * L + l] = head_den.value();
        }
    }
}

void Fit::update_weights() {
    const double e = total_;
    Line().f(e).end();
    for (int32_t l = 0; l < n_level_; ++l) {
        a_.pi[l] = diag_acc_[l] / e;
        Line().i(l).f(a_.pi[l]).end();
    }
    for (int32_t p = 0; p < n_pattern_; ++p) {
        a_.alpha[p] = pattern_acc_[p] / (a_.multiplicity[p] * e);
        Line().i(p).f(a_.alpha[p]).end();
    }
    double pattern_sum = 0;
    for (int32_t p = 0; p < n_pattern_; ++p) pattern_sum = pattern_sum + a_.multiplicity[p] * a_.alpha[p];
    double pi_sum = 0;
    for (int32_t l = 0; l < n_level_; ++l) pi_sum = pi_sum + a_.pi[l];
    Line().text("sumpialpha").f(pi_sum + pattern_sum).end();
}

void Fit::update_means() {
    for (int32_t v = 0; v < n_var_; ++v)
        for (int32_t l = 0; l < n_level_; ++l) {
            const int64_t k = static_cast<int64_t>(v) * n_level_ + l;
            a_.mu[k] = num_sum_[k] / den_sum_[k];
            if (constrained_) continue;
            for (int32_t obs = 0; obs < n_obs_; ++obs)
                Line().i(v + 1).i(l).i(obs + 1).f(obs_num_[at(obs, k)]).f(obs_den_[at(obs, k)]).end(false);
            Line().i(v + 1).i(l).f(num_sum_[k]).f(den_sum_[k]).f(a_.mu[k]).end();
        }
}

// Variance numerators about the new means, one pass over z; the
// responsibility masses are those of the mean update.
void Fit::variances() {
    const int32_t L = n_level_, n = n_var_;
    std::fill(sig_sum_, sig_sum_ + nvl_, 0.0);
    for (int32_t obs = 0; obs < n_obs_; ++obs) {
        const double* z = row(obs);
        const double* x = x_row(obs);
        for (int32_t v = 1; v <= n; ++v) {
            const int32_t tail_depth = n - v;
            const int64_t block = power(L, tail_depth);
            for (int32_t l = 0; l < L; ++l) {
                const int64_t k = static_cast<int64_t>(v - 1) * L + l;
                const double d = x[v - 1] - a_.mu[k];
                NestedSum head(L, v - 1);
                for (int64_t h = 0;; ++h) {
                    const double t = kernels::block_sum(z + (h * L + l) * block, L, tail_depth,
                                                        [d](double zc) { return (zc * d) * d; });
                    if (head.add(0.0 + t)) break;
                }
                sig_sum_[k] = sig_sum_[k] + head.value();
                if (!constrained_) obs_sig_[at(obs, k)] = head.value();
            }
        }
    }
    for (int32_t v = 0; v < n_var_; ++v)
        for (int32_t l = 0; l < n_level_; ++l) {
            const int64_t k = static_cast<int64_t>(v) * n_level_ + l;
            a_.sigma2[k] = sig_sum_[k] / den_sum_[k];
            if (constrained_) continue;
            for (int32_t obs = 0; obs < n_obs_; ++obs)
                Line().i(v + 1).i(l).i(obs + 1).f(obs_sig_[at(obs, k)]).f(obs_den_[at(obs, k)]).end(false);
            Line().i(v + 1).i(l).f(sig_sum_[k]).f(den_sum_[k]).f(a_.sigma2[k]).end();
        }
}

// Mean-sign constraints; true when a mean or variance changed bits.
bool Fit::apply_constraints() {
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

void Fit::finish(int32_t iterations) {
    *a_.converged = iterations < *a_.max_iter ? 1 : 0;
    for (int32_t l = 0; l < n_level_; ++l) Line().i(l).f(a_.pi[l]).end();
    if (!constrained_) {
        Line().f(n_pattern_ > 0 ? a_.alpha[0] : kNaN).end();
    } else {
        for (int32_t p = 0; p < n_pattern_; ++p) Line().i(p).f(a_.alpha[p]).end();
    }
    for (int64_t k = 0; k < nvl_; ++k) Line().i(static_cast<int32_t>(k)).f(a_.mu[k]).f(a_.sigma2[k]).end();
    // The work configuration ends as the last walk over configurations leaves it.
    if (n_obs_ >= 1 || iterations >= 1) std::fill(a_.config, a_.config + n_var_, n_level_ - 1);
}

void Fit::run() {
    for (int32_t l = 0; l < n_level_; ++l) diag_code_[l] = diagonal_code(l, n_level_, n_var_);
    densities();  // L1
    log_likelihood();
    if (constrained_) Line().f(*a_.loglik).end();

    const int32_t max_iter = *a_.max_iter;
    const double tol = *a_.tol;
    bool go_on = true;
    int32_t iter = 0;
    while (go_on && iter < max_iter) {
        Line().i(iter).end();
        if (order_ == Order::e_first) {
            reset_sums();
            for (int32_t obs = 0; obs < n_obs_; ++obs) {
                produce_row(obs);
                accumulate_row(obs);
            }
        } else if (iter == 0) {
            reset_sums();
            for (int32_t obs = 0; obs < n_obs_; ++obs) accumulate_row(obs);
        }
        update_weights();
        update_means();
        variances();
        bool stale = true;  // densities no longer match the parameters
        if (order_ == Order::m_first) {
            // New responsibilities, and with them the sums of the next iteration.
            densities();
            reset_sums();
            for (int32_t obs = 0; obs < n_obs_; ++obs) {
                produce_row(obs);
                accumulate_row(obs);
            }
            stale = false;
        }
        if (constrained_ && apply_constraints()) stale = true;
        const double previous = *a_.loglik;
        if (stale) densities();
        log_likelihood();
        if (tol > std::fabs(*a_.loglik - previous)) go_on = false;
        iter = iter + 1;
    }
    finish(iter);
}

}  // namespace

void fit(Order order, const Arguments& args, const Allocator& allocator) noexcept {
    Fit fit(order, args);
    if (fit.in_domain()) {
        const int64_t bytes = fit.lay_out(nullptr);
        if (void* block = allocator.acquire(static_cast<size_t>(bytes), allocator.context)) {
            fit.lay_out(static_cast<char*>(block));
            fit.run();
            allocator.release(block, allocator.context);
            std::fflush(stdout);
            return;
        }
    }
    *args.loglik = kNaN;
    *args.converged = -1;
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
        system_allocator());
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
        system_allocator());
}

}  // extern "C"
