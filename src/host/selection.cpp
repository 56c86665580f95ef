/*
 * Fits each level count in turn, picks the one with the lowest BIC and words the report. Each fit
 * is stored in its own result before the choice is made, so the losers stay readable too, and the
 * responsibilities of the current best are copied out as the loop goes.
 */
#include "host/selection.hpp"

#include <cmath>
#include <cstring>

#include "host/describe.hpp"
#include "host/fitting.hpp"
#include "host/results.hpp"

namespace zaltruvmix::host {

std::string fit_message(const Data& d, const zaltruvmix_fit_result& r, int32_t starts, int32_t degenerate_starts) {
    std::string message = describe(r, d.x, d.n_var);
    // With a single start a count would add nothing to its own message.
    if (degenerate_starts == 0 || starts == 1) return message;
    const std::string count = std::to_string(degenerate_starts) + " of the " + std::to_string(starts) + " starts";
    if (r.status == ZALTRUVMIX_DEGENERATE && degenerate_starts == starts)
        return "all " + std::to_string(starts) + " starts degenerated; start 0: " + message;
    return message + (message.empty() ? "" : "; ") + count + " degenerated and were passed over";
}

Selection select(const Data& d, const std::vector<model::ModelSize>& sizes, const zaltruvmix_fit_settings& s,
                 zaltruvmix_fit_result* results, double* selected_z) {
    Selection out;
    std::string skipped;
    double best_bic = 0.0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        zaltruvmix_fit_result& r = results[i];
        const model::Tables t = model::link(sizes[i]);
        // One level count: its z may go straight where the caller wants it.
        double* z_out = r.z ? r.z : sizes.size() == 1 ? selected_z : nullptr;
        LevelFit fit = fit_level(d, t, s, z_out);
        store(fit, r);
        // Later results stay unfilled, and selected keeps the best count finished so far, or -1.
        if (r.status == ZALTRUVMIX_STOPPED) {
            out.status = ZALTRUVMIX_STOPPED;
            out.message = describe(r, d.x, d.n_var);
            return out;
        }
        if (r.status == ZALTRUVMIX_DEGENERATE) {
            skipped += (skipped.empty() ? "" : "; ") + describe(r, d.x, d.n_var);
            continue;
        }
        // Ties keep the earlier count: 210, 205, 205 selects index 1. best_bic is not read until
        // something has been selected, so its initial 0 never competes.
        if (!std::isfinite(r.bic) || (out.selected >= 0 && !(r.bic < best_bic))) continue;
        out.selected = static_cast<int32_t>(i);
        best_bic = r.bic;
        const double* kept = r.z ? r.z : fit.z.get();
        // Copied at once, as fit.z is freed when this pass ends. With one level count the fit may
        // have written to selected_z itself, and then nothing is left to copy.
        if (selected_z && kept && kept != selected_z)
            std::memcpy(selected_z, kept, responsibility_bytes(d.n_obs, r.n_config));
    }
    if (out.selected < 0) {
        out.status = ZALTRUVMIX_DEGENERATE;
        out.message = sizes.size() == 1 ? skipped : "every level count degenerated: " + skipped;
    } else if (!skipped.empty()) {
        out.message = "skipped as degenerate: " + skipped;
    }
    return out;
}

}  // namespace zaltruvmix::host
