// A block's rows of 16 lanes for the tests of folds over them: terms laid out
// row by row, rows of probabilities as z holds them, and the plain fold of a
// block observation by observation, lane by lane, as the fit adds its rows.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "common/ordered_arithmetic.hpp"

namespace support {

inline constexpr int32_t kBlockLanes = 16;

// Terms [row * 16 + lane] of n_rows rows, each row's probabilities summing to
// about 1/16 of a row of z.
inline std::vector<double> probability_rows(int64_t n_rows, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<double> t(static_cast<size_t>(n_rows) * kBlockLanes);
    for (double& v : t) v = static_cast<double>(random() >> 11) * 0x1p-53 / static_cast<double>(n_rows);
    return t;
}

template <class Lanes>
std::vector<Lanes> as_rows(const std::vector<double>& terms) {
    std::vector<Lanes> rows(terms.size() / kBlockLanes);
    for (size_t r = 0; r < rows.size(); ++r)
        for (int32_t lane = 0; lane < kBlockLanes; ++lane) rows[r][lane] = terms[r * kBlockLanes + lane];
    return rows;
}

template <class Lanes>
double plain_fold(double start, const std::vector<Lanes>& rows) {
    double s = start;
    for (int32_t lane = 0; lane < kBlockLanes; ++lane)
        for (const Lanes& row : rows) s = zaltruvmix::ordered::add(s, row[lane]);
    return s;
}

}  // namespace support
