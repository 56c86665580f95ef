// The AVX2 instances of the vector exp and log, in a file of their own so that
// only they are compiled for AVX2.
#pragma once
#include <cstdint>

namespace zaltruvmix::exp_log {

void exp_avx2(double (*scalar)(double), const double* x, double* y, int64_t n);
void log_avx2(double (*scalar)(double), const double* x, double* y, int64_t n);

}  // namespace zaltruvmix::exp_log
