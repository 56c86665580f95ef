// The threaded drivers against the sequential ones: every double bitwise and
// every trace byte, at several thread counts, both drivers, both modes, over
// the differential table. The table's fits are small, so they are split down
// to one cell per thread here; the exported drivers are also run on fits
// large enough to split by their own measure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "differential_cases.hpp"
#include "em_fit/threaded_fit.hpp"

namespace {

using support::expect_identical;
using support::Outcome;
using support::Problem;
using zaltruvmix::em::Order;

const int32_t kThreadCounts[] = {1, 2, 3, 7, 16};

// The thread count and the probe of the next threaded call: the runners
// below have the sequential drivers' signature, so they cannot travel as
// arguments.
int32_t next_threads = 1;
zaltruvmix::em::TeamProbe* next_probe = nullptr;

template <Order order>
void split_to_cells(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
                    const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of, const int32_t* multiplicity,
                    double* z, double* pi, double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
                    const double* tol, const int32_t* constrain, const int32_t* mean_sign, const int32_t* max_iter,
                    int32_t* converged) {
    using namespace zaltruvmix::em;
    fit_threaded(order,
                 {n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu, sigma2,
                  loglik, tol, constrain, mean_sign, max_iter, converged},
                 next_threads, system_allocator(), stdout_sink(), 1, 0, next_probe);
    std::fflush(stdout);
}

template <bool m_first>
void exported(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
              const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of, const int32_t* multiplicity,
              double* z, double* pi, double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
              const double* tol, const int32_t* constrain, const int32_t* mean_sign, const int32_t* max_iter,
              int32_t* converged) {
    (m_first ? em_zalt_ruv_new_me_mt : em_zalt_ruv_new_mt)(n_obs, n_level, n_var, pos, n_pattern, config,
                                                           pattern_of, multiplicity, z, pi, alpha, x, mu, sigma2,
                                                           loglik, tol, constrain, mean_sign, max_iter, converged,
                                                           &next_threads);
}

class ThreadedFitMatchesSequential : public testing::TestWithParam<support::Case> {};

TEST_P(ThreadedFitMatchesSequential, AtEveryThreadCount) {
    const support::Case& c = GetParam();
    for (bool m_first : {false, true})
        for (int32_t constrain : {0, 1}) {
            const Problem p = support::differential_problem(c, m_first, constrain);
            const Outcome sequential = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
            for (int32_t threads : kThreadCounts) {
                SCOPED_TRACE(testing::Message() << c.name << (m_first ? " m-first" : " e-first") << " constrain "
                                                << constrain << ", " << threads << " threads");
                next_threads = threads;
                expect_identical(support::run(m_first ? split_to_cells<Order::m_first> : split_to_cells<Order::e_first>, p),
                                 sequential);
            }
        }
}

// The M-first start made from the parameters on a team is the sequential
// driver fed the literal E-step's responsibilities.
TEST_P(ThreadedFitMatchesSequential, MFirstStartFromTheParameters) {
    const support::Case& c = GetParam();
    for (int32_t constrain : {0, 1}) {
        const Problem p = support::differential_problem(c, false, constrain);
        const Outcome sequential = support::run(em_zalt_ruv_new_me, support::fed_start_responsibilities(p));
        for (int32_t threads : kThreadCounts) {
            SCOPED_TRACE(testing::Message() << c.name << " constrain " << constrain << ", " << threads << " threads");
            next_threads = threads;
            expect_identical(support::run(split_to_cells<Order::m_first_from_parameters>, p), sequential);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadedFitMatchesSequential, testing::ValuesIn(support::kDifferentialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fits of 4 to 11 times the cells one thread takes by the drivers' own
// measure, through the exported functions; thread count 0 included.
TEST(ThreadedDrivers, LargeEnoughFitsMatchTheSequentialDrivers) {
    struct Size {
        int32_t n_obs, n_level, n_var, max_iter;
    };
    for (const Size s : {Size{2000, 3, 5, 3}, Size{3000, 2, 8, 2}, Size{100000, 3, 1, 3}, Size{6000, 2, 6, 2}})
        for (bool m_first : {false, true})
            for (int32_t constrain : {0, 1}) {
                Problem p = support::make_problem(s.n_obs, s.n_obs, s.n_level, s.n_var);
                p.constrain = constrain;
                p.max_iter = s.max_iter;
                for (size_t k = 0; k < p.mean_sign.size(); ++k) p.mean_sign[k] = static_cast<int32_t>(k % 4) - 1;
                if (m_first) {
                    // Caller responsibilities: the sequential E-first driver's first ones.
                    Problem first = p;
                    first.max_iter = 1;
                    p.z = support::run(em_zalt_ruv_new, first).z;
                }
                const Outcome sequential = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
                for (int32_t threads : {2, 7, 0}) {
                    SCOPED_TRACE(testing::Message() << s.n_obs << "x" << s.n_level << "x" << s.n_var
                                                    << (m_first ? " m-first" : " e-first") << " constrain " << constrain
                                                    << ", " << threads << " threads");
                    next_threads = threads;
                    expect_identical(support::run(m_first ? exported<true> : exported<false>, p), sequential);
                }
            }
}

// The calling thread continues every sum over observations by the members'
// summaries of a chunk where they hold, segment by segment where they do not
// (at a binade's edge), folding a segment's terms plainly where its summary
// does not hold either, as everywhere when every guess is moved far off its
// binade. Every way keeps the sequential bits.
TEST(ThreadedDrivers, ChunkSummariesThatHoldAndThatMissKeepTheBits) {
    // For the plain folds the last size keeps the terms of every moment of
    // its chunks, the first (on 4 threads) of two moments,
    // the rest made again from z, and the second of none; the last's
    // detailed trace would be long.
    struct Size {
        int32_t n_obs, n_level, n_var;
        bool detailed;
    };
    for (const Size s : {Size{6000, 3, 4, true}, Size{200000, 3, 1, true}, Size{40000, 3, 5, false}})
        for (bool m_first : {false, true})
            for (int32_t constrain : {0, 1}) {
                if (constrain == 0 && !s.detailed) continue;
                Problem p = support::make_problem(s.n_obs, s.n_obs, s.n_level, s.n_var);
                p.constrain = constrain;
                p.max_iter = 3;
                if (m_first) {
                    Problem first = p;
                    first.max_iter = 1;
                    p.z = support::run(em_zalt_ruv_new, first).z;
                }
                const Outcome sequential = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
                for (double guess_factor : {1.0, 0x1p40}) {
                    SCOPED_TRACE(testing::Message() << s.n_obs << "x" << s.n_level << "x" << s.n_var
                                                    << (m_first ? " m-first" : " e-first") << " constrain " << constrain
                                                    << ", guesses times " << guess_factor);
                    zaltruvmix::em::TeamProbe probe;
                    probe.guess_factor = guess_factor;
                    next_probe = &probe;
                    next_threads = 4;
                    const Outcome threaded =
                        support::run(m_first ? split_to_cells<Order::m_first> : split_to_cells<Order::e_first>, p);
                    next_probe = nullptr;
                    expect_identical(threaded, sequential);
                    // Moved guesses leave no chunk summary that holds; right
                    // ones leave some, and some chunks to continue segment
                    // by segment (the first, whose running sums start at 0).
                    if (guess_factor == 1.0) {
                        EXPECT_GT(probe.by_summary, 0);
                    } else {
                        EXPECT_EQ(probe.by_summary, 0);
                    }
                    EXPECT_GT(probe.by_segments, 0);
                    EXPECT_GT(probe.plainly, 0);
                }
            }
}

TEST(ThreadedDrivers, NegativeThreadCountsAreOutOfDomain) {
    const Problem p = support::make_problem(5, 50, 2, 3);
    for (bool m_first : {false, true})
        for (int32_t threads : {-1, std::numeric_limits<int32_t>::min()}) {
            next_threads = threads;
            const Outcome o = support::run(m_first ? exported<true> : exported<false>, p);
            EXPECT_TRUE(o.trace.empty());
            EXPECT_TRUE(std::isnan(o.loglik));
            EXPECT_EQ(o.converged, -1);
            EXPECT_EQ(support::first_difference(o.z, p.z), -1);
            EXPECT_EQ(support::first_difference(o.pi, p.pi), -1);
            EXPECT_EQ(support::first_difference(o.alpha, p.alpha), -1);
            EXPECT_EQ(support::first_difference(o.mu, p.mu), -1);
            EXPECT_EQ(support::first_difference(o.sigma2, p.sigma2), -1);
        }
}

}  // namespace
