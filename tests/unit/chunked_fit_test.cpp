// Fits over chunks (zaltruvmix_chunks.h) against the sequential drivers:
// every double bitwise, every z row and every trace byte, for chunkings from
// one row per chunk to one chunk, both drivers, both modes, over the
// differential table.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "chunked_driver.hpp"
#include "differential_cases.hpp"

namespace {

using support::expect_identical;
using support::Outcome;
using support::Problem;

// One chunk, one row per chunk, halves, growing chunks (1, 2, 3, ...) and
// random sizes.
std::vector<std::vector<int64_t>> chunkings(int64_t n_obs, uint64_t seed) {
    if (n_obs == 0) return {{}};
    std::vector<std::vector<int64_t>> all{{n_obs}, std::vector<int64_t>(static_cast<size_t>(n_obs), 1)};
    if (n_obs >= 2) all.push_back({n_obs / 2, n_obs - n_obs / 2});
    std::vector<int64_t> growing;
    for (int64_t left = n_obs, size = 1; left > 0; left -= growing.back(), ++size) growing.push_back(std::min(size, left));
    all.push_back(growing);
    std::mt19937_64 rng(seed);
    std::vector<int64_t> random;
    for (int64_t left = n_obs; left > 0; left -= random.back())
        random.push_back(std::min<int64_t>(left, 1 + static_cast<int64_t>(rng() % 7)));
    all.push_back(random);
    return all;
}

class ChunkedFitMatchesSequential : public testing::TestWithParam<support::Case> {};

TEST_P(ChunkedFitMatchesSequential, AtEveryChunking) {
    const support::Case& c = GetParam();
    for (bool m_first : {false, true})
        for (int32_t constrain : {0, 1}) {
            const Problem p = support::differential_problem(c, m_first, constrain);
            const Outcome sequential = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
            for (const std::vector<int64_t>& rows : chunkings(p.n_obs, 7 + p.n_obs)) {
                SCOPED_TRACE(testing::Message() << c.name << (m_first ? " m-first" : " e-first") << " constrain "
                                                << constrain << ", " << rows.size() << " chunks");
                support::next_chunking = rows;
                expect_identical(support::run(m_first ? support::chunked_fit<ZALTRUVMIX_M_FIRST>
                                                      : support::chunked_fit<ZALTRUVMIX_E_FIRST>,
                                              p),
                                 sequential);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkedFitMatchesSequential, testing::ValuesIn(support::kDifferentialCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
