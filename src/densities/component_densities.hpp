// The component densities of a whole row at once, for lane vectors: a
// template of the engine's paths (engine.hpp), kept apart from the scalar
// kernels that every path shares.
#pragma once
#include <cstdint>
#include <utility>

#include "densities/kernels.hpp"

namespace zaltruvmix::kernels {

// Component densities of every configuration, in code order, level by level:
// the products of all prefixes of length k+1 come from those of length k, so
// every product is formed left to right exactly as for one configuration, and
// all of a level's products are independent. `out` receives n_level^n_var
// values; `scratch` needs n_level^(n_var-1). kL > 0 fixes n_level.
template <int32_t kL = 0, class T>
inline void component_densities(const T* e, const double* r, int32_t n_level, int32_t n_var, T* out, T* scratch) {
    const int32_t L = kL > 0 ? kL : n_level;
    if (L == 1) {
        T product = e[0] / r[0];
        for (int32_t k = 1; k < n_var; ++k) product = mul(product, e[k]) / r[k];
        out[0] = product;
        return;
    }
    // The last level must land in out: start in whichever buffer makes it so.
    T* here = (n_var % 2 == 1) ? out : scratch;
    T* other = here == out ? scratch : out;
    for (int32_t l = 0; l < L; ++l) here[l] = e[l] / r[l];
    int64_t count = L;
    for (int32_t k = 1; k < n_var; ++k) {
        const T* ek = e + static_cast<int64_t>(k) * L;
        const double* rk = r + static_cast<int64_t>(k) * L;
        for (int64_t q = 0; q < count; ++q) {
            const T p = here[q];
            T* o = other + q * L;
            for (int32_t l = 0; l < L; ++l) o[l] = mul(p, ek[l]) / rk[l];
        }
        count *= L;
        std::swap(here, other);
    }
}

}  // namespace zaltruvmix::kernels
