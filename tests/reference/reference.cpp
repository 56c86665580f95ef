/*
 * Fits a normal mixture by EM, with one component for each way of assigning a level to every
 * variable. index_of turns such a combination into an integer code, which indexes pattern_of and
 * the columns of z. linking_matrix builds the lookup tables: combinations with one common level
 * are weighted by pi, the others by the alpha of their pattern. Both public drivers run
 * literal_driver, which alternates between filling z from the parameters and re-estimating the
 * parameters from z. The arrays belong to the caller and are updated in place, while progress goes
 * to standard output.
 */
#include "reference.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/ordered_arithmetic.hpp"

namespace ref {

// Every + and * with its operands in the order written: that order decides
// which NaN survives when two meet, and compilers would otherwise swap them.
using zaltruvmix::ordered::add;
using zaltruvmix::ordered::mul;

// Reads config as a base-n_level number with the first variable as the most significant digit.
// With three levels, {1, 0, 2} gives (1 * 3 + 0) * 3 + 2 = 11. The recursion ends at upto == 1, so
// upto must be at least 1.
int32_t index_of(const int32_t* n_level, const int32_t* upto, const int32_t* config) {
    if (*upto == 1) return config[0];
    int32_t less = *upto - 1;
    return index_of(n_level, &less, config) * *n_level + config[*upto - 1];
}

// The argument must not be negative, and 12 is the largest whose factorial, 479001600, fits in
// int32_t.
int32_t fact(const int32_t* n) {
    if (*n == 0 || *n == 1) return 1;
    int32_t less = *n - 1;
    return *n * fact(&less);
}

// Each recursion depth sets one entry of config, and a call with pos beyond n_var handles the
// finished combination. Start with pos = 1, n_pattern = 0, and pattern_of and diag_mark zeroed,
// because the last line adds the two arrays and each combination assigns only one of them.
// Patterns are numbered from 1 in the order they are first met.
void linking_matrix(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                    int32_t* n_pattern, int32_t* multiplicity, int32_t* config, int32_t* pattern_table,
                    int32_t* pattern_of, int32_t* diag_mark) {
    if (*pos <= *n_var) {
        int32_t next = *pos + 1;
        for (int32_t level = 0; level < *n_level; ++level) {
            config[*pos - 1] = level;
            linking_matrix(n_obs, n_level, n_var, &next, n_pattern, multiplicity, config, pattern_table,
                           pattern_of, diag_mark);
        }
        return;
    }
    // The counts ignore which variable has which level, so {0, 1, 1} and {1, 0, 1} both give {1,
    // 2} and share a pattern.
    std::vector<int32_t> count(static_cast<size_t>(*n_level), 0);
    for (int32_t j = 1; j <= *n_var; ++j) count[config[j - 1]] += 1;
    int32_t code = index_of(n_level, n_var, config);
    bool diagonal = false;
    for (int32_t l = 0; l < *n_level; ++l) {
        if (count[l] == *n_var) {
            // The offset of 1 keeps level 0 distinct from the unmarked value 0: its mark is -1.
            diag_mark[code] = -(l + 1);
            diagonal = true;
        }
    }
    if (!diagonal) {
        // m is the product of the factorials of the counts, so n_var! / m is the number of
        // combinations sharing the pattern. Counts {1, 2} give 6 / 2 = 3, namely the codes 3, 5
        // and 6.
        int32_t m = 1;
        for (int32_t l = 0; l < *n_level; ++l) m = m * fact(&count[l]);
        bool found = false;
        // Stored rows are distinct, so at most one matches, and a match writes the same
        // multiplicity again.
        for (int32_t p = 1; p <= *n_pattern; ++p) {
            bool equal = true;
            for (int32_t l = 0; l < *n_level; ++l)
                if (pattern_table[(p - 1) * *n_level + l] != count[l]) equal = false;
            if (equal) {
                pattern_of[code] = p;
                multiplicity[p - 1] = fact(n_var) / m;
                found = true;
            }
        }
        if (!found) {
            *n_pattern = *n_pattern + 1;
            for (int32_t l = 0; l < *n_level; ++l) pattern_table[(*n_pattern - 1) * *n_level + l] = count[l];
            pattern_of[code] = *n_pattern;
            multiplicity[*n_pattern - 1] = fact(n_var) / m;
        }
    }
    // One of the two terms is zero, leaving a positive pattern number or a negative level mark.
    // Two levels and two variables give {-1, 1, 1, -2}.
    pattern_of[code] = pattern_of[code] + diag_mark[code];
}

// Multiplies the normal densities of variables 1 to upto, each taken at the level config gives it.
// The recursion reaches variable 1 first and multiplies on the way back, so the factors are
// combined in ascending order of variable.
double prod_of(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
               const int32_t* upto, const int32_t* config, const double* x, const double* mu,
               const double* sigma2) {
    int32_t j = *upto;
    int32_t l = config[j - 1];
    double d = x[(*obs - 1) * *n_var + (j - 1)] - mu[(j - 1) * *n_level + l];
    double s = sigma2[(j - 1) * *n_level + l];
    // The grouping ((d * 0.5) * d) / s is part of the result: an algebraically equal form can
    // round differently and break a bitwise comparison.
    double e = std::exp(0 - mul(mul(d, 0.5), d) / s);
    // The constant is 2 pi cut to eight significant digits. A more precise value would change the
    // density's low bits.
    double r = std::sqrt(mul(s, 6.2831853));
    if (j == 1) return e / r;
    int32_t less = j - 1;
    double p = prod_of(n_obs, n_level, n_var, obs, &less, config, x, mu, sigma2);
    return mul(p, e) / r;
}

// Sums the part of the density where all variables share a level. Each level l fills work with l
// and weights the product of densities by pi[l], so n_level terms are added.
double fruvpart1_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
                   const double* pi, const double* x, const double* mu, const double* sigma2) {
    std::vector<int32_t> work(static_cast<size_t>(*n_var));
    double sum = 0.0;
    for (int32_t l = 0; l < *n_level; ++l) {
        for (int32_t j = 0; j < *n_var; ++j) work[j] = l;
        double d = prod_of(n_obs, n_level, n_var, obs, n_var, work.data(), x, mu, sigma2);
        sum = add(sum, mul(d, pi[l]));
    }
    return sum;
}

