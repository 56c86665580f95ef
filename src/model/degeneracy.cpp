#include "model/degeneracy.hpp"

#include <cmath>

namespace zaltruvmix::model {

std::optional<Degeneracy> degeneracy_of(int32_t n_level, int64_t n_param, const double* sigma2, double loglik,
                                        int32_t iteration) {
    Degeneracy found;
    found.iteration = iteration;
    for (int64_t k = 0; k < n_param; ++k)
        if (!(std::isfinite(sigma2[k]) && sigma2[k] > 0)) {
            found.variable = static_cast<int32_t>(k / n_level) + 1;
            found.level = static_cast<int32_t>(k % n_level);
            return found;
        }
    if (!std::isfinite(loglik)) return found;
    return std::nullopt;
}

}  // namespace zaltruvmix::model
