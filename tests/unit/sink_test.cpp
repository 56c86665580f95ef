#include <gtest/gtest.h>

#include <cmath>

#include "em_fit/fit.hpp"
#include "expect_fit.hpp"

namespace {

using zaltruvmix::em::IterationRecord;
using zaltruvmix::em::Order;
using zaltruvmix::em::Sink;

struct Collected {
    std::string text;
    int64_t writes = 0;
    int64_t runs = 0;          // calls of `lines`
    bool runs_whole = true;    // every run ended at a line's end
    std::vector<IterationRecord> records;
    int32_t stop_after = -1;  // stop once this many records arrived; -1: never
};

Sink collecting(Collected& c, bool lines, bool progress, bool runs = false) {
    Sink s{nullptr, nullptr, &c};
    if (runs)
        s.lines = [](const char* text, size_t length, void* ctx) {
            auto* c = static_cast<Collected*>(ctx);
            c->text.append(text, length);
            ++c->runs;
            if (length == 0 || text[length - 1] != '\n') c->runs_whole = false;
        };
    if (lines)
        s.line = [](const char* text, size_t length, void* ctx) {
            auto* c = static_cast<Collected*>(ctx);
            c->text.append(text, length);
            ++c->writes;
        };
    if (progress)
        s.progress = [](const IterationRecord& r, void* ctx) {
            auto* c = static_cast<Collected*>(ctx);
            c->records.push_back(r);
            return c->stop_after >= 0 && static_cast<int32_t>(c->records.size()) >= c->stop_after ? 1 : 0;
        };
    return s;
}

support::Outcome run_core(Order order, const support::Problem& p, const Sink& sink) {
    support::Outcome o;
    support::prepare(p, o);
    const int32_t pos = 1;
    o.trace = support::capture_stdout([&] {
        zaltruvmix::em::fit(order,
                            {&p.n_obs, &p.n_level, &p.n_var, &pos, &p.t.n_pattern, o.config.data(),
                             p.t.pattern_of.data(), p.t.multiplicity.data(), o.z.data(), o.pi.data(),
                             o.alpha.data(), p.x.data(), o.mu.data(), o.sigma2.data(), &o.loglik, &p.tol,
                             &p.constrain, p.mean_sign.data(), &p.max_iter, &o.converged},
                            zaltruvmix::em::system_allocator(), sink);
    });
    return o;
}

support::Outcome run_exported(Order order, const support::Problem& p) {
    return support::run(order == Order::e_first ? em_zalt_ruv_new : em_zalt_ruv_new_me, p);
}

struct Case {
    Order order;
    int32_t constrain;
    int32_t n_obs, n_level, n_var;
};

class SinkTest : public ::testing::TestWithParam<Case> {
protected:
    support::Problem problem() const {
        const Case c = GetParam();
        auto p = support::make_problem(11, c.n_obs, c.n_level, c.n_var);
        p.constrain = c.constrain;
        p.max_iter = 6;
        std::fill(p.z.begin(), p.z.end(), 1.0);
        return p;
    }
};

// A line sink receives the exported drivers' trace, byte for byte and one
// call per line, and nothing reaches standard output; results are unchanged.
TEST_P(SinkTest, LinesAreTheTrace) {
    const auto p = problem();
    const auto expected = run_exported(GetParam().order, p);
    Collected c;
    const auto got = run_core(GetParam().order, p, collecting(c, true, false));
    EXPECT_TRUE(got.trace.empty());
    EXPECT_EQ(c.text, expected.trace);
    EXPECT_EQ(c.writes, support::count_lines(expected.trace));
    support::expect_same_results(got, expected);
}

// A sink that also takes runs of lines receives the same bytes in the same
// order, the detailed trace's long runs in far fewer calls, each of whole
// lines; the short trace has no runs.
TEST_P(SinkTest, RunsOfLinesAreTheTrace) {
    const auto p = problem();
    const auto expected = run_exported(GetParam().order, p);
    Collected c;
    const auto got = run_core(GetParam().order, p, collecting(c, true, false, true));
    EXPECT_TRUE(got.trace.empty());
    EXPECT_EQ(c.text, expected.trace);
    EXPECT_TRUE(c.runs_whole);
    const int64_t lines = support::count_lines(expected.trace);
    if (GetParam().constrain) {
        EXPECT_EQ(c.runs, 0);
        EXPECT_EQ(c.writes, lines);
    } else {
        EXPECT_GT(c.runs, 0);
        EXPECT_LT(c.writes + c.runs, lines / 4);
    }
    support::expect_same_results(got, expected);
}

// A sink that takes runs but no single lines asks for no trace at all.
TEST_P(SinkTest, RunsWithoutLinesWriteNothing) {
    const auto p = problem();
    const auto expected = run_exported(GetParam().order, p);
    Collected c;
    const auto got = run_core(GetParam().order, p, collecting(c, false, false, true));
    EXPECT_TRUE(got.trace.empty());
    EXPECT_TRUE(c.text.empty());
    support::expect_same_results(got, expected);
}

// Without a line callback nothing is written, and the fit keeps its bits;
// the records carry what the trace shows of each iteration.
TEST_P(SinkTest, ProgressWithoutLines) {
    const auto p = problem();
    const auto expected = run_exported(GetParam().order, p);
    Collected c;
    const auto got = run_core(GetParam().order, p, collecting(c, false, true));
    EXPECT_TRUE(got.trace.empty());
    support::expect_same_results(got, expected);
    const int64_t iterations = std::count(expected.trace.begin(), expected.trace.end(), 's');  // "sumpialpha"
    ASSERT_EQ(static_cast<int64_t>(c.records.size()), iterations);
    for (size_t t = 0; t < c.records.size(); ++t) EXPECT_EQ(c.records[t].iteration, static_cast<int32_t>(t));
    EXPECT_EQ(support::bits(c.records.back().loglik), support::bits(expected.loglik));
}

// A progress callback that asks to stop ends the fit after that iteration,
// never as converged, with the results of a fit capped there.
TEST_P(SinkTest, StopEndsTheFit) {
    auto p = problem();
    p.tol = -1;  // never converges by itself
    Collected c;
    c.stop_after = 2;
    const auto stopped = run_core(GetParam().order, p, collecting(c, false, true));
    EXPECT_EQ(c.records.size(), 2u);
    EXPECT_EQ(stopped.converged, 0);
    auto capped = p;
    capped.max_iter = 2;
    support::expect_same_results(stopped, run_exported(GetParam().order, capped));
}

INSTANTIATE_TEST_SUITE_P(Fits, SinkTest,
                         ::testing::Values(Case{Order::e_first, 0, 40, 2, 3}, Case{Order::e_first, 1, 40, 3, 2},
                                           Case{Order::m_first, 0, 40, 2, 3}, Case{Order::m_first, 1, 40, 3, 2},
                                           Case{Order::e_first, 0, 50, 3, 4}));

}  // namespace