// Adds the alpha-weighted part of the density by walking every combination below pos, so only a
// call with pos = 1 gives the full sum. Together with fruvpart1_k it forms the mixture density of
// one observation. config is overwritten on the way.
double nest_of_fruvpart2_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                           const int32_t* pattern_of, const double* alpha, const double* x, const double* mu,
                           const double* sigma2) {
    if (*pos > *n_var) {
        int32_t code = index_of(n_level, n_var, config);
        int32_t p = pattern_of[code];
        // Single-level combinations have negative entries and fail this test, so they are not
        // counted again after fruvpart1_k. It also keeps the alpha index in range, and with
        // n_pattern = 0 every leaf returns 0.
        if (1 <= p && p <= *n_pattern)
            return mul(alpha[p - 1], prod_of(n_obs, n_level, n_var, obs, n_var, config, x, mu, sigma2));
        return 0.0;
    }
    double sum = 0.0;
    int32_t next = *pos + 1;
    for (int32_t l = 0; l < *n_level; ++l) {
        config[*pos - 1] = l;
        sum = add(sum, nest_of_fruvpart2_k(n_obs, n_level, n_var, obs, &next, n_pattern, config, pattern_of,
                                           alpha, x, mu, sigma2));
    }
    return sum;
}

// Gives the row length of z, for example 3^4 = 81. literal_driver gets the same number by integer
// multiplication, and the two must agree or they would address different entries.
static int32_t config_count(const int32_t* n_level, const int32_t* n_var) {
    return static_cast<int32_t>(std::pow(static_cast<double>(*n_level), static_cast<double>(*n_var)));
}

