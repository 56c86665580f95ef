// The vector exp and log four lanes wide; called only where the processor
// has AVX2.
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "common/exp_log_paths.hpp"
#include "common/exp_log_tables.hpp"
#include "common/instruction_sets.hpp"

ZALTRUVMIX_BEGIN_TARGET(ZALTRUVMIX_AVX2)
#include "common/exp_log_kernel.hpp"

namespace zaltruvmix::exp_log {

void exp_avx2(double (*scalar)(double), const double* x, double* y, int64_t n) {
    exp_log_kernel::apply<4>([](auto v) { return exp_log_kernel::exp_vector<4>(v); }, scalar, x, y, n);
}

void log_avx2(double (*scalar)(double), const double* x, double* y, int64_t n) {
    exp_log_kernel::apply<4>([](auto v) { return exp_log_kernel::log_vector<4>(v); }, scalar, x, y, n);
}

}  // namespace zaltruvmix::exp_log
ZALTRUVMIX_END_TARGET
