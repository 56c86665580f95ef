// GoogleTest expectations on complete fits: every returned double compared as
// a bit pattern, and the trace byte for byte.
#pragma once
#include <gtest/gtest.h>

#include <sstream>

#include "fit_case.hpp"

namespace support {

// Everything a driver returns but its trace.
inline void expect_same_results(const Outcome& got, const Outcome& expected) {
    EXPECT_EQ(first_difference(got.z, expected.z), -1) << "z";
    EXPECT_EQ(first_difference(got.pi, expected.pi), -1) << "pi";
    EXPECT_EQ(first_difference(got.alpha, expected.alpha), -1) << "alpha";
    EXPECT_EQ(first_difference(got.mu, expected.mu), -1) << "mu";
    EXPECT_EQ(first_difference(got.sigma2, expected.sigma2), -1) << "sigma2";
    EXPECT_EQ(bits(got.loglik), bits(expected.loglik)) << got.loglik << " " << expected.loglik;
    EXPECT_EQ(got.converged, expected.converged);
    EXPECT_EQ(got.config, expected.config);
}

// The results and the trace, reporting the first line that differs.
inline void expect_identical(const Outcome& got, const Outcome& expected) {
    expect_same_results(got, expected);
    if (got.trace != expected.trace) {
        std::istringstream a(got.trace), b(expected.trace);
        std::string la, lb;
        int line = 1;
        while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
        ADD_FAILURE() << "traces differ at line " << line << ": '" << la << "' vs '" << lb << "' (sizes "
                      << got.trace.size() << ", " << expected.trace.size() << ")";
    }
}

}  // namespace support
