// Differential target: one complete fit by the library and by the literal
// algorithm, from sizes, data, starting values, modes and limits decoded from
// the input, the library's fit again on each narrower lane-vector path the
// processor has, and over chunks of rows, chunked as the input says; any
// difference in an output bit or a trace byte is a finding.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "chunked_driver.hpp"
#include "em_fit/engine_paths.hpp"
#include "fit_case.hpp"
#include "input.hpp"
#include "path_driver.hpp"

namespace {

using fuzz::Input;
using Kind = Input::Kind;

// The literal E-step costs n_config^2 component densities per observation and
// iteration: keep one input to a few milliseconds.
constexpr int64_t kMaxConfig = 256;
constexpr int64_t kDensityBudget = int64_t{1} << 18;

template <class T>
void report(const char* what, const std::vector<T>& fast, const std::vector<T>& literal) {
    if constexpr (std::is_same_v<T, double>) {
        const int64_t k = support::first_difference(fast, literal);
        if (k < 0) return;
        std::fprintf(stderr, "%s differs at %lld: %a vs %a\n", what, static_cast<long long>(k),
                     k < static_cast<int64_t>(fast.size()) ? fast[k] : 0.0,
                     k < static_cast<int64_t>(literal.size()) ? literal[k] : 0.0);
    } else {
        if (fast == literal) return;
        std::fprintf(stderr, "%s differs\n", what);
    }
    std::abort();
}

void compare(const std::string& side, const support::Outcome& fast, const support::Outcome& literal) {
    report((side + "z").c_str(), fast.z, literal.z);
    report((side + "pi").c_str(), fast.pi, literal.pi);
    report((side + "alpha").c_str(), fast.alpha, literal.alpha);
    report((side + "mu").c_str(), fast.mu, literal.mu);
    report((side + "sigma2").c_str(), fast.sigma2, literal.sigma2);
    report((side + "loglik").c_str(), std::vector<double>{fast.loglik}, std::vector<double>{literal.loglik});
    report((side + "converged").c_str(), std::vector<int32_t>{fast.converged}, std::vector<int32_t>{literal.converged});
    report((side + "config").c_str(), fast.config, literal.config);
    const std::string &fast_trace = fast.trace, &literal_trace = literal.trace;
    if (fast_trace != literal_trace) {
        size_t k = 0;
        while (k < fast_trace.size() && k < literal_trace.size() && fast_trace[k] == literal_trace[k]) ++k;
        const size_t line_start = fast_trace.rfind('\n', k == 0 ? 0 : k - 1);
        const size_t from = line_start == std::string::npos ? 0 : line_start + 1;
        std::fprintf(stderr, "%strace differs at byte %zu: '%s' vs '%s'\n", side.c_str(), k,
                     fast_trace.substr(from, 60).c_str(), literal_trace.substr(from, 60).c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const bool m_first = in.byte() & 1;
    const int32_t constrain_choices[] = {0, 1, -1, 2, INT32_MIN, INT32_MAX};
    const int32_t constrain = constrain_choices[in.byte() % 6];
    const int32_t n_level = in.in(1, 16);
    const int32_t n_var = in.in(1, fuzz::max_vars(n_level, kMaxConfig));
    const int32_t max_iter = in.in(-1, 4);
    const int64_t n_config = support::power(n_level, n_var);
    const int64_t evaluations = n_config * n_config * (std::max(max_iter, 0) + 1);
    const int32_t n_obs = in.in(0, static_cast<int32_t>(std::min<int64_t>(8, kDensityBudget / evaluations)));

    support::Problem p;
    p.n_obs = n_obs;
    p.n_level = n_level;
    p.n_var = n_var;
    p.constrain = constrain;
    p.max_iter = max_iter;
    const double tol_choices[] = {0.0, 1e-8, 1e-3, -1.0, 1e300, NAN, INFINITY};
    const uint8_t t = in.byte();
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
    p.alpha.resize(std::max(p.t.n_pattern, 1));
    for (auto& v : p.alpha) v = in.real(Kind::weight);
    p.mean_sign.resize(p.mu.size());
    for (auto& s : p.mean_sign) {
        const uint8_t b = in.byte();
        s = b < 250 ? b % 5 - 2 : static_cast<int32_t>(in.u32());
    }
    p.z.resize(static_cast<size_t>(n_obs * n_config));
    for (auto& v : p.z) v = m_first ? in.real(Kind::weight) : NAN;

    const auto fast = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
    const auto literal = support::run(m_first ? ref::em_zalt_ruv_new_me : ref::em_zalt_ruv_new, p);
    compare("", fast, literal);
    // Every engine path the processor has; the exported drivers took the widest.
    for (int32_t width : {128, 256})
        if (zaltruvmix::em::vector_width(width) == width && width < zaltruvmix::em::vector_width(0))
            compare(width == 128 ? "128-bit " : "256-bit ", support::run(support::driver_of(m_first, width, 1), p), fast);

    support::next_chunking.clear();
    for (int32_t left = n_obs; left > 0;) {
        const int32_t rows = in.in(1, left);
        support::next_chunking.push_back(rows);
        left -= rows;
    }
    const auto chunked =
        support::run(m_first ? support::chunked_fit<ZALTRUVMIX_M_FIRST> : support::chunked_fit<ZALTRUVMIX_E_FIRST>, p);
    for (const std::string& failure : support::chunked_failures) {
        std::fprintf(stderr, "chunked fit: %s\n", failure.c_str());
        std::abort();
    }
    compare("chunked ", chunked, fast);
    return 0;
}
