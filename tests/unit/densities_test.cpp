/*
 * Checks the functions that work on one observation of a mixture over level configurations: a
 * product of normal densities, the sums of such products, the row of z built from them, and the
 * sums taken back out of that row. Hand-worked values and algebraic identities pin the meaning,
 * and bit comparisons with the ref namespace pin the rounding. make_model supplies the random
 * arrays for the Densities tests. Scalars go in by address; obs, pos and var count from 1, levels
 * from 0. config is both input and working storage: entries before pos are the given prefix, the
 * rest are overwritten by the walk, so comparisons start from equal copies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "reference.hpp"
#include "test_support.hpp"

namespace {

using support::bits;

// A named constant rather than a literal because the functions take its address. The obs loops and
// the z and x array sizes depend on it too.
const int32_t kObsCount = 4;

// Pins prod_of to numbers that can be worked by hand, then to the reference's exact bits. The
// third case shows that sigma2 is a variance: 1 / (6.2831853 * sqrt(1 * 4)) * exp(-(1/1 + 1/4) /
// 2) = 0.0425948.
TEST(ProdOf, WorkedExamples) {
    struct Case {
        // Only the first upto variables enter the product. In the fourth case upto is 1, so the
        // second variable's 99.0 and its tiny variance leave the one-variable answer 0.24197
        // unchanged.
        int32_t n_level, n_var, obs, upto;
        std::vector<int32_t> config;
        std::vector<double> x, mu, sigma2;
        double expected;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, 1, {0}, {2.0}, {2.0}, {1.0}, 0.39894228062936},
        {1, 1, 1, 1, {0}, {3.0}, {2.0}, {1.0}, 0.24197072465738},
        {1, 2, 1, 2, {0, 0}, {1.0, 1.0}, {0.0, 0.0}, {1.0, 4.0}, 0.04259475114628},
        {1, 2, 1, 1, {0, 0}, {1.0, 99.0}, {0.0, -5.0}, {1.0, 0.001}, 0.24197072465738},
        // Level selects the column: variable 1 uses mu[1], variable 2 uses mu[2].
        {2, 2, 1, 2, {1, 0}, {5.0, 7.0}, {0.0, 5.0, 7.0, 0.0}, {9.0, 1.0, 1.0, 9.0}, 1.0 / 6.2831853},
        // Observation 3 reads x[4], x[5].
        {1, 2, 3, 2, {0, 0}, {9, 9, 9, 9, 1.0, 2.0}, {1.0, 2.0}, {1.0, 1.0}, 1.0 / 6.2831853},
    };
    for (const auto& c : cases) {
        const int32_t upto_before = c.upto;
        const double v = prod_of(&kObsCount, &c.n_level, &c.n_var, &c.obs, &c.upto, c.config.data(), c.x.data(),
                                 c.mu.data(), c.sigma2.data());
        // The tolerance has to stay this tight: using 2*pi in place of 6.2831853 moves the first
        // case by only about 2.3e-10, which a looser bound would let through.
        EXPECT_NEAR(v, c.expected, 1e-13);
        // Bits are compared because value equality would reject a NaN against itself and accept
        // 0.0 for -0.0.
        EXPECT_EQ(bits(v), bits(ref::prod_of(&kObsCount, &c.n_level, &c.n_var, &c.obs, &c.upto, c.config.data(),
                                             c.x.data(), c.mu.data(), c.sigma2.data())));
        EXPECT_EQ(c.upto, upto_before);
    }
    // The constant is 6.2831853, not 2*pi.
    const int32_t one = 1;
    const int32_t zero_level[] = {0};
    const double x0[] = {0.0}, m0[] = {0.0}, s1[] = {1.0};
    EXPECT_NE(prod_of(&kObsCount, &one, &one, &one, &one, zero_level, x0, m0, s1), 1.0 / std::sqrt(2 * M_PI));
    // A zero variance with x on the mean makes the squared distance over the variance 0/0, so the
    // result is NaN and not infinity.
    const double s0[] = {0.0};
    EXPECT_TRUE(std::isnan(prod_of(&kObsCount, &one, &one, &one, &one, zero_level, x0, m0, s0)));
}

// A random model of a given size, with the host's linking tables.
struct Model {
    // n_pattern and n_config repeat what the tables in t say, so that their addresses and values
    // can be passed directly.
    int32_t n_level, n_var, n_pattern;
    int64_t n_config;
    support::Tables t;
    // x holds one row of n_var values per observation, mu and sigma2 one run of n_level values per
    // variable, and z one row of n_config values per observation.
    std::vector<double> x, mu, sigma2, pi, alpha, z;
};

// The same seed gives the same model. All arrays are drawn from one generator in turn, so
// reordering or resizing a draw changes every array after it.
Model make_model(int32_t n_level, int32_t n_var, uint64_t seed) {
    std::mt19937_64 rng(seed);
    // The initialisers follow the member order; the two zeros stand in until the counts can be
    // copied from the finished tables.
    Model m{n_level, n_var, 0, 0, support::tables(n_level, n_var), {}, {}, {}, {}, {}, {}};
    m.n_pattern = m.t.n_pattern;
    m.n_config = m.t.n_config;
    m.x = support::uniform(rng, kObsCount * n_var, -2, 4);
    m.mu = support::uniform(rng, n_var * n_level, -1, 3);
    m.sigma2 = support::uniform(rng, n_var * n_level, 0.3, 2.5);
    m.pi = support::uniform(rng, n_level, 0.01, 0.2);
    // The floor of 1 keeps alpha non-empty even when the tables report no pattern.
    m.alpha = support::uniform(rng, std::max(m.n_pattern, 1), 0.001, 0.05);
    // These are arbitrary fill values, some negative, and rows do not sum to 1. That suits both
    // uses: input to the moment sums, and a background on which any write shows.
    m.z = support::uniform(rng, kObsCount * m.n_config, -0.1, 1.0);
    return m;
}

// The sizes include a single level, a single variable, and up to 2^9 = 512 configurations.
const std::vector<std::pair<int32_t, int32_t>> kSizes = {{1, 1}, {1, 5}, {2, 1}, {2, 2}, {2, 3}, {2, 6}, {3, 1},
                                                         {3, 2}, {3, 4}, {4, 3}, {5, 2}, {5, 3}, {2, 9}, {7, 2}};

// Every function, every pos from 1 to n_var + 1 over random prefixes,
// production against the literal recursion: results, z rows and config.
TEST(Densities, MatchReferenceOverSizesPositionsAndPrefixes) {
    std::mt19937_64 rng(99);
    for (auto [n_level, n_var] : kSizes) {
        Model m = make_model(n_level, n_var, rng());
        // The step of 3 visits observations 1 and 4, the first and last rows, where a wrong row
        // offset would leave the arrays.
        for (int32_t obs = 1; obs <= kObsCount; obs += 3)
            for (int32_t pos = 1; pos <= n_var + 1; ++pos)
                for (int trial = 0; trial < 2; ++trial) {
                    // Every entry is filled with a valid level, though only those before pos
                    // matter as input. At pos = n_var + 1 the whole configuration is given and
                    // nothing is left to walk.
                    std::vector<int32_t> prefix(n_var);
                    for (auto& l : prefix) l = static_cast<int32_t>(rng() % n_level);
                    SCOPED_TRACE(testing::Message() << n_level << "^" << n_var << " obs " << obs << " pos " << pos);
                    std::vector<int32_t> c1 = prefix, c2 = prefix;
                    EXPECT_EQ(bits(nest_of_fruvpart2_k(&kObsCount, &n_level, &n_var, &obs, &pos, &m.n_pattern,
                                                       c1.data(), m.t.pattern_of.data(), m.alpha.data(), m.x.data(),
                                                       m.mu.data(), m.sigma2.data())),
                              bits(ref::nest_of_fruvpart2_k(&kObsCount, &n_level, &n_var, &obs, &pos, &m.n_pattern,
                                                            c2.data(), m.t.pattern_of.data(), m.alpha.data(),
                                                            m.x.data(), m.mu.data(), m.sigma2.data())));
                    // What the walk leaves in config is part of the contract, so it must match as
                    // well as the result.
                    EXPECT_EQ(c1, c2);
                    std::vector<double> z1 = m.z, z2 = m.z;
                    // The calls above have overwritten both copies, so the prefix must be restored
                    // before the next pair.
                    c1 = c2 = prefix;
                    nest_ez_k(&kObsCount, &n_level, &n_var, &obs, &pos, &m.n_pattern, c1.data(), m.t.pattern_of.data(),
                              z1.data(), m.pi.data(), m.alpha.data(), m.x.data(), m.mu.data(), m.sigma2.data());
                    ref::nest_ez_k(&kObsCount, &n_level, &n_var, &obs, &pos, &m.n_pattern, c2.data(),
                                   m.t.pattern_of.data(), z2.data(), m.pi.data(), m.alpha.data(), m.x.data(),
                                   m.mu.data(), m.sigma2.data());
                    // -1 means that no element differs. All of z is compared, so a stray write to
                    // another observation's row fails here too.
                    EXPECT_EQ(support::first_difference(z1, z2), -1);
                    EXPECT_EQ(c1, c2);
                    // Levels run from -1 to n_level, one past the valid range at each end, to
                    // compare the behaviour for a level that no configuration can have.
                    for (int32_t var = 1; var <= n_var; ++var)
                        for (int32_t level = -1; level <= n_level; ++level) {
                            using Fn = double (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*,
                                                  const int32_t*, const int32_t*, const int32_t*, int32_t*,
                                                  const double*, const double*, const double*, const double*,
                                                  const double*);
                            // The three moment sums share one signature, so a single loop can
                            // drive them. The index f matters below: 2 is the sigma numerator.
                            const std::pair<Fn, Fn> family[] = {{nest_of_mu_jj_num_k, ref::nest_of_mu_jj_num_k},
                                                                {nest_of_mu_jj_den_k, ref::nest_of_mu_jj_den_k},
                                                                {nest_of_sigma_jj_num_k, ref::nest_of_sigma_jj_num_k}};
                            for (size_t f = 0; f < 3; ++f) {
                                // The literal sigma numerator reads mu out of bounds here.
                                if (f == 2 && pos > var && (level < 0 || level >= n_level)) continue;
                                c1 = c2 = prefix;
                                // Production gets null for pi and sigma2 while the reference gets
                                // the real arrays; equal bits then show that the moment sums need
                                // neither.
                                const double a = family[f].first(&kObsCount, &n_level, &n_var, &obs, &pos, &var, &level,
                                                                 c1.data(), m.z.data(), nullptr, m.x.data(),
                                                                 m.mu.data(), nullptr);
                                const double b = family[f].second(&kObsCount, &n_level, &n_var, &obs, &pos, &var,
                                                                  &level, c2.data(), m.z.data(), m.pi.data(),
                                                                  m.x.data(), m.mu.data(), m.sigma2.data());
                                EXPECT_EQ(bits(a), bits(b)) << "family " << f << " var " << var << " level " << level;
                                EXPECT_EQ(c1, c2) << "family " << f << " var " << var << " level " << level;
                            }
                        }
                }
    }
}

// Covers the configurations in which all variables share one level. fruvpart1_k takes no pos or
// config, so only size and observation vary.
TEST(Densities, DiagonalPartMatchesReference) {
    std::mt19937_64 rng(5);
    for (auto [n_level, n_var] : kSizes) {
        Model m = make_model(n_level, n_var, rng());
        for (int32_t obs = 1; obs <= kObsCount; ++obs)
            EXPECT_EQ(bits(fruvpart1_k(&kObsCount, &n_level, &n_var, &obs, m.pi.data(), m.x.data(), m.mu.data(),
                                       m.sigma2.data())),
                      bits(ref::fruvpart1_k(&kObsCount, &n_level, &n_var, &obs, m.pi.data(), m.x.data(), m.mu.data(),
                                            m.sigma2.data())));
    }
}

// The two-by-two example: explicit terms, untouched rows, weighted row sums.
TEST(Densities, TwoByTwoExample) {
    Model m = make_model(2, 2, 11);
    const int32_t L = 2, n = 2, obs = 2, pos = 1, upto = 2;
    // The density of observation 2 with variable 1 at level a and variable 2 at level b; the
    // expected values below are built from it.
    auto phi = [&](int32_t a, int32_t b) {
        const int32_t c[] = {a, b};
        return prod_of(&kObsCount, &L, &n, &obs, &upto, c, m.x.data(), m.mu.data(), m.sigma2.data());
    };
    std::vector<int32_t> config(2, 0);
    const double diag = fruvpart1_k(&kObsCount, &L, &n, &obs, m.pi.data(), m.x.data(), m.mu.data(), m.sigma2.data());
    const double pattern = nest_of_fruvpart2_k(&kObsCount, &L, &n, &obs, &pos, &m.n_pattern, config.data(),
                                               m.t.pattern_of.data(), m.alpha.data(), m.x.data(), m.mu.data(),
                                               m.sigma2.data());
    // A full walk ends on the last configuration, and config keeps it.
    EXPECT_EQ(config, (std::vector<int32_t>{1, 1}));
    EXPECT_DOUBLE_EQ(diag, m.pi[0] * phi(0, 0) + m.pi[1] * phi(1, 1));
    // Configurations (0,1) and (1,0) belong to the same pattern, so both carry alpha[0].
    EXPECT_DOUBLE_EQ(pattern, m.alpha[0] * phi(0, 1) + m.alpha[0] * phi(1, 0));
    std::vector<double> z = m.z;
    // config still holds {1, 1} from the previous call. That is harmless because pos is 1, so no
    // entry is read as a prefix.
    nest_ez_k(&kObsCount, &L, &n, &obs, &pos, &m.n_pattern, config.data(), m.t.pattern_of.data(), z.data(),
              m.pi.data(), m.alpha.data(), m.x.data(), m.mu.data(), m.sigma2.data());
    const double f = diag + pattern;
    // Row 2 of four configurations is z[4] to z[7]. An entry is the density over the mixture
    // total, without its own weight pi or alpha.
    EXPECT_DOUBLE_EQ(z[4], phi(0, 0) / f);
    EXPECT_DOUBLE_EQ(z[7], phi(1, 1) / f);
    // The 16 entries are 4 observations by 4 configurations; those outside 4..7 must keep their
    // bits.
    for (int i = 0; i < 16; ++i)
        if (i < 4 || i >= 8) EXPECT_EQ(bits(z[i]), bits(m.z[i])) << i;
    // Putting the weights back gives f / f, hence 1 up to rounding.
    const double weighted = m.pi[0] * z[4] + m.alpha[0] * z[5] + m.alpha[0] * z[6] + m.pi[1] * z[7];
    EXPECT_NEAR(weighted, 1.0, 1e-14);
}

// Moment sums against the row: denominators of all levels add to the row sum,
// numerators are xv and d^2 times the denominator.
TEST(Densities, MomentSumProperties) {
    Model m = make_model(3, 3, 21);
    const int32_t L = 3, n = 3, obs = 3, pos = 1;
    double row_sum = 0;
    // With 27 configurations, observation 3 owns z[54] to z[80].
    for (int64_t c = 0; c < m.n_config; ++c) row_sum += m.z[2 * m.n_config + c];
    for (int32_t var = 1; var <= n; ++var) {
        double total = 0;
        // Each configuration has exactly one level for var, so the three denominators split the
        // row into disjoint parts of 9 entries.
        for (int32_t level = 0; level < L; ++level) {
            std::vector<int32_t> config(3, 0);
            // The denominator adds up z entries alone, so x and mu may be null as well.
            const double den = nest_of_mu_jj_den_k(&kObsCount, &L, &n, &obs, &pos, &var, &level, config.data(),
                                                   m.z.data(), nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(config[var - 1], level);
            const double num = nest_of_mu_jj_num_k(&kObsCount, &L, &n, &obs, &pos, &var, &level, config.data(),
                                                   m.z.data(), nullptr, m.x.data(), nullptr, nullptr);
            const double sig = nest_of_sigma_jj_num_k(&kObsCount, &L, &n, &obs, &pos, &var, &level, config.data(),
                                                      m.z.data(), nullptr, m.x.data(), m.mu.data(), nullptr);
            // For var 2 and level 1 this reads x[7] and mu[4]. Both factors are constant over the
            // summed entries, which is why they can be taken outside the sum.
            const double xv = m.x[2 * n + var - 1], d = xv - m.mu[(var - 1) * L + level];
            EXPECT_NEAR(num, xv * den, 1e-12);
            EXPECT_NEAR(sig, d * d * den, 1e-12);
            total += den;
        }
        EXPECT_NEAR(total, row_sum, 1e-12);
    }
}

TEST(Densities, UnderflowGivesNanRow) {
    Model m = make_model(2, 3, 31);
    // The squared distance, about 1e400, overflows to infinity, so every density is exp(-infinity)
    // = 0 and each entry becomes 0/0.
    for (auto& v : m.x) v = 1e200;
    const int32_t L = 2, n = 3, obs = 1, pos = 1;
    std::vector<int32_t> config(3, 0);
    nest_ez_k(&kObsCount, &L, &n, &obs, &pos, &m.n_pattern, config.data(), m.t.pattern_of.data(), m.z.data(),
              m.pi.data(), m.alpha.data(), m.x.data(), m.mu.data(), m.sigma2.data());
    for (int64_t c = 0; c < m.n_config; ++c) EXPECT_TRUE(std::isnan(m.z[c])) << c;
}

// Scalars out of domain: the documented NaN, 0.0 or nothing written, and no
// read outside the arrays (checked by the sanitizer builds).
TEST(Densities, OutOfDomainScalars) {
    Model m = make_model(2, 2, 41);
    struct Case {
        const char* what;
        int32_t n_level, n_var, obs, pos, var, level;
        std::vector<int32_t> config;
        bool nan;  // otherwise 0.0 is expected from the sums
    };
    // The arrays keep their 2 by 2 sizes throughout, so bad scalars must be caught before they
    // index anything. The 50000-level case would need 2.5e9 configurations, more than an int32_t
    // can count.
    const std::vector<Case> cases = {
        {"n_var 0", 2, 0, 1, 1, 1, 0, {0, 0}, true},
        {"n_var negative", 2, -3, 1, 1, 1, 0, {0, 0}, true},
        {"obs 0", 2, 2, 0, 1, 1, 0, {0, 0}, true},
        {"pos 0", 2, 2, 1, 0, 1, 0, {0, 0}, true},
        {"pos negative", 2, 2, 1, -5, 1, 0, {0, 0}, true},
        {"prefix level high", 2, 2, 1, 2, 2, 0, {2, 0}, true},
        {"leaf level negative", 2, 2, 1, 3, 1, 0, {0, -1}, true},
        {"too many configurations", 50000, 2, 1, 1, 1, 0, {0, 0}, true},
        {"no levels", 0, 2, 1, 1, 1, 0, {0, 0}, false},
        {"negative levels", -3, 2, 1, 1, 1, 0, {0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One copy serves every call of the case without being restored; the last check of the
        // loop then shows that none of them changed it.
        std::vector<int32_t> config = c.config;
        const double p = nest_of_fruvpart2_k(&kObsCount, &c.n_level, &c.n_var, &c.obs, &c.pos, &m.n_pattern,
                                             config.data(), m.t.pattern_of.data(), m.alpha.data(), m.x.data(),
                                             m.mu.data(), m.sigma2.data());
        EXPECT_EQ(std::isnan(p), c.nan);
        if (!c.nan) EXPECT_EQ(bits(p), bits(0.0));
        for (auto fn : {nest_of_mu_jj_num_k, nest_of_mu_jj_den_k, nest_of_sigma_jj_num_k}) {
            const double v = fn(&kObsCount, &c.n_level, &c.n_var, &c.obs, &c.pos, &c.var, &c.level, config.data(),
                                m.z.data(), nullptr, m.x.data(), m.mu.data(), nullptr);
            EXPECT_EQ(std::isnan(v), c.nan);
        }
        std::vector<double> z = m.z;
        nest_ez_k(&kObsCount, &c.n_level, &c.n_var, &c.obs, &c.pos, &m.n_pattern, config.data(),
                  m.t.pattern_of.data(), z.data(), m.pi.data(), m.alpha.data(), m.x.data(), m.mu.data(),
                  m.sigma2.data());
        // nest_ez_k has no result through which to report a bad scalar, so an untouched z is the
        // expected outcome, in the 0.0 cases as well.
        EXPECT_EQ(support::first_difference(z, m.z), -1);
        EXPECT_EQ(config, c.config);
    }
    // var outside 1..n_var; prod_of with upto outside 1..n_var.
    const int32_t L = 2, n = 2, obs = 1, pos = 1, level = 0, upto0 = 0, upto3 = 3;
    std::vector<int32_t> config = {0, 0};
    for (int32_t var : {0, 3, -1})
        EXPECT_TRUE(std::isnan(nest_of_mu_jj_den_k(&kObsCount, &L, &n, &obs, &pos, &var, &level, config.data(),
                                                   m.z.data(), nullptr, nullptr, nullptr, nullptr)));
    EXPECT_TRUE(std::isnan(prod_of(&kObsCount, &L, &n, &obs, &upto0, config.data(), m.x.data(), m.mu.data(),
                                   m.sigma2.data())));
    EXPECT_TRUE(std::isnan(prod_of(&kObsCount, &L, &n, &obs, &upto3, config.data(), m.x.data(), m.mu.data(),
                                   m.sigma2.data())));
    // An out-of-range level is 0.0 when the walk fixes it; the sigma numerator
    // cannot take its mean there when the walk starts beyond var.
    const int32_t var1 = 1, high = 2, pos2 = 2;
    // With pos 1 the walk itself would have to set variable 1 to level 2, which does not exist, so
    // the sum is empty. With pos 2 variable 1 is already part of the prefix.
    EXPECT_EQ(bits(nest_of_sigma_jj_num_k(&kObsCount, &L, &n, &obs, &pos, &var1, &high, config.data(), m.z.data(),
                                          nullptr, m.x.data(), m.mu.data(), nullptr)),
              bits(0.0));
    EXPECT_TRUE(std::isnan(nest_of_sigma_jj_num_k(&kObsCount, &L, &n, &obs, &pos2, &var1, &high, config.data(),
                                                  m.z.data(), nullptr, m.x.data(), m.mu.data(), nullptr)));
}

}  // namespace
