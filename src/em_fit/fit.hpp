// Internal entry point of both fitting drivers, with the working-storage
// source as a parameter so that tests can make acquisition fail.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zaltruvmix::em {

struct Allocator {
    void* (*acquire)(size_t bytes, void* context);
    void (*release)(void* block, void* context);
    void* context;
};

Allocator system_allocator();

enum class Order { e_first, m_first };

// The twenty arguments of the exported drivers, in their order.
struct Arguments {
    const int32_t* n_obs;
    const int32_t* n_level;
    const int32_t* n_var;
    const int32_t* pos;
    const int32_t* n_pattern;
    int32_t* config;
    const int32_t* pattern_of;
    const int32_t* multiplicity;
    double* z;
    double* pi;
    double* alpha;
    const double* x;
    double* mu;
    double* sigma2;
    double* loglik;
    const double* tol;
    const int32_t* constrain;
    const int32_t* mean_sign;
    const int32_t* max_iter;
    int32_t* converged;
};

void fit(Order order, const Arguments& args, const Allocator& allocator) noexcept;

}  // namespace zaltruvmix::em
