// Small calls of every exported function, run under valgrind's memcheck: each
// driver in each mode and every building block at every walk position. The
// results are checked against the literal algorithm so that every call is
// known to have done its full work.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fit_case.hpp"

namespace {

using support::bits;
using support::Problem;

// Checks the exported functions bit for bit against their ref:: counterparts on very small inputs.
// The first test runs whole fits: 4 sizes, both values of constrain and both drivers, 16
// combinations, each fitted twice from one Problem. The second calls the building blocks directly
// on a 3-level, 3-variable model. There each pair of calls gets equal copies of whatever it may
// write, so that a difference can only come from the functions themselves.
TEST(Memcheck, BothDriversBothModes) {
    struct Size {
        int32_t n_obs, n_level, n_var, max_iter;
    };
    // Patterns, no patterns (n_var 1), no iteration, no observation.
    for (const Size s : {Size{7, 2, 3, 3}, Size{6, 3, 1, 2}, Size{5, 2, 2, 0}, Size{0, 2, 2, 2}})
        for (int32_t constrain : {0, 1})
            for (bool m_first : {false, true}) {
                SCOPED_TRACE(testing::Message() << s.n_obs << " " << s.n_level << "^" << s.n_var << " constrain "
                                                << constrain << (m_first ? " m-first" : " e-first"));
                Problem p = support::make_problem(s.n_obs + s.n_var, s.n_obs, s.n_level, s.n_var);
                p.max_iter = s.max_iter;
                p.constrain = constrain;
                // Cycles through -1, 0, 1, 2, so 2 levels by 3 variables get -1, 0, 1, 2, -1, 0
                // and every value turns up in one fit.
                for (size_t k = 0; k < p.mean_sign.size(); ++k) p.mean_sign[k] = static_cast<int32_t>(k % 4) - 1;
                // An M-first fit starts from z, so its start is set here. A row of 8
                // configurations then sums to 1, while the 3 configurations of the single-variable
                // size sum to 0.375.
                if (m_first) std::fill(p.z.begin(), p.z.end(), 0.125);
                const auto fast = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
                const auto literal = support::run(m_first ? ref::em_zalt_ruv_new_me : ref::em_zalt_ruv_new, p);
                EXPECT_EQ(support::first_difference(fast.z, literal.z), -1);
                EXPECT_EQ(support::first_difference(fast.mu, literal.mu), -1);
                EXPECT_EQ(support::first_difference(fast.sigma2, literal.sigma2), -1);
                EXPECT_EQ(support::first_difference(fast.pi, literal.pi), -1);
                EXPECT_EQ(support::first_difference(fast.alpha, literal.alpha), -1);
                // Compared as bit patterns, since a NaN never equals itself as a double and 0.0
                // would pass for -0.0.
                EXPECT_EQ(bits(fast.loglik), bits(literal.loglik));
                EXPECT_EQ(fast.converged, literal.converged);
                EXPECT_EQ(fast.trace, literal.trace);
            }
}

TEST(Memcheck, EveryBuildingBlockAtEveryPosition) {
    const int32_t n_obs = 3, L = 3, V = 3;
    const auto t = support::tables(L, V);
    std::mt19937_64 rng(8);
    // The declarators are initialised from left to right on one generator, so reordering them or
    // changing a length alters the values of all later arrays.
    const auto x = support::uniform(rng, n_obs * V, -1, 4), mu = support::uniform(rng, V * L, 0, 3),
               sigma2 = support::uniform(rng, V * L, 0.5, 2), pi = support::uniform(rng, L, 0.05, 0.2),
               alpha = support::uniform(rng, t.n_pattern, 0.01, 0.05), z = support::uniform(rng, n_obs * 27, 0, 1);
    const std::vector<int32_t> prefix = {2, 0, 1};

    // 12! = 479001600 is the last factorial that fits 32 bits. Outside 0 to 12 the expected value
    // is a plain 0 and the reference is not called.
    for (int32_t n = -1; n <= 13; ++n) EXPECT_EQ(fact(&n), n < 0 || n > 12 ? 0 : ref::fact(&n));
    // The prefix is read as base-L digits, first entry highest: 2, then 2 * 3 + 0 = 6, then 6 * 3
    // + 1 = 19.
    for (int32_t upto = 1; upto <= V; ++upto)
        EXPECT_EQ(index_of(&L, &upto, prefix.data()), ref::index_of(&L, &upto, prefix.data()));

    // Entries before pos stay fixed and the rest are walked: 27 configurations from pos 1, 9 from
    // pos 2, 3 from pos 3, and at V + 1 the leaf {2, 0, 1} alone.
    for (int32_t pos = 1; pos <= V + 1; ++pos) {
        SCOPED_TRACE(testing::Message() << "pos " << pos);
        // Three variables on 3 levels have 10 possible level counts. Leaving out the 3 with a
        // single level throughout gives the 7 rows here.
        std::vector<int32_t> c1 = prefix, c2 = prefix, of1(27, 0), of2(27, 0), mark1(27, 0), mark2(27, 0),
                             table1(7 * L, 0), table2(7 * L, 0), mult1(7, 0), mult2(7, 0);
        int32_t np1 = 0, np2 = 0;
        linking_matrix(&n_obs, &L, &V, &pos, &np1, mult1.data(), c1.data(), table1.data(), of1.data(), mark1.data());
        ref::linking_matrix(&n_obs, &L, &V, &pos, &np2, mult2.data(), c2.data(), table2.data(), of2.data(),
                            mark2.data());
        EXPECT_EQ(np1, np2);
        EXPECT_EQ(of1, of2);
        EXPECT_EQ(table1, table2);
        EXPECT_EQ(mult1, mult2);

        for (int32_t obs = 1; obs <= n_obs; ++obs) {
            // upto may not pass n_var, so the leaf position has no prod_of call.
            if (pos <= V) {
                const int32_t upto = pos;
                EXPECT_EQ(bits(prod_of(&n_obs, &L, &V, &obs, &upto, prefix.data(), x.data(), mu.data(), sigma2.data())),
                          bits(ref::prod_of(&n_obs, &L, &V, &obs, &upto, prefix.data(), x.data(), mu.data(),
                                            sigma2.data())));
            }
            EXPECT_EQ(bits(fruvpart1_k(&n_obs, &L, &V, &obs, pi.data(), x.data(), mu.data(), sigma2.data())),
                      bits(ref::fruvpart1_k(&n_obs, &L, &V, &obs, pi.data(), x.data(), mu.data(), sigma2.data())));
            c1 = c2 = prefix;
            EXPECT_EQ(bits(nest_of_fruvpart2_k(&n_obs, &L, &V, &obs, &pos, &t.n_pattern, c1.data(),
                                               t.pattern_of.data(), alpha.data(), x.data(), mu.data(), sigma2.data())),
                      bits(ref::nest_of_fruvpart2_k(&n_obs, &L, &V, &obs, &pos, &t.n_pattern, c2.data(),
                                                    t.pattern_of.data(), alpha.data(), x.data(), mu.data(),
                                                    sigma2.data())));
            // Whole arrays are compared, not just the row of obs, so a stray write to another row
            // shows too. The original z stays intact for the calls below.
            std::vector<double> z1 = z, z2 = z;
            c1 = c2 = prefix;
            nest_ez_k(&n_obs, &L, &V, &obs, &pos, &t.n_pattern, c1.data(), t.pattern_of.data(), z1.data(), pi.data(),
                      alpha.data(), x.data(), mu.data(), sigma2.data());
            ref::nest_ez_k(&n_obs, &L, &V, &obs, &pos, &t.n_pattern, c2.data(), t.pattern_of.data(), z2.data(),
                           pi.data(), alpha.data(), x.data(), mu.data(), sigma2.data());
            EXPECT_EQ(support::first_difference(z1, z2), -1);
            for (int32_t var = 1; var <= V; ++var)
                for (int32_t level = 0; level < L; ++level) {
                    using Fn = double (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*,
                                          const int32_t*, const int32_t*, const int32_t*, int32_t*, const double*,
                                          const double*, const double*, const double*, const double*);
                    const std::pair<Fn, Fn> family[] = {{nest_of_mu_jj_num_k, ref::nest_of_mu_jj_num_k},
                                                        {nest_of_mu_jj_den_k, ref::nest_of_mu_jj_den_k},
                                                        {nest_of_sigma_jj_num_k, ref::nest_of_sigma_jj_num_k}};
                    // var runs over both sides of pos: at pos 3, variables 1 and 2 are fixed by
                    // the prefix and variable 3 is walked.
                    for (auto [fast, literal] : family) {
                        c1 = c2 = prefix;
                        EXPECT_EQ(bits(fast(&n_obs, &L, &V, &obs, &pos, &var, &level, c1.data(), z.data(), pi.data(),
                                            x.data(), mu.data(), sigma2.data())),
                                  bits(literal(&n_obs, &L, &V, &obs, &pos, &var, &level, c2.data(), z.data(),
                                               pi.data(), x.data(), mu.data(), sigma2.data())));
                    }
                }
        }
    }
}

}  // namespace
