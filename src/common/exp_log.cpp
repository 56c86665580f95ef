/*
 * Runs exp and log over arrays by a path fixed beforehand, and decides which path may be used.
 * choose() tries the vector paths from wide to narrow, and each candidate runs the check inputs
 * through exp_each and log_each, the same calls a fit makes, against the reference's scalar
 * results. The Routines it returns carry both path and reference, since the vector paths still
 * call the reference for lanes they cannot settle. Nothing is kept between calls.
 */
#include "common/exp_log.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/exp_log_check_inputs.hpp"
#include "common/exp_log_paths.hpp"
#include "common/instruction_sets.hpp"

namespace zaltruvmix::exp_log {

namespace {

void each(double (*scalar)(double), const double* x, double* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = scalar(x[i]);
}

// Bits, so that NaNs compare by sign and payload.
bool same_bits(double a, double b) {
    uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof a);
    std::memcpy(&ub, &b, sizeof b);
    return ua == ub;
}

// The inputs in groups, as a fit's blocks are.
bool matches(const Routines& routines, std::span<const double> inputs, bool is_exp) {
    // Eight values fill one AVX-512 vector or two AVX2 ones.
    double out[8];
    for (size_t i = 0; i < inputs.size(); i += 8) {
        const int64_t n = static_cast<int64_t>(std::min<size_t>(8, inputs.size() - i));
        (is_exp ? exp_each : log_each)(routines, inputs.data() + i, out, n);
        double (*reference)(double) = is_exp ? routines.reference.exp : routines.reference.log;
        for (int64_t k = 0; k < n; ++k)
            if (!same_bits(out[k], reference(inputs[i + k]))) return false;
    }
    return true;
}

}  // namespace

Reference c_library() {
    // Captureless lambdas convert to plain function pointers and pick the double overloads of
    // std::exp and std::log.
    return {[](double x) { return std::exp(x); }, [](double x) { return std::log(x); }};
}

bool available(Path path) {
    switch (path) {
        case Path::kAvx512: return instruction_sets::has_avx512();
        case Path::kAvx2: return instruction_sets::has_avx2();
        case Path::kScalar: return true;
    }
    return false;
}

std::span<const double> exp_check_inputs() { return exp_log_check_inputs::kExp; }
std::span<const double> log_check_inputs() { return exp_log_check_inputs::kLog; }

bool passes_check(Path path, const Reference& reference) {
    const Routines routines{path, reference};
    return matches(routines, exp_check_inputs(), true) && matches(routines, log_check_inputs(), false);
}

Routines choose(const Reference& reference, Path widest) {
    // The order of the tests matters: passes_check executes the path's instructions, so available
    // must come first. With widest = kAvx2, kAvx512 <= kAvx2 is false and AVX-512 is never tried.
    for (Path path : {Path::kAvx512, Path::kAvx2})
        if (path <= widest && available(path) && passes_check(path, reference)) return {path, reference};
    // Needs no check, as this path is the reference itself.
    return {Path::kScalar, reference};
}

void exp_each(const Routines& routines, const double* x, double* y, int64_t n) {
    switch (routines.path) {
        case Path::kAvx512: return exp_avx512(routines.reference.exp, x, y, n);
        case Path::kAvx2: return exp_avx2(routines.reference.exp, x, y, n);
        case Path::kScalar: return each(routines.reference.exp, x, y, n);
    }
}

void log_each(const Routines& routines, const double* x, double* y, int64_t n) {
    switch (routines.path) {
        case Path::kAvx512: return log_avx512(routines.reference.log, x, y, n);
        case Path::kAvx2: return log_avx2(routines.reference.log, x, y, n);
        case Path::kScalar: return each(routines.reference.log, x, y, n);
    }
}

}  // namespace zaltruvmix::exp_log
