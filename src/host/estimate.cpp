/*
 * Predicts the peak memory and the operation counts of a fit that tries several level counts. For
 * each size it adds up responsibilities, tables, parameters and working storage, and the size with
 * the largest total supplies the reported bytes. Working storage of the exact drivers is not
 * computed by formula: the driver is run against an allocator that records the request and refuses
 * it. Byte arithmetic goes through saturating helpers, so an enormous model reports a huge figure
 * rather than a small wrapped one.
 */
#include "host/estimate.hpp"

#include <algorithm>

#include "em_fit/fit.hpp"
#include "stable_fit/em_map.hpp"

namespace zaltruvmix::host {

using model::ModelSize;

namespace {

// Byte counts saturate at 2^64 - 1 instead of wrapping.
uint64_t times(uint64_t a, uint64_t b) {
    uint64_t r;
    // A saturated count stays saturated through later sums and products; only a factor of 0 brings
    // it back down.
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t plus(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t table_bytes(const ModelSize& s) {
    // At least one pattern's room is counted, even when the model has none. For 8 configurations,
    // 2 patterns, 2 levels and 3 variables the sum below is 16 + 2 * 3 + 5 = 27 integers, or 108
    // bytes.
    const uint64_t room = static_cast<uint64_t>(std::max(s.n_pattern, 1));
    // pattern_of and the diagonal marks; compositions and multiplicities; diagonal codes.
    const uint64_t ints = plus(plus(2 * static_cast<uint64_t>(s.n_config), times(room, s.n_level + 1ULL)),
                               static_cast<uint64_t>(s.n_level) + s.n_var);
    return times(ints, sizeof(int32_t));
}

}  // namespace

uint64_t working_storage_bytes(int32_t driver, int32_t n_obs, const ModelSize& s, bool constrained, bool tracing) {
    struct Probe {
        uint64_t bytes = 0;
    } probe;
    // The lambdas capture nothing, so they convert to plain function pointers, and the probe
    // travels through the context pointer. Each request overwrites the last, so the result is
    // right only while the driver asks for its storage as one block.
    const em::Allocator refusing{[](size_t bytes, void* ctx) -> void* {
                                     static_cast<Probe*>(ctx)->bytes = bytes;
                                     return nullptr;
                                 },
                                 [](void*, void*) {}, &probe};
    // Never meant to print: a non-null line callback is what makes the driver count the storage
    // that tracing needs.
    void (*no_line)(const char*, size_t, void*) = [](const char*, size_t, void*) {};
    const int32_t pos = 1, constrain = constrained ? 1 : 0, max_iter = 0;
    const double tol = 0;
    double loglik = 0;
    int32_t converged = 0;
    // The data and result arrays are null, which works only as long as the driver asks for storage
    // before touching them. The scalars it reads, and the loglik and converged it may write on
    // refusal, are real locals.
    em::fit(driver == ZALTRUVMIX_M_FIRST ? em::Order::m_first : em::Order::e_first,
            {&n_obs, &s.n_level, &s.n_var, &pos, &s.n_pattern, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
             nullptr, nullptr, nullptr, &loglik, &tol, &constrain, nullptr, &max_iter, &converged},
            refusing, {tracing ? no_line : nullptr, nullptr, nullptr});
    return probe.bytes;
}

zaltruvmix_estimate estimate(int32_t n_obs, const std::vector<ModelSize>& sizes, const zaltruvmix_fit_settings& s,
                             bool keep_z) {
    zaltruvmix_estimate e{};
    // With keep_z, room for the largest z of all sizes is added to each size's own needs.
    uint64_t kept_z = 0;
    for (const ModelSize& size : sizes)
        kept_z = std::max(kept_z, times(times(static_cast<uint64_t>(n_obs), size.n_config), sizeof(double)));
    const bool one = sizes.size() == 1;
    for (const ModelSize& size : sizes) {
        // For 1000 observations and 8 configurations z takes 64000 bytes. The factor below is 2
        // with several starts and 1 with one, less 1 when a single size keeps its z; it can reach
        // 0 because kept_z then covers that array.
        const uint64_t z = times(times(static_cast<uint64_t>(n_obs), size.n_config), sizeof(double));
        // The kept start's z and, with several starts, the running one's; a
        // single level count keeps its z in the caller's storage.
        const uint64_t own_z = times(z, static_cast<uint64_t>((s.starts > 1 ? 2 : 1) - (one && keep_z ? 1 : 0)));
        const uint64_t tables = table_bytes(size);
        // Starting, running and kept parameters, and the codes of an unconstrained fit.
        const uint64_t parameters =
            times(4 * sizeof(double), plus(size.n_level + static_cast<uint64_t>(std::max(size.n_pattern, 1)),
                                           2 * static_cast<uint64_t>(size.n_param())));
        const uint64_t working =
            s.numerics == ZALTRUVMIX_STABLE
                ? stable::working_bytes(n_obs, size)
                : working_storage_bytes(s.driver, n_obs, size, s.mean_sign != nullptr, s.sink.line != nullptr);
        const uint64_t peak = plus(plus(plus(own_z, tables), plus(parameters, working)), keep_z ? kept_z : 0);
        // The shares are replaced together with the total, so they describe the same size; on a
        // tie the earlier size stays.
        if (peak > e.bytes) {
            e.bytes = peak;
            e.table_bytes = tables;
            e.responsibility_bytes = plus(own_z, keep_z ? kept_z : 0);
        }
        // Table work adds up over the sizes, while the iteration figure is the largest of any
        // size. The casts come first, so the products are formed in double and cannot overflow an
        // integer.
        e.table_operations += static_cast<double>(size.n_config) * size.n_var +
                              static_cast<double>(size.n_pattern) * size.n_level;
        e.iteration_operations = std::max(e.iteration_operations, static_cast<double>(n_obs) * size.n_config *
                                                                      (6.0 * size.n_var + 3.0));
    }
    return e;
}

}  // namespace zaltruvmix::host
