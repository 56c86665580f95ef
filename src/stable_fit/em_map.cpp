/*
 * Carries out one EM step in two calls that share the object's buffers. evaluate turns a parameter
 * set into per-code weights, has the scorer fill each row of responsibilities, and reduces these
 * to per-row marginals and running sums. update divides the sums into new weights and means, then
 * passes over the data again for the variances. It relies on the sums of the evaluate just before
 * it and uses some of them up, so the calls must alternate. The remaining functions estimate
 * storage and check a parameter set.
 */
#include "stable_fit/em_map.hpp"

#include <algorithm>
#include <cmath>

namespace zaltruvmix::stable {
namespace {

// A mark from 1 to n_pattern selects alpha[mark - 1]. Any other mark has to be negative and
// selects pi[~mark]: -1 gives pi[0], -2 gives pi[1].
bool is_pattern(int32_t mark, int32_t n_pattern) { return mark >= 1 && mark <= n_pattern; }

}  // namespace

// Only a reference to the problem is kept, so the problem must outlive this object. The tables'
// n_config has to equal the scorer's n_level to the power n_var, since rows of z are spaced by the
// one and filled by the other.
EmMap::EmMap(const Problem& problem)
    : problem_(problem), scorer_(problem.tables->size.n_level, problem.tables->size.n_var) {
    const model::ModelSize& s = problem.tables->size;
    weights_.resize(static_cast<size_t>(s.n_config));
    marginal_.resize(static_cast<size_t>(problem.n_obs) * static_cast<size_t>(s.n_param()));
    diagonal_.resize(static_cast<size_t>(s.n_level));
    pattern_.resize(static_cast<size_t>(std::max(s.n_pattern, 1)));
    mass_.resize(static_cast<size_t>(s.n_param()));
    moment_.resize(static_cast<size_t>(s.n_param()));
}

double EmMap::evaluate(const model::Parameters& p, double* z) {
    const model::Tables& t = *problem_.tables;
    const model::ModelSize& s = t.size;
    for (int32_t c = 0; c < s.n_config; ++c) {
        const int32_t mark = t.pattern_of[static_cast<size_t>(c)];
        weights_[static_cast<size_t>(c)] = is_pattern(mark, s.n_pattern) ? p.alpha[static_cast<size_t>(mark - 1)]
                                                                          : p.pi[static_cast<size_t>(~mark)];
    }
    scorer_.set(weights_.data(), p.mu.data(), p.sigma2.data());
    // The sums belong to a single parameter set, so whatever an earlier evaluate or update left in
    // them is cleared.
    std::fill(diagonal_.begin(), diagonal_.end(), 0.0);
    std::fill(pattern_.begin(), pattern_.end(), 0.0);
    std::fill(mass_.begin(), mass_.end(), 0.0);
    std::fill(moment_.begin(), moment_.end(), 0.0);
    total_ = 0.0;
    double loglik = 0.0;
    const size_t n_param = static_cast<size_t>(s.n_param());
    for (int64_t i = 0; i < problem_.n_obs; ++i) {
        const double* x = problem_.x + i * s.n_var;
        double* row = z + i * s.n_config;
        loglik = loglik + scorer_.score(x, row);
        // The row's marginals are kept because update receives no z and needs them again for the
        // variances.
        double* marginal = &marginal_[static_cast<size_t>(i) * n_param];
        std::fill_n(marginal, n_param, 0.0);
        for (int32_t c = 0; c < s.n_config; ++c) {
            if (row[c] == 0) continue;  // adds nothing to a sum that starts at +0
            total_ = total_ + row[c];
            const int32_t mark = t.pattern_of[static_cast<size_t>(c)];
            if (is_pattern(mark, s.n_pattern)) pattern_[static_cast<size_t>(mark - 1)] += row[c];
            // Components are laid out variable by variable. With 3 levels, variable 1 at level 2
            // is component 1 * 3 + 2 = 5, and the sums below recover the variable as 5 / 3 = 1.
            for (int32_t j = 0; j < s.n_var; ++j) marginal[j * s.n_level + scorer_.level(c, j)] += row[c];
        }
        // Reads straight from the row, outside the loop that skips zeros, as each level has one
        // code of its own here.
        for (int32_t l = 0; l < s.n_level; ++l) diagonal_[static_cast<size_t>(l)] += row[t.diagonal_code[l]];
        for (size_t k = 0; k < n_param; ++k) {
            mass_[k] = mass_[k] + marginal[k];
            moment_[k] = moment_[k] + marginal[k] * x[k / static_cast<size_t>(s.n_level)];
        }
    }
    return loglik;
}

// Works once per evaluate, because the first moments are overwritten by the spreads on the way.
void EmMap::update(model::Parameters& next, double& total, double& weight_sum) {
    const model::Tables& t = *problem_.tables;
    const model::ModelSize& s = t.size;
    total = total_;
    weight_sum = 0.0;
    for (int32_t l = 0; l < s.n_level; ++l) {
        next.pi[static_cast<size_t>(l)] = diagonal_[static_cast<size_t>(l)] / total_;
        weight_sum = weight_sum + next.pi[static_cast<size_t>(l)];
    }
    for (int32_t q = 0; q < s.n_pattern; ++q) {
        const double m = t.multiplicity[static_cast<size_t>(q)];
        // alpha is the weight of a single code, while the pattern's sum covers all codes that
        // carry its mark. With a sum of 30, a total of 100 and a multiplicity of 3, alpha is 0.1
        // and the pattern adds 0.3 to weight_sum.
        next.alpha[static_cast<size_t>(q)] = pattern_[static_cast<size_t>(q)] / (m * total_);
        weight_sum = weight_sum + m * next.alpha[static_cast<size_t>(q)];
    }
    const size_t n_param = static_cast<size_t>(s.n_param());
    // A component without mass divides 0 by 0 and gets a NaN mean, which feasible rejects.
    for (size_t k = 0; k < n_param; ++k) next.mu[k] = moment_[k] / mass_[k];
    std::vector<double>& spread = moment_;  // the first moments are used up
    std::fill(spread.begin(), spread.end(), 0.0);
    // The spread is taken around the new means, which are known only now, so the observations have
    // to be read a second time.
    for (int64_t i = 0; i < problem_.n_obs; ++i) {
        const double* x = problem_.x + i * s.n_var;
        const double* marginal = &marginal_[static_cast<size_t>(i) * n_param];
        for (size_t k = 0; k < n_param; ++k) {
            const double d = x[k / static_cast<size_t>(s.n_level)] - next.mu[k];
            spread[k] = spread[k] + (marginal[k] * d) * d;
        }
    }
    for (size_t k = 0; k < n_param; ++k)
        next.sigma2[k] = spread[k] / mass_[k] + problem_.floor[k / static_cast<size_t>(s.n_level)];
    // The constraints come after the variances, so a mean moved to 0 keeps the variance measured
    // around its unconstrained value. With sign -1 a mean of 0.4 becomes 0 and its variance stays.
    // Sign 0 fixes the component at mean 0 and variance 1 whatever the data say.
    if (!problem_.mean_sign) return;
    for (size_t k = 0; k < n_param; ++k) {
        const int32_t sign = problem_.mean_sign[k];
        if (sign == -1 && next.mu[k] > 0) next.mu[k] = 0.0;
        if (sign == 0) {
            next.mu[k] = 0.0;
            next.sigma2[k] = 1.0;
        }
        if (sign == 1 && next.mu[k] < 0) next.mu[k] = 0.0;
    }
}

// For 1000 observations and 6 components the marginals take 1000 * 6 * 8 = 48000 bytes. For 9
// codes over 2 variables the levels take 72 bytes and the two weight vectors 144.
uint64_t working_bytes(int64_t n_obs, const model::ModelSize& s) {
    const auto n_param = static_cast<uint64_t>(s.n_param());
    const auto n_config = static_cast<uint64_t>(s.n_config);
    // Each row's marginals; the scorer's levels (ints), log weights and
    // per-component vectors; the weights and sums; the extrapolation's four
    // parameter sets.
    uint64_t bytes = 0, part = 0;
    const uint64_t parts[] = {
        __builtin_mul_overflow(static_cast<uint64_t>(n_obs), n_param * 8, &part) ? UINT64_MAX : part,
        n_config * static_cast<uint64_t>(s.n_var) * 4 + n_config * 16,
        (4 * n_param + static_cast<uint64_t>(s.n_level) + static_cast<uint64_t>(std::max(s.n_pattern, 1))) * 8,
        4 * (static_cast<uint64_t>(s.n_level) + static_cast<uint64_t>(std::max(s.n_pattern, 1)) + 2 * n_param) * 8,
    };
    // A sum that would wrap returns the largest value, so a huge problem cannot pass for a small
    // one.
    for (const uint64_t p : parts)
        if (__builtin_add_overflow(bytes, p, &bytes)) return UINT64_MAX;
    return bytes;
}

bool feasible(const model::Parameters& p, const model::ModelSize& size, const int32_t* mean_sign) {
    auto weight = [](double w) { return std::isfinite(w) && w >= 0; };
    if (!std::all_of(p.pi.begin(), p.pi.end(), weight)) return false;
    // Only the first n_pattern entries count; anything stored beyond them cannot make the set
    // infeasible.
    if (!std::all_of(p.alpha.begin(), p.alpha.begin() + size.n_pattern, weight)) return false;
    for (size_t k = 0; k < static_cast<size_t>(size.n_param()); ++k) {
        if (!std::isfinite(p.mu[k]) || !(std::isfinite(p.sigma2[k]) && p.sigma2[k] > 0)) return false;
        // A mean of exactly 0 passes for either sign, which is where update puts a mean that was
        // on the wrong side.
        if (mean_sign && ((mean_sign[k] == -1 && p.mu[k] > 0) || (mean_sign[k] == 1 && p.mu[k] < 0))) return false;
    }
    return true;
}

}  // namespace zaltruvmix::stable
