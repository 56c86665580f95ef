// Internal entry point of both fitting drivers, with the working-storage
// source as a parameter so that tests can make acquisition fail.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zaltruvmix::em {

struct Allocator {
    void* (*acquire)(size_t bytes, void* context);
    void (*release)(void* block, void* context);
    void* context;
};

Allocator system_allocator();

// m_first_from_parameters: the M-first driver with its starting
// responsibilities made from the starting parameters (as the E-step makes
// them) rather than read from z: the first density pass writes them.
enum class Order { e_first, m_first, m_first_from_parameters };

// What a fit reports after each iteration's convergence test.
struct IterationRecord {
    int32_t iteration;  // from 0, as the iteration line shows it
    double total;       // E
    double weight_sum;  // the "sumpialpha" value
    double loglik;      // after the iteration's updates
};

// Where a fit's report goes. `line` receives every trace line, newline
// included, exactly as the exported drivers print it; when null, no line is
// formatted at all. `progress`, when set, is called after every iteration; a
// nonzero return ends the fit there with converged = 0, as an exhausted
// iteration cap would. `lines`, when set beside `line`, receives the long
// runs of lines of the detailed trace (density and moment detail lines) many
// whole lines at a time, in their place in the order; every other line still
// goes to `line`.
struct Sink {
    void (*line)(const char* text, size_t length, void* context);
    int (*progress)(const IterationRecord& record, void* context);
    void* context;
    void (*lines)(const char* text, size_t length, void* context) = nullptr;
};

// The exported drivers' sink: every line on standard output, a run of lines
// in one write. Failed writes are ignored by design: the fit goes on
// unaffected.
inline Sink stdout_sink() {
    auto write = [](const char* text, size_t length, void*) { std::fwrite(text, 1, length, stdout); };
    return {write, nullptr, nullptr, write};
}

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

// On the engine's widest path that the processor runs and `width_cap` allows
// (as vector_width() takes it: 0 for the widest).
void fit(Order order, const Arguments& args, const Allocator& allocator, const Sink& sink,
         int32_t width_cap = 0) noexcept;

}  // namespace zaltruvmix::em
