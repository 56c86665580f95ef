// Exported evaluation functions: scalar checks, then the shared kernels.
#include <algorithm>
#include <limits>

#include "densities/kernels.hpp"
#include "zaltruvmix.h"

namespace {

using namespace zaltruvmix;

// Returned by the scalar-valued functions when their arguments fail a check; a sum over no
// configurations gives 0.0 instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Computes no factor itself: it only binds pointers, and each exp or root is worked out when a
// kernel asks for it. obs is 1-based.
kernels::DirectFactors factors_of(int32_t n_level, int32_t n_var, int32_t obs, const double* x, const double* mu,
                                  const double* sigma2) {
    // x holds one row of n_var values per observation. The cast comes before the product so that
    // the offset is formed in 64 bits.
    return {x + static_cast<int64_t>(obs - 1) * n_var, mu, sigma2, n_level};
}

// The free positions of a walk from `start` end at n_level - 1.
void finish_walk(int32_t* config, int32_t start, int32_t n_var, int32_t n_level) {
    std::fill(config + start, config + n_var, n_level - 1);
}

// Scalar checks shared by the walks over configurations. On success, start is
// the number of leading positions fixed by the caller and n_config is set.
struct Walk {
    int32_t start = 0;
    // Configurations over all n_var positions, which is also the length of one observation's row
    // in z.
    int64_t n_config = 0;
    int64_t first_code = 0;   // code of the first configuration in the walk
    int64_t block = 0;        // number of configurations in the walk
};

// A sum over an empty walk is 0.0, while invalid arguments give NaN; nest_ez_k writes nothing in
// either case.
enum class WalkCheck { ok, empty, invalid };

// Turns the 1-based pos into a contiguous range of codes. Only the entries of config before pos
// are read, so the free ones may hold anything on entry.
WalkCheck check_walk(int32_t n_level, int32_t n_var, int32_t obs, int32_t pos, const int32_t* config, Walk& w) {
    if (n_var < 1 || obs < 1 || pos < 1) return WalkCheck::invalid;
    // A pos beyond n_var means every position is fixed, and the walk is then a single
    // configuration.
    w.start = std::min(pos - 1, n_var);
    // Tested before the count, so that free positions without any level make an empty walk and not
    // an invalid one.
    if (w.start < n_var && n_level <= 0) return WalkCheck::empty;
    w.n_config = config_count(n_level, n_var);
    if (w.n_config < 0) return WalkCheck::invalid;
    if (!levels_valid(config, w.start, n_level)) return WalkCheck::invalid;
    const int64_t prefix_code = code_of(config, w.start, n_level);
    w.block = checked::power(n_level, n_var - w.start);  // at most n_config
    // The first position is the most significant digit. With 3 levels, 4 variables, pos 3 and
    // config starting 1, 2, the prefix code is 1 * 3 + 2 = 5 and the block 9, so the walk covers
    // codes 45 to 53.
    w.first_code = prefix_code * w.block;
    return WalkCheck::ok;
}

enum class Moment { mean_num, den, sigma_num };

// Sums one moment term over the walk's configurations that have var at level. If var is free (pos
// <= var), the sum skips through z to the matching codes; if the caller has already fixed it, the
// whole block is summed and config's entry for var is not compared with level.
double moment_sum(Moment kind, const int32_t* n_level_p, const int32_t* n_var_p, const int32_t* obs_p,
                  const int32_t* pos_p, const int32_t* var_p, const int32_t* level_p, int32_t* config,
                  const double* z, const double* x, const double* mu) {
    const int32_t n_level = *n_level_p, n_var = *n_var_p, obs = *obs_p, pos = *pos_p, var = *var_p,
                  level = *level_p;
    if (var < 1 || var > n_var) return kNaN;
    Walk w;
    switch (check_walk(n_level, n_var, obs, pos, config, w)) {
        case WalkCheck::invalid: return kNaN;
        case WalkCheck::empty: return 0.0;
        case WalkCheck::ok: break;
    }
    const bool level_valid = 0 <= level && level < n_level;
    const bool fixed_in_walk = pos <= var;
    // Here config changes only before var: the entry for var and those after it keep their values.
    if (fixed_in_walk && !level_valid) {
        // No configuration qualifies; the free positions before var still run.
        finish_walk(config, w.start, var - 1, n_level);
        return 0.0;
    }
    // Reached with a bad level only when var is fixed by the caller. The other two moments never
    // use level on that path, but this one would index mu with it.
    if (kind == Moment::sigma_num && !level_valid) return kNaN;

    const double* row = z + static_cast<int64_t>(obs - 1) * w.n_config;
    // The denominator reads neither x nor mu, the mean numerator not mu.
    const double xv = kind == Moment::den ? 0.0 : x[static_cast<int64_t>(obs - 1) * n_var + var - 1];
    // Unlike x, mu is laid out by variable, with n_level entries for each.
    const double m = kind == Moment::sigma_num ? mu[static_cast<int64_t>(var - 1) * n_level + level] : 0.0;
    auto term = [&](double zc) {
        switch (kind) {
            case Moment::mean_num: return ordered::mul(zc, xv);
            case Moment::den: return zc;
            case Moment::sigma_num: break;
        }
        // The product is grouped as (z * d) * d; z * (d * d) could round differently.
        const double d = xv - m;
        return ordered::mul(ordered::mul(zc, d), d);
    };

    double result;
    if (!fixed_in_walk) {
        result = kernels::block_sum(row + w.first_code, n_level, n_var - w.start, term);
    } else {
        // Free head positions pos..var-1, the fixed position var (0.0 + its one
        // child), then the free tail var+1..n_var.
        const int32_t head_depth = var - 1 - w.start, tail_depth = n_var - var;
        // Codes spanned by one level of var, that is, by all settings of the positions after it.
        const int64_t tail = checked::power(n_level, tail_depth);
        kernels::NestedSum head(n_level, head_depth);
        for (int64_t h = 0;; ++h) {
            // The quotient is the code of the prefix followed by a head of zeros; h steps the
            // head. With 3 levels, 4 variables, pos 2, var 3, level 1 and config starting with 2,
            // first_code is 54 and tail 3, so 54 / 9 = 6 and the groups start at codes 57, 66 and
            // 75.
            const int64_t code = ((w.first_code / (tail * n_level)) + h) * n_level * tail + level * tail;
            // Adding 0.0 is not idle: it turns a lone -0.0 term into +0.0, as the one-child node
            // does.
            const double fixed = ordered::add(0.0, kernels::block_sum(row + code, n_level, tail_depth, term));
            // The head's sum tells when its last leaf is in; with no head positions that is after
            // the first group.
            if (head.add(fixed)) break;
        }
        result = head.value();
        finish_walk(config, w.start, n_var, n_level);
        // Must follow the fill, which has just overwritten var's entry with n_level - 1.
        config[var - 1] = level;
        return result;
    }
    finish_walk(config, w.start, n_var, n_level);
    return result;
}

}  // namespace

