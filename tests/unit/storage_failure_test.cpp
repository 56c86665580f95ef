/*
 * Runs a small fit in both orders with an allocator that counts its calls and can be told to fail.
 * The failing run must report through loglik and converged alone and leave its arrays as they
 * were; the other must trace, give a finite loglik and return its one block.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "em_fit/fit.hpp"
#include "fit_case.hpp"

namespace {

struct Counting {
    int acquired = 0, released = 0;
    bool fail = false;
};

// The callbacks reach the counters through ctx, which points at the caller's object, so that
// object must outlive the fit.
zaltruvmix::em::Allocator counting(Counting& c) {
    return {[](size_t bytes, void* ctx) -> void* {
                auto* c = static_cast<Counting*>(ctx);
                // A refused request is not counted as acquired.
                if (c->fail) return nullptr;
                ++c->acquired;
                return std::malloc(bytes);
            },
            [](void* block, void* ctx) {
                ++static_cast<Counting*>(ctx)->released;
                std::free(block);
            },
            &c};
}

// Storage that cannot be acquired: no trace, parameters and z untouched,
// loglik NaN and converged -1. Storage that can: acquired once, released once.
TEST(WorkingStorage, FailureAndSuccess) {
    for (auto order : {zaltruvmix::em::Order::e_first, zaltruvmix::em::Order::m_first})
        for (bool fail : {true, false}) {
            auto p = support::make_problem(5, 6, 2, 2);
            std::fill(p.z.begin(), p.z.end(), 0.25);
            // The fit writes to o, while p keeps the starting values that the failing case is
            // compared with.
            auto o = p;
            // On the failing path these must become NaN and -1, so neither starting value can pass
            // for a result.
            double loglik = 1;
            int32_t converged = 7;
            std::vector<int32_t> config(2, 0);
            const int32_t pos = 1;
            Counting c;
            c.fail = fail;
            const std::string out = support::capture_stdout([&] {
                zaltruvmix::em::fit(order,
                                    {&p.n_obs, &p.n_level, &p.n_var, &pos, &p.t.n_pattern, config.data(),
                                     p.t.pattern_of.data(), p.t.multiplicity.data(), o.z.data(), o.pi.data(),
                                     o.alpha.data(), p.x.data(), o.mu.data(), o.sigma2.data(), &loglik, &p.tol,
                                     &p.constrain, p.mean_sign.data(), &p.max_iter, &converged},
                                    counting(c), zaltruvmix::em::stdout_sink());
            });
            if (fail) {
                EXPECT_TRUE(out.empty());
                EXPECT_TRUE(std::isnan(loglik));
                EXPECT_EQ(converged, -1);
                EXPECT_EQ(o.z, p.z);
                EXPECT_EQ(o.pi, p.pi);
                EXPECT_EQ(o.alpha, p.alpha);
                EXPECT_EQ(o.mu, p.mu);
                EXPECT_EQ(o.sigma2, p.sigma2);
            } else {
                EXPECT_FALSE(out.empty());
                EXPECT_TRUE(std::isfinite(loglik));
                // Exactly one block for the whole fit: a second request to the allocator fails
                // this even if it is released.
                EXPECT_EQ(c.acquired, 1);
                EXPECT_EQ(c.released, 1);
            }
        }
}

}  // namespace
