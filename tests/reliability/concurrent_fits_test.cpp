// Complete fits of both drivers in both modes, all started at once on their
// own threads and arrays, must give exactly what the same fits give one after
// another; their trace lines may interleave on the shared standard output but
// every line must come out whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "expect_fit.hpp"

namespace {

using support::Outcome;
using support::Problem;

struct Job {
    support::Driver driver;
    Problem problem;
};

// Both drivers by both modes over a few sizes; the m-first fits start from
// the responsibilities of one e-first iteration.
std::vector<Job> jobs() {
    struct Size {
        int32_t n_obs, n_level, n_var, max_iter;
    };
    const Size sizes[] = {{40, 3, 3, 4}, {25, 2, 4, 6}, {60, 4, 2, 5}};
    std::vector<Job> out;
    uint64_t seed = 100;
    for (const Size& s : sizes)
        for (int32_t constrain : {0, 1})
            for (bool m_first : {false, true}) {
                Problem p = support::make_problem(++seed, s.n_obs, s.n_level, s.n_var);
                p.max_iter = s.max_iter;
                p.tol = 0;
                p.constrain = constrain;
                for (size_t k = 0; k < p.mean_sign.size(); ++k) p.mean_sign[k] = static_cast<int32_t>(k % 4) - 1;
                if (m_first) {
                    Problem first = p;
                    first.max_iter = 1;
                    p.z = support::run(em_zalt_ruv_new, first).z;
                }
                out.push_back({m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p});
            }
    return out;
}

// "%d" and "%lf" fields as the trace spells them.
bool take_int(std::string_view& s) {
    size_t k = !s.empty() && s[0] == '-';
    const size_t digits_from = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    if (k == digits_from) return false;
    s.remove_prefix(k);
    return true;
}

bool take_fixed(std::string_view& s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    for (std::string_view word : {"inf", "nan"})
        if (s.substr(0, 3) == word) return s.remove_prefix(3), true;
    if (!take_int(s) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    for (int k = 0; k < 6; ++k) {
        if (s.empty() || s[0] < '0' || s[0] > '9') return false;
        s.remove_prefix(1);
    }
    return true;
}

// A line against one printf format of the trace: "%d", "%lf" or literal text.
bool matches(std::string_view line, std::string_view format) {
    while (!format.empty()) {
        if (format.substr(0, 2) == "%d") {
            if (!take_int(line)) return false;
            format.remove_prefix(2);
        } else if (format.substr(0, 3) == "%lf") {
            if (!take_fixed(line)) return false;
            format.remove_prefix(3);
        } else {
            if (line.empty() || line[0] != format[0]) return false;
            line.remove_prefix(1);
            format.remove_prefix(1);
        }
    }
    return line.empty();
}

bool whole_trace_line(std::string_view line) {
    for (std::string_view format : {"%d %lf %lf \n", "%lf \n", "%d \n", "%d %lf \n", "sumpialpha %lf \n",
                                    "%d %d %d %lf %lf\n", "%d %d %lf %lf %lf \n"})
        if (matches(line, format)) return true;
    return false;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl + 1 - from));
    if (from < text.size()) lines.push_back(text.substr(from));  // an unterminated tail
    return lines;
}

TEST(ConcurrentFits, BitIdenticalToSequentialAndEveryLineWhole) {
    const std::vector<Job> all = jobs();
    std::vector<Outcome> sequential;
    std::vector<std::string> expected_lines;
    for (const Job& j : all) {
        sequential.push_back(support::run(j.driver, j.problem));
        for (auto& l : lines_of(sequential.back().trace)) expected_lines.push_back(std::move(l));
    }
    std::sort(expected_lines.begin(), expected_lines.end());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<Outcome> concurrent(all.size());
        const std::string trace = support::capture_stdout([&] {
            std::latch start(static_cast<std::ptrdiff_t>(all.size()));
            std::vector<std::thread> threads;
            for (size_t k = 0; k < all.size(); ++k)
                threads.emplace_back([&, k] {
                    start.arrive_and_wait();
                    support::call(all[k].driver, all[k].problem, concurrent[k]);
                });
            for (auto& t : threads) t.join();
        });

        for (size_t k = 0; k < all.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "fit " << k);
            support::expect_same_results(concurrent[k], sequential[k]);
        }
        std::vector<std::string> lines = lines_of(trace);
        int64_t torn = 0;
        for (const auto& l : lines)
            if (!whole_trace_line(l) && ++torn <= 5) ADD_FAILURE() << "torn trace line: '" << l << "'";
        EXPECT_EQ(torn, 0);
        // Interleaving may reorder lines of different fits, but never change them.
        std::sort(lines.begin(), lines.end());
        EXPECT_TRUE(lines == expected_lines) << lines.size() << " lines, expected " << expected_lines.size();
    }
}

// The matcher itself: whole lines of each format pass, torn pieces do not.
TEST(ConcurrentFits, LineMatcherRejectsTornLines) {
    for (const char* whole : {"3 0.398942 -0.919122 \n", "-12.500000 \n", "0 \n", "1 0.250000 \n",
                              "sumpialpha 1.000000 \n", "2 0 7 1.500000 0.300000\n", "2 1 -nan inf 0.000000 \n"})
        EXPECT_TRUE(whole_trace_line(whole)) << whole;
    for (const char* torn : {"3 0.398942 -0.91", "-12.5000 \n", "0", "1 0.250000 0 \n", "sumpialpha \n",
                             "2 0 7 1.500000 0.300000 \n", "2 1 -nan inf 0.000000\n", "3 0.3989420 \n", " \n"})
        EXPECT_FALSE(whole_trace_line(torn)) << torn;
}

}  // namespace
