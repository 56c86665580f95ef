// The engine's paths against each other: every lane-vector width the
// processor has, on the calling thread and on a team, gives the 128-bit
// path's every bit and trace byte over the differential table, and that path
// the literal algorithm's. A path the processor lacks is skipped, not passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "differential_cases.hpp"
#include "em_fit/engine_paths.hpp"
#include "path_driver.hpp"

namespace {

using support::expect_identical;
using support::Outcome;
using support::Problem;
using support::driver_of;

const int32_t kWidths[] = {128, 256, 512};

class EnginePaths : public testing::TestWithParam<std::tuple<int32_t, support::Case>> {
protected:
    void SetUp() override {
        const int32_t width = std::get<0>(GetParam());
        if (zaltruvmix::em::vector_width(width) != width) GTEST_SKIP() << "the processor lacks " << width << "-bit lanes";
    }
};

TEST_P(EnginePaths, GiveTheBaselinesBitsAndTrace) {
    const auto& [width, c] = GetParam();
    for (bool m_first : {false, true})
        for (int32_t constrain : {0, 1}) {
            const Problem p = support::differential_problem(c, m_first, constrain);
            const Outcome baseline = support::run(driver_of(m_first, 128, 1), p);
            if (width == 128)
                expect_identical(baseline, support::run(m_first ? ref::em_zalt_ruv_new_me : ref::em_zalt_ruv_new, p));
            for (int32_t threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << c.name << (m_first ? " m-first" : " e-first") << " constrain "
                                                << constrain << ", " << width << " bits, " << threads << " threads");
                expect_identical(support::run(driver_of(m_first, width, threads), p), baseline);
            }
        }
}

// The M-first start made from the parameters by the fit's own first pass is
// the literal driver fed the literal E-step's responsibilities; the caller's z
// (NaN here) is never read.
TEST_P(EnginePaths, MakeTheMFirstStartAsTheLiteralEStep) {
    using zaltruvmix::em::Order;
    const auto& [width, c] = GetParam();
    for (int32_t constrain : {0, 1}) {
        const Problem p = support::differential_problem(c, false, constrain);
        const Outcome literal = support::run(ref::em_zalt_ruv_new_me, support::fed_start_responsibilities(p));
        for (int32_t threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << " constrain " << constrain << ", " << width << " bits, "
                                            << threads << " threads");
            expect_identical(support::run(support::driver_of<Order::m_first_from_parameters>(width, threads), p),
                             literal);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EnginePaths,
                         testing::Combine(testing::ValuesIn(kWidths), testing::ValuesIn(support::kDifferentialCases)),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param).name) + "_" +
                                    std::to_string(std::get<0>(info.param));
                         });

// A cap the processor cannot meet falls back to the widest path it has; the
// baseline is always there.
TEST(VectorWidth, CapsAndFallsBack) {
    using zaltruvmix::em::vector_width;
    EXPECT_EQ(vector_width(128), 128);
    const int32_t best = vector_width(0);
    EXPECT_TRUE(best == 128 || best == 256 || best == 512) << best;
    for (int32_t cap : kWidths) EXPECT_EQ(vector_width(cap), std::min(cap, best)) << cap;
}

}  // namespace
