// exp and log of many doubles at once, with the C library's bits.
//
// The vector routines (exp_log_kernel.hpp) return the correctly rounded
// result wherever it is certain and the C library's call elsewhere, which
// equals the C library only if the library is itself that close to correct
// rounding. So a fit does not assume it: choose() compares the vector
// routines with the library on inputs where a less accurate library would
// round differently, and uses the library's scalar calls throughout when any
// differs.
//
// The vector routines run four lanes wide with AVX2 and eight with
// AVX-512. Two lanes wide with SSE2 alone they were slower than the C library
// on this project's machine (bench/exp_log_bench), so processors without AVX2
// use the library's calls.
#pragma once
#include <cstdint>
#include <span>

namespace zaltruvmix::exp_log {

// The scalar functions the routines must reproduce.
struct Reference {
    double (*exp)(double);
    double (*log)(double);
};
Reference c_library();

// In increasing width.
enum class Path : int32_t { kScalar, kAvx2, kAvx512 };

struct Routines {
    Path path;
    Reference reference;
};

// The widest path up to `widest` that the processor runs and that returns the
// reference's bits on every input of the check; the scalar path if none.
Routines choose(const Reference& reference = c_library(), Path widest = Path::kAvx512);

// Whether `path` gives the reference's bits on every input of the check
// (a vector path only where available(path)).
bool passes_check(Path path, const Reference& reference);

// The inputs of the check.
std::span<const double> exp_check_inputs();
std::span<const double> log_check_inputs();

// Whether the processor runs `path`.
bool available(Path path);

// y[i] = exp(x[i]) and y[i] = log(x[i]) for i < n; y must not overlap x.
void exp_each(const Routines& routines, const double* x, double* y, int64_t n);
void log_each(const Routines& routines, const double* x, double* y, int64_t n);

}  // namespace zaltruvmix::exp_log
