// The chunk's engine on one path: included by each chunk_engine_*.cpp after
// it has named its instruction set, as engine.hpp is by the engine's paths.
#pragma once
#include "chunked/chunk_engine.hpp"
#include "em_fit/engine.hpp"
#include "zaltruvmix_chunks.h"

namespace zaltruvmix::chunked {

template <class Lanes>
class ChunkPasses final : public ChunkEngine {
public:
    explicit ChunkPasses(const em::Arguments& args)
        : fit_(em::Order::e_first, args, silent_, exp_log::c_library(), em::kExpLogPath<Lanes>) {
        // A pass's refinements and trace need that pass's terms only (and
        // the variance pass, the masses of the pass before it).
        fit_.variance_terms_over_means_ = true;
        fit_.keeps_densities_ = true;
        const int64_t bytes = fit_.lay_out(nullptr);
        if (bytes == checked::kOverflow || !fit_.in_domain()) throw std::bad_alloc();
        fit_.lay_out(storage(bytes));
        arrays = {&fit_.total_,    fit_.pattern_acc_, fit_.diag_acc_, fit_.num_sum_,  fit_.den_sum_,
                  fit_.sig_sum_,   &fit_.loglik_sum_, fit_.density_,     fit_.log_density_, fit_.obs_num_, fit_.obs_den_,
                  fit_.obs_sig_,   fit_.diag_code_,   fit_.pattern_slot_};
        n_obs = *args.n_obs;
    }

    void run(int32_t kind) override {
        switch (kind) {
            case ZALTRUVMIX_PASS_DENSITIES: return fit_.run_pass(em::Pass::densities);
            case ZALTRUVMIX_PASS_RESPONSIBILITIES: return fit_.run_pass(em::Pass::z_and_sums);
            case ZALTRUVMIX_PASS_Z_SUMS: return fit_.run_pass(em::Pass::sums_of_z);
            case ZALTRUVMIX_PASS_VARIANCES: return fit_.run_pass(em::Pass::variance_sums);
            case ZALTRUVMIX_PASS_RESTORE: return fit_.run_pass(em::Pass::restore_z);
            default: return;
        }
    }

private:
    em::Sink silent_{nullptr, nullptr, nullptr};
    em::Fit<Lanes> fit_;
};

template <int32_t R>
ChunkEngine* paths::chunk_engine_on(const em::Arguments& args) {
    ChunkEngine* engine = nullptr;
    em::paths::with_lanes<R>(args, [&](auto lanes) {
        engine = new ChunkPasses<decltype(lanes)>(args);
        return true;
    });
    return engine;
}

}  // namespace zaltruvmix::chunked