extern "C" {

// Density over the first upto variables only, so a prefix of the configuration is enough; config
// is read and never changed.
double prod_of(const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
               const int32_t* upto, const int32_t* config, const double* x, const double* mu,
               const double* sigma2) {
    if (*n_var < 1 || *obs < 1 || *upto < 1 || *upto > *n_var) return kNaN;
    if (!levels_valid(config, *upto, *n_level)) return kNaN;
    return kernels::component_density(factors_of(*n_level, *n_var, *obs, x, mu, sigma2), config, *upto);
}

// Covers the configurations with the same level at every position, each weighted by pi. With no
// levels the loop is empty and the result 0.0.
double fruvpart1_k(const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
                   const double* pi, const double* x, const double* mu, const double* sigma2) {
    if (*n_var < 1 || *obs < 1) return kNaN;
    return kernels::diagonal_part(factors_of(*n_level, *n_var, *obs, x, mu, sigma2), *n_level, *n_var, pi);
}

// Sums the pattern-weighted densities of the configurations that extend the fixed prefix; pos 1
// gives the whole pattern part. pattern_of is indexed by configuration code and holds 1-based
// patterns.
double nest_of_fruvpart2_k(const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                           const int32_t* pattern_of, const double* alpha, const double* x, const double* mu,
                           const double* sigma2) {
    Walk w;
    switch (check_walk(*n_level, *n_var, *obs, *pos, config, w)) {
        case WalkCheck::invalid: return kNaN;
        case WalkCheck::empty: return 0.0;
        case WalkCheck::ok: break;
    }
    const double sum = kernels::pattern_part(factors_of(*n_level, *n_var, *obs, x, mu, sigma2), *n_level, *n_var,
                                             w.start, config, w.first_code, *n_pattern, pattern_of, alpha);
    finish_walk(config, w.start, *n_var, *n_level);
    return sum;
}

// Fills the walk's stretch of one observation's row in z with component density over mixture
// density. The weights pi and alpha enter only the divisor. When the check fails, both z and
// config stay as they were.
void nest_ez_k(const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
               const int32_t* pos, const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
               double* z, const double* pi, const double* alpha, const double* x, const double* mu,
               const double* sigma2) {
    Walk w;
    if (check_walk(*n_level, *n_var, *obs, *pos, config, w) != WalkCheck::ok) return;
    const auto f = factors_of(*n_level, *n_var, *obs, x, mu, sigma2);
    // The mixture density does not depend on the configuration: once per call.
    const double density =
        ordered::add(kernels::diagonal_part(f, *n_level, *n_var, pi),
                     kernels::pattern_part(f, *n_level, *n_var, 0, config, 0, *n_pattern, pattern_of, alpha));
    // Densities arrive in increasing code order, so a pointer that advances by one puts each at
    // its own code.
    double* out = z + static_cast<int64_t>(*obs - 1) * w.n_config + w.first_code;
    kernels::for_each_density(f, *n_level, *n_var, w.start, config, [&](double phi) { *out++ = phi / density; });
    finish_walk(config, w.start, *n_var, *n_level);
}

// Sum of z * x over the configurations with var at level, for one observation.
double nest_of_mu_jj_num_k(const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* var, const int32_t* level,
                           int32_t* config, const double* z, const double* /*pi*/, const double* x,
                           const double* mu, const double* /*sigma2*/) {
    return moment_sum(Moment::mean_num, n_level, n_var, obs, pos, var, level, config, z, x, mu);
}

// Sum of z alone over the same configurations as the mean numerator.
double nest_of_mu_jj_den_k(const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* var, const int32_t* level,
                           int32_t* config, const double* z, const double* /*pi*/, const double* x,
                           const double* mu, const double* /*sigma2*/) {
    return moment_sum(Moment::den, n_level, n_var, obs, pos, var, level, config, z, x, mu);
}

// Sum of z times the squared deviation of x from the mu passed in, so the result depends on which
// means the caller supplies.
double nest_of_sigma_jj_num_k(const int32_t* /*n_obs*/, const int32_t* n_level, const int32_t* n_var,
                              const int32_t* obs, const int32_t* pos, const int32_t* var,
                              const int32_t* level, int32_t* config, const double* z, const double* /*pi*/,
                              const double* x, const double* mu, const double* /*sigma2*/) {
    return moment_sum(Moment::sigma_num, n_level, n_var, obs, pos, var, level, config, z, x, mu);
}

}  // extern "C"
