// A complete fit of one level count: every start through a driver with the
// trace sink, each stopped where it degenerates, and the kept start.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "host/validation.hpp"
#include "model/degeneracy.hpp"
#include "model/model.hpp"
#include "zaltruvmix_host.h"

namespace zaltruvmix::host {

struct LevelFit {
    model::ModelSize size;
    model::Parameters parameters;
    int32_t status = ZALTRUVMIX_CONVERGED;
    int32_t kept_start = 0;
    int32_t iterations = 0;
    int32_t threads = 1;  // the kept start ran on
    int32_t vector_width = 128;  // bits of the lane vectors it ran on
    double loglik = 0.0;
    int64_t parameter_count = 0;
    double bic = 0.0;
    bool degenerate = false;
    model::Degeneracy degeneracy;
    int32_t numerics = ZALTRUVMIX_EXACT;
    bool accelerated = false;
    double variance_floor = 0.0;  // the multiple of each variable's variance
    std::vector<zaltruvmix_start_record> starts;
    int32_t degenerate_starts = 0;
    std::unique_ptr<double[]> z;  // the kept responsibilities, when no z_out was given

    explicit LevelFit(const model::ModelSize& s) : size(s), parameters(s) {}
};

// z_out, when set, receives the kept start's responsibilities (n_obs *
// n_config), and the fit needs working room for only one more; otherwise
// they are returned in LevelFit::z.
LevelFit fit_level(const Data& d, const model::Tables& t, const zaltruvmix_fit_settings& s, double* z_out);

// The multiple of each variable's variance that the settings add to its
// variances: their variance_floor, or the mode's default when negative.
double variance_floor_multiple(const zaltruvmix_fit_settings& s);

int64_t parameter_count(const model::ModelSize& size, const int32_t* mean_sign);
double bic(double loglik, int64_t parameter_count, int32_t n_obs);

// Bytes of a responsibility array, or OUT_OF_MEMORY when they pass 2^63 - 1.
uint64_t responsibility_bytes(int64_t n_obs, int32_t n_config);

}  // namespace zaltruvmix::host