// Stores for each combination its density divided by the whole mixture density, without the weight
// pi or alpha. literal_driver multiplies those weights in afterwards, so z holds true
// responsibilities only after that.
void nest_ez_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
               const int32_t* pos, const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
               double* z, const double* pi, const double* alpha, const double* x, const double* mu,
               const double* sigma2) {
    int32_t n_config = config_count(n_level, n_var);
    if (*pos > *n_var) {
        // The nested sum needs its own work array: it overwrites the one it is given, while config
        // still holds the combination that prod_of and index_of read below.
        std::vector<int32_t> own(static_cast<size_t>(*n_var));
        int32_t first = 1;
        double d = fruvpart1_k(n_obs, n_level, n_var, obs, pi, x, mu, sigma2);
        double p = nest_of_fruvpart2_k(n_obs, n_level, n_var, obs, &first, n_pattern, own.data(), pattern_of,
                                       alpha, x, mu, sigma2);
        double phi = prod_of(n_obs, n_level, n_var, obs, n_var, config, x, mu, sigma2);
        int32_t code = index_of(n_level, n_var, config);
        // The cast comes before the multiplication so that the row offset is computed in 64 bits.
        z[static_cast<int64_t>(*obs - 1) * n_config + code] = phi / add(d, p);
        return;
    }
    int32_t next = *pos + 1;
    for (int32_t l = 0; l < *n_level; ++l) {
        config[*pos - 1] = l;
        nest_ez_k(n_obs, n_level, n_var, obs, &next, n_pattern, config, pattern_of, z, pi, alpha, x, mu, sigma2);
    }
}

namespace {

// Selects what moment returns at a finished combination; the walk over combinations is the same
// for all three.
enum class Term { mean_num, den, sigma_num };

// Sums one observation's responsibilities over the combinations that have var at level, optionally
// multiplied by the value or by its squared deviation. Calls start at pos = 1, and z must already
// include the weights.
double moment(Term term, const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* obs,
              const int32_t* pos, const int32_t* var, const int32_t* level, int32_t* config, const double* z,
              const double* pi, const double* x, const double* mu, const double* sigma2) {
    int32_t n_config = config_count(n_level, n_var);
    if (*pos > *n_var) {
        int32_t code = index_of(n_level, n_var, config);
        double zc = z[static_cast<int64_t>(*obs - 1) * n_config + code];
        double xv = x[(*obs - 1) * *n_var + *var - 1];
        switch (term) {
            case Term::mean_num: return mul(zc, xv);
            case Term::den: return zc;
            case Term::sigma_num: {
                // The deviation is taken from whatever mu holds now, which in literal_driver is
                // the mean just updated in I8.
                double d = xv - mu[(*var - 1) * *n_level + *level];
                return mul(mul(zc, d), d);
            }
        }
    }
    double sum = 0.0;
    int32_t next = *pos + 1;
    for (int32_t l = 0; l < *n_level; ++l) {
        // Holding var at one level leaves n_level^(n_var - 1) combinations, such as 9 of 27 for
        // three levels and three variables.
        if (*pos == *var && l != *level) continue;
        config[*pos - 1] = l;
        sum = add(sum, moment(term, n_obs, n_level, n_var, obs, &next, var, level, config, z, pi, x, mu, sigma2));
    }
    return sum;
}

}  // namespace

double nest_of_mu_jj_num_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* var, const int32_t* level,
                           int32_t* config, const double* z, const double* pi, const double* x,
                           const double* mu, const double* sigma2) {
    return moment(Term::mean_num, n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2);
}

// Serves as the denominator for both the mean and the variance, since each is an average with the
// same responsibilities.
double nest_of_mu_jj_den_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                           const int32_t* obs, const int32_t* pos, const int32_t* var, const int32_t* level,
                           int32_t* config, const double* z, const double* pi, const double* x,
                           const double* mu, const double* sigma2) {
    return moment(Term::den, n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2);
}

double nest_of_sigma_jj_num_k(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                              const int32_t* obs, const int32_t* pos, const int32_t* var,
                              const int32_t* level, int32_t* config, const double* z, const double* pi,
                              const double* x, const double* mu, const double* sigma2) {
    return moment(Term::sigma_num, n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2);
}

