// What the fit targets share: a fit problem decoded from a fuzzer's bytes,
// sized so that one input runs in milliseconds, a chunking of its rows, and
// the bitwise comparison of two fits' outputs, whose first difference is a
// finding.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "fit_case.hpp"
#include "input.hpp"

namespace fuzz {

// The literal E-step costs n_config^2 component densities per observation and
// iteration: keep one input to a few milliseconds.
constexpr int64_t kMaxConfig = 256;
// A model of 256 configurations costs 256 * 256 = 65536 densities per evaluation, so with max_iter
// 0 the budget of 262144 leaves at most 4 rows. With max_iter 4 it leaves none, and the fit runs
// on an empty data set.
constexpr int64_t kDensityBudget = int64_t{1} << 18;

struct FitInput {
    bool m_first = false;
    bool linked = false;  // a fit over chunks has its passes linked by the chunks
    support::Problem p;
};

// The order of the reads is the input format: sizes come first because the array lengths depend on
// them. Callers go on reading from the same Input afterwards, so a read added or moved here
// changes what existing inputs decode to.
inline FitInput decode_fit(Input& in) {
    using Kind = Input::Kind;
    FitInput f;
    const uint8_t driver = in.byte();
    f.m_first = driver & 1;
    f.linked = driver & 2;
    const int32_t constrain_choices[] = {0, 1, -1, 2, INT32_MIN, INT32_MAX};
    const int32_t constrain = constrain_choices[in.byte() % 6];
    const int32_t n_level = in.in(1, 16);
    const int32_t n_var = in.in(1, max_vars(n_level, kMaxConfig));
    const int32_t max_iter = in.in(-1, 4);
    const int64_t n_config = support::power(n_level, n_var);
    // A max_iter of -1 counts as 0, which keeps the divisor below at 1 or more.
    const int64_t evaluations = n_config * n_config * (std::max(max_iter, 0) + 1);
    const int32_t n_obs = in.in(0, static_cast<int32_t>(std::min<int64_t>(8, kDensityBudget / evaluations)));

    support::Problem& p = f.p;
    p.n_obs = n_obs;
    p.n_level = n_level;
    p.n_var = n_var;
    p.constrain = constrain;
    p.max_iter = max_iter;
    const double tol_choices[] = {0.0, 1e-8, 1e-3, -1.0, 1e300, NAN, INFINITY};
    const uint8_t t = in.byte();
    // Bytes below 210 pick the seven listed tolerances equally often, 30 bytes for each; the rest
    // draw an arbitrary one.
    p.tol = t < 7 * 30 ? tol_choices[t % 7] : in.real(Kind::weight);
    p.t = support::tables(n_level, n_var);
    p.x.resize(static_cast<size_t>(n_obs) * n_var);
    for (auto& v : p.x) v = in.real(Kind::data);
    p.mu.resize(static_cast<size_t>(n_var) * n_level);
    for (auto& v : p.mu) v = in.real(Kind::data);
    p.sigma2.resize(p.mu.size());
    for (auto& v : p.sigma2) v = in.real(Kind::variance);
    p.pi.resize(n_level);
    for (auto& v : p.pi) v = in.real(Kind::weight);
    // One entry stays even when the tables have no pattern, so alpha is never empty.
    p.alpha.resize(std::max(p.t.n_pattern, 1));
    for (auto& v : p.alpha) v = in.real(Kind::weight);
    p.mean_sign.resize(p.mu.size());
    for (auto& s : p.mean_sign) {
        const uint8_t b = in.byte();
        // Nearly always -2 to 2, so signs outside -1, 0 and 1 are common; the six highest bytes
        // give any 32-bit value.
        s = b < 250 ? b % 5 - 2 : static_cast<int32_t>(in.u32());
    }
    p.z.resize(static_cast<size_t>(n_obs * n_config));
    // Bytes are spent on z only when the M-step comes first. Otherwise it starts as NaN, so a fit
    // that used it before writing it would show that in its outputs.
    for (auto& v : p.z) v = f.m_first ? in.real(Kind::weight) : NAN;
    return f;
}

// Rows of each chunk, covering n_obs rows in order.
inline std::vector<int64_t> decode_chunking(Input& in, int32_t n_obs) {
    std::vector<int64_t> rows;
    for (int32_t left = n_obs; left > 0;) {
        // A chunk has at least one row, so the loop ends, and at most the rows left, so the sum is
        // n_obs: 8 rows may become 3, 4, 1. Zero rows give no chunk.
        rows.push_back(in.in(1, left));
        left -= static_cast<int32_t>(rows.back());
    }
    return rows;
}

// Doubles go through first_difference, which yields a negative index when there is none. Other
// types use plain equality.
template <class T>
void report(const char* what, const std::vector<T>& got, const std::vector<T>& want) {
    if constexpr (std::is_same_v<T, double>) {
        const int64_t k = support::first_difference(got, want);
        if (k < 0) return;
        // Hexadecimal floats show a difference in the last bit. Where one vector is shorter, 0.0
        // is printed for its missing entry.
        std::fprintf(stderr, "%s differs at %lld: %a vs %a\n", what, static_cast<long long>(k),
                     k < static_cast<int64_t>(got.size()) ? got[k] : 0.0,
                     k < static_cast<int64_t>(want.size()) ? want[k] : 0.0);
    } else {
        if (got == want) return;
        std::fprintf(stderr, "%s differs\n", what);
    }
    std::abort();
}

inline void compare(const std::string& side, const support::Outcome& got, const support::Outcome& want) {
    report((side + "z").c_str(), got.z, want.z);
    report((side + "pi").c_str(), got.pi, want.pi);
    report((side + "alpha").c_str(), got.alpha, want.alpha);
    report((side + "mu").c_str(), got.mu, want.mu);
    report((side + "sigma2").c_str(), got.sigma2, want.sigma2);
    // Scalars are wrapped in vectors of one element so that they get the same bitwise test as the
    // arrays.
    report((side + "loglik").c_str(), std::vector<double>{got.loglik}, std::vector<double>{want.loglik});
    report((side + "converged").c_str(), std::vector<int32_t>{got.converged}, std::vector<int32_t>{want.converged});
    report((side + "config").c_str(), got.config, want.config);
    if (got.trace != want.trace) {
        size_t k = 0;
        while (k < got.trace.size() && k < want.trace.size() && got.trace[k] == want.trace[k]) ++k;
        // Both traces are printed from the start of the line that holds the first difference. For
        // "a\nbc" against "a\nbd", k is 3, the newline before it is at 1, and printing starts at
        // 2.
        const size_t line_start = got.trace.rfind('\n', k == 0 ? 0 : k - 1);
        const size_t from = line_start == std::string::npos ? 0 : line_start + 1;
        std::fprintf(stderr, "%strace differs at byte %zu: '%s' vs '%s'\n", side.c_str(), k,
                     got.trace.substr(from, 60).c_str(), want.trace.substr(from, 60).c_str());
        std::abort();
    }
}

// A chunked fit's collected failures are findings.
inline void abort_on_chunked_failures() {
    for (const std::string& failure : support::chunked_failures) {
        std::fprintf(stderr, "chunked fit: %s\n", failure.c_str());
        std::abort();
    }
}

}  // namespace fuzz
