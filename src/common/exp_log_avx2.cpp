// The vector exp and log four lanes wide, compiled for AVX2 (see
// CMakeLists.txt); called only where the processor has it.
#include "common/exp_log_avx2.hpp"

#include "common/exp_log_kernel.hpp"

namespace zaltruvmix::exp_log {

void exp_avx2(double (*scalar)(double), const double* x, double* y, int64_t n) {
    exp_log_kernel::apply<4>([](auto v) { return exp_log_kernel::exp_vector<4>(v); }, scalar, x, y, n);
}

void log_avx2(double (*scalar)(double), const double* x, double* y, int64_t n) {
    exp_log_kernel::apply<4>([](auto v) { return exp_log_kernel::log_vector<4>(v); }, scalar, x, y, n);
}

}  // namespace zaltruvmix::exp_log