namespace {

// Both drivers, step by step, with the responsibility steps (I2 to I4) either
// first in the iteration (e-first) or after the variance update (m-first).
void literal_driver(bool m_first, const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                    const int32_t* pos, const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
                    const int32_t* multiplicity, double* z, double* pi, double* alpha, const double* x,
                    double* mu, double* sigma2, double* loglik, const double* tol, const int32_t* constrain,
                    const int32_t* mean_sign, const int32_t* max_iter, int32_t* converged) {
    // S1 .. S4
    int32_t n_config = 1;
    for (int32_t j = 0; j < *n_var; ++j) n_config *= *n_level;
    std::vector<int32_t> num_config(static_cast<size_t>(*n_var));
    std::vector<int32_t> den_config(static_cast<size_t>(*n_var));
    std::vector<double> pattern_acc(static_cast<size_t>(*n_pattern));
    std::vector<double> obs_num(static_cast<size_t>(*n_obs));
    std::vector<double> obs_den(static_cast<size_t>(*n_obs));
    std::vector<double> obs_sig(static_cast<size_t>(*n_obs));
    std::vector<double> obs_density(static_cast<size_t>(*n_obs));
    std::vector<double> obs_log(static_cast<size_t>(*n_obs));
    // This flag also selects the trace: per-observation and per-level lines appear only in
    // unconstrained fits.
    const bool constrained = *constrain >= 1;
    int32_t go_on = 1;
    // obs counts from 1 while code counts from 0, as elsewhere in these routines.
    auto zat = [&](int32_t obs, int32_t code) -> double& {
        return z[static_cast<int64_t>(obs - 1) * n_config + code];
    };
    auto fill = [&](int32_t* c, int32_t value) {
        for (int32_t j = 0; j < *n_var; ++j) c[j] = value;
    };

    // Overwrites *loglik, so the iteration has to save the old value before calling it. The terms
    // are added in observation order, which fixes the rounding.
    auto log_likelihood = [&]() {
        *loglik = 0;
        for (int32_t obs = 1; obs <= *n_obs; ++obs) {
            fill(config, 0);
            double density = add(fruvpart1_k(n_obs, n_level, n_var, &obs, pi, x, mu, sigma2),
                                 nest_of_fruvpart2_k(n_obs, n_level, n_var, &obs, pos, n_pattern, config,
                                                     pattern_of, alpha, x, mu, sigma2));
            obs_density[obs - 1] = density;
            obs_log[obs - 1] = std::log(density);
            *loglik = add(*loglik, obs_log[obs - 1]);
            if (!constrained) printf("%d %lf %lf \n", obs, obs_density[obs - 1], obs_log[obs - 1]);
        }
    };
    // Three passes turn z into responsibilities: densities over the mixture density, then the
    // factor alpha, then the factor pi. The last two touch different codes, so each entry is
    // weighted once and a row sums to 1 up to rounding. All of it must use the same parameters,
    // hence no update happens in between.
    auto responsibilities = [&]() {
        for (int32_t obs = 1; obs <= *n_obs; ++obs) {  // I2
            fill(config, 0);
            nest_ez_k(n_obs, n_level, n_var, &obs, pos, n_pattern, config, pattern_of, z, pi, alpha, x, mu,
                      sigma2);
        }
        for (int32_t obs = 1; obs <= *n_obs; ++obs)  // I3
            for (int32_t code = 0; code < n_config; ++code) {
                int32_t p = pattern_of[code];
                if (1 <= p && p <= *n_pattern) zat(obs, code) = mul(alpha[p - 1], zat(obs, code));
            }
        for (int32_t obs = 1; obs <= *n_obs; ++obs)  // I4
            for (int32_t l = 0; l < *n_level; ++l) {
                fill(config, l);
                int32_t code = index_of(n_level, n_var, config);
                zat(obs, code) = mul(pi[l], zat(obs, code));
            }
    };

    // Supplies the value that the first iteration compares its new log-likelihood with.
    log_likelihood();  // L1
    if (constrained) printf("%lf \n", *loglik);

    int32_t iter = 0;
    while (go_on == 1 && iter < *max_iter) {
        printf("%d \n", iter);  // I1
        if (!m_first) responsibilities();
        // e is the total responsibility, close to n_obs. Dividing by the actual sum makes the
        // weights add up to 1 despite rounding. In m-first order, the first pass reads the z
        // supplied by the caller.
        double e = 0;  // I5
        for (int32_t obs = 1; obs <= *n_obs; ++obs)
            for (int32_t code = 0; code < n_config; ++code) e = add(e, zat(obs, code));
        printf("%lf \n", e);
        for (int32_t l = 0; l < *n_level; ++l) {  // I6
            pi[l] = 0;
            fill(config, l);
            for (int32_t obs = 1; obs <= *n_obs; ++obs) pi[l] = add(pi[l], zat(obs, index_of(n_level, n_var, config)));
            pi[l] = pi[l] / e;
            printf("%d %lf \n", l, pi[l]);
        }
        for (int32_t p = 0; p < *n_pattern; ++p) pattern_acc[p] = 0;  // I7
        for (int32_t p = 1; p <= *n_pattern; ++p) {
            for (int32_t obs = 1; obs <= *n_obs; ++obs)
                for (int32_t code = 0; code < n_config; ++code)
                    if (pattern_of[code] == p) pattern_acc[p - 1] = add(pattern_acc[p - 1], zat(obs, code));
            // alpha is the weight of one combination, not of the whole pattern, so the pattern's
            // share is split by multiplicity. A total of 3 out of e = 10 with multiplicity 3 gives
            // 3 / 30 = 0.1.
            alpha[p - 1] = pattern_acc[p - 1] / mul(static_cast<double>(multiplicity[p - 1]), e);
            printf("%d %lf \n", p - 1, alpha[p - 1]);
        }
        // Counts alpha once per combination of its pattern, so the printed total with pi should be
        // 1 up to rounding. Nothing later reads it.
        double pattern_sum = 0;
        for (int32_t p = 1; p <= *n_pattern; ++p)
            pattern_sum = add(pattern_sum, mul(static_cast<double>(multiplicity[p - 1]), alpha[p - 1]));
        double pi_sum = 0;
        for (int32_t l = 0; l < *n_level; ++l) pi_sum = add(pi_sum, pi[l]);
        printf("sumpialpha %lf \n", add(pi_sum, pattern_sum));

        for (int32_t var = 1; var <= *n_var; ++var)  // I8
            for (int32_t level = 0; level < *n_level; ++level) {
                double n = 0, d = 0;
                for (int32_t obs = 1; obs <= *n_obs; ++obs) {
                    fill(num_config.data(), 0);
                    fill(den_config.data(), 0);
                    double t = nest_of_mu_jj_num_k(n_obs, n_level, n_var, &obs, pos, &var, &level,
                                                   num_config.data(), z, pi, x, mu, sigma2);
                    double u = nest_of_mu_jj_den_k(n_obs, n_level, n_var, &obs, pos, &var, &level,
                                                   den_config.data(), z, pi, x, mu, sigma2);
                    obs_num[obs - 1] = t;
                    obs_den[obs - 1] = u;
                    n = add(n, obs_num[obs - 1]);
                    d = add(d, obs_den[obs - 1]);
                    if (!constrained)
                        printf("%d %d %d %lf %lf\n", var, level, obs, obs_num[obs - 1], obs_den[obs - 1]);
                }
                // A level with no responsibility gives 0 / 0, a NaN that later steps carry on.
                mu[(var - 1) * *n_level + level] = n / d;
                if (!constrained) printf("%d %d %lf %lf %lf \n", var, level, n, d, mu[(var - 1) * *n_level + level]);
            }
        // Runs after all means are updated, because the squared deviations refer to the new means.
        for (int32_t var = 1; var <= *n_var; ++var)  // I9
            for (int32_t level = 0; level < *n_level; ++level) {
                double s = 0, d = 0;
                for (int32_t obs = 1; obs <= *n_obs; ++obs) {
                    fill(num_config.data(), 0);
                    fill(den_config.data(), 0);
                    double t = nest_of_sigma_jj_num_k(n_obs, n_level, n_var, &obs, pos, &var, &level,
                                                      num_config.data(), z, pi, x, mu, sigma2);
                    double u = nest_of_mu_jj_den_k(n_obs, n_level, n_var, &obs, pos, &var, &level,
                                                   den_config.data(), z, pi, x, mu, sigma2);
                    obs_sig[obs - 1] = t;
                    obs_den[obs - 1] = u;
                    s = add(s, obs_sig[obs - 1]);
                    d = add(d, obs_den[obs - 1]);
                    if (!constrained)
                        printf("%d %d %d %lf %lf\n", var, level, obs, obs_sig[obs - 1], obs_den[obs - 1]);
                }
                sigma2[(var - 1) * *n_level + level] = s / d;
                if (!constrained)
                    printf("%d %d %lf %lf %lf \n", var, level, s, d, sigma2[(var - 1) * *n_level + level]);
            }
        // In m-first order z is computed from the new parameters before the sign constraints act,
        // so a clamped mean first affects z one iteration later.
        if (m_first) responsibilities();
        // For each variable and level, -1 keeps the mean at or below zero, 1 keeps it at or above
        // zero, and 0 fixes mean 0 and variance 1. Other values, such as 2, leave it free.
        // Clamping a mean does not recompute the variance found in I9.
        if (constrained) {  // I10
            for (int32_t var = 1; var <= *n_var; ++var)
                for (int32_t level = 0; level < *n_level; ++level) {
                    int32_t k = (var - 1) * *n_level + level;
                    int32_t s = mean_sign[k];
                    if (s == -1 && mu[k] > 0) mu[k] = 0;
                    if (s == 0) {
                        mu[k] = 0;
                        sigma2[k] = 1;
                    }
                    if (s == 1 && mu[k] < 0) mu[k] = 0;
                }
        }
        double previous = *loglik;  // I11
        log_likelihood();
        // The comparison is strict, so tol = 0 runs all max_iter iterations even when the
        // log-likelihood stops changing. A NaN difference does not end the loop either.
        if (*tol > std::fabs(*loglik - previous)) go_on = 0;  // I12
        // The count rises even in the iteration that meets the tolerance. With max_iter = 5,
        // stopping in the fifth leaves iter = 5 and converged = 0, while stopping in the fourth
        // gives 1.
        iter = iter + 1;
    }
    *converged = iter < *max_iter ? 1 : 0;  // F1
    for (int32_t l = 0; l < *n_level; ++l) printf("%d %lf \n", l, pi[l]);  // F2
    if (!constrained) {
        // With no patterns alpha may have no entry to read, so a NaN is printed in its place.
        printf("%lf \n", *n_pattern > 0 ? alpha[0] : std::numeric_limits<double>::quiet_NaN());
    } else {
        for (int32_t p = 0; p < *n_pattern; ++p) printf("%d %lf \n", p, alpha[p]);
    }
    for (int32_t k = 0; k < *n_var * *n_level; ++k) printf("%d %lf %lf \n", k, mu[k], sigma2[k]);
    fflush(stdout);
}

}  // namespace

void em_zalt_ruv_new(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                     const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of,
                     const int32_t* multiplicity, double* z, double* pi, double* alpha, const double* x,
                     double* mu, double* sigma2, double* loglik, const double* tol, const int32_t* constrain,
                     const int32_t* mean_sign, const int32_t* max_iter, int32_t* converged) {
    literal_driver(false, n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha,
                   x, mu, sigma2, loglik, tol, constrain, mean_sign, max_iter, converged);
}

// Starts by updating the parameters from z, so the caller must pass z already filled with
// responsibilities, for example from one iteration of em_zalt_ruv_new.
void em_zalt_ruv_new_me(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var,
                        const int32_t* pos, const int32_t* n_pattern, int32_t* config,
                        const int32_t* pattern_of, const int32_t* multiplicity, double* z, double* pi,
                        double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
                        const double* tol, const int32_t* constrain, const int32_t* mean_sign,
                        const int32_t* max_iter, int32_t* converged) {
    literal_driver(true, n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha,
                   x, mu, sigma2, loglik, tol, constrain, mean_sign, max_iter, converged);
}

}  // namespace ref
