// The vector exp and log of each instruction set, each in a file of its own
// so that only they are compiled for it.
#pragma once
#include <cstdint>

namespace zaltruvmix::exp_log {

void exp_avx2(double (*scalar)(double), const double* x, double* y, int64_t n);
void log_avx2(double (*scalar)(double), const double* x, double* y, int64_t n);
void exp_avx512(double (*scalar)(double), const double* x, double* y, int64_t n);
void log_avx512(double (*scalar)(double), const double* x, double* y, int64_t n);

}  // namespace zaltruvmix::exp_log
