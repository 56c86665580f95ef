// The fitting drivers' signature on one engine path: the sequential fit, or
// the threaded one on 3 threads, capped at a lane-vector width (128, 256 or
// 512 bits). Links the library's objects.
#pragma once
#include <cstdint>
#include <cstdio>

#include "em_fit/fit.hpp"
#include "em_fit/threaded_fit.hpp"
#include "fit_case.hpp"

namespace support {

// The team is split down to one cell per thread.
template <zaltruvmix::em::Order order, int32_t width, int32_t threads>
void on_path(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t* pos,
             const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of, const int32_t* multiplicity,
             double* z, double* pi, double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
             const double* tol, const int32_t* constrain, const int32_t* mean_sign, const int32_t* max_iter,
             int32_t* converged) {
    using namespace zaltruvmix::em;
    const Arguments args{n_obs,    n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z,   pi,
                         alpha,    x,       mu,    sigma2, loglik, tol,   constrain,  mean_sign,    max_iter, converged};
    if (threads == 1)
        fit(order, args, system_allocator(), stdout_sink(), width);
    else
        fit_threaded(order, args, threads, system_allocator(), stdout_sink(), 1, width);
    std::fflush(stdout);
}

template <zaltruvmix::em::Order order, int32_t threads>
Driver driver_of(int32_t width) {
    return width == 512 ? on_path<order, 512, threads> : width == 256 ? on_path<order, 256, threads>
                                                                      : on_path<order, 128, threads>;
}

template <zaltruvmix::em::Order order>
Driver driver_of(int32_t width, int32_t threads) {
    return threads == 1 ? driver_of<order, 1>(width) : driver_of<order, 3>(width);
}

inline Driver driver_of(bool m_first, int32_t width, int32_t threads) {
    using zaltruvmix::em::Order;
    return m_first ? driver_of<Order::m_first>(width, threads) : driver_of<Order::e_first>(width, threads);
}

}  // namespace support
