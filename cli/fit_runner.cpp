/*
 * Bridges the C++ records of the command line and the C host API. run_fits allocates storage for
 * each level count, wraps the settings and callbacks in a host record, and makes one
 * zaltruvmix_select call over the whole list. The host writes through raw pointers into vectors
 * that the returned Run owns. Results are then copied back beside their tables and parameters.
 */
#include "fit_runner.hpp"

#include <algorithm>

namespace zaltruvmix::cli {
namespace {

zaltruvmix_parameters view(Parameters& p) { return {p.pi.data(), p.alpha.data(), p.mu.data(), p.sigma2.data()}; }

}  // namespace

// The returned record borrows s.mean_sign and start, so both must outlive every call that uses it.
zaltruvmix_fit_settings host_settings(const FitSettings& s, int32_t n_level, zaltruvmix_parameters* start) {
    zaltruvmix_fit_settings h;
    zaltruvmix_default_settings(&h);
    h.n_level = n_level;
    h.driver = s.driver == Driver::m_first ? ZALTRUVMIX_M_FIRST : ZALTRUVMIX_E_FIRST;
    h.mean_sign = s.mean_sign.empty() ? nullptr : s.mean_sign.data();
    h.tol = s.tol;
    h.max_iter = s.max_iter;
    h.starts = s.starts;
    h.seed = s.seed;
    h.threads = s.threads;
    h.vector_width = s.vector_width;
    h.start = start;
    h.numerics = s.numerics;
    h.variance_floor = s.variance_floor;
    h.accelerate = s.accelerate ? 1 : 0;
    return h;
}

Run run_fits(const Data& d, const std::vector<int32_t>& levels, const FitSettings& s, bool want_z,
             const Watchers& w) {
    Run run;
    std::vector<zaltruvmix_fit_result> results;
    int32_t largest = 0;
    for (int32_t L : levels) {
        LevelFit& f = run.fits.emplace_back();
        f.tables = link(L, d.n_var);
        const Tables& t = f.tables;
        largest = std::max(largest, t.n_config);
        f.parameters.pi.resize(static_cast<size_t>(L));
        f.parameters.alpha.resize(static_cast<size_t>(t.n_pattern));
        f.parameters.mu.resize(static_cast<size_t>(L) * static_cast<size_t>(d.n_var));
        f.parameters.sigma2.resize(f.parameters.mu.size());
        f.starts.resize(static_cast<size_t>(s.starts));
    }
    // The host takes one contiguous array of results, whose entries point into each LevelFit's
    // vectors; none of these may be resized before zaltruvmix_select returns.
    for (LevelFit& f : run.fits) {
        f.result.parameters = view(f.parameters);
        f.result.starts = f.starts.data();
        results.push_back(f.result);
    }
    // The winner is unknown yet, so the widest fit sets the size: 100 rows of 2 variables at
    // levels 2 and 3 have 4 and 9 configurations, hence 900 values, cut to 400 below if 2 levels
    // win.
    if (want_z) run.z.resize(static_cast<size_t>(d.n_obs) * static_cast<size_t>(largest));

    // s is const but the host's parameter record holds mutable pointers, so it is given a copy.
    Parameters start_copy = s.start.value_or(Parameters{});
    zaltruvmix_parameters start_view = view(start_copy);
    zaltruvmix_fit_settings h = host_settings(s, 0, s.start ? &start_view : nullptr);
    h.sink.context = const_cast<Watchers*>(&w);
    if (w.trace)
        h.sink.line = [](const char* text, int64_t length, void* ctx) {
            static_cast<const Watchers*>(ctx)->trace(std::string_view(text, static_cast<size_t>(length)));
        };
    if (w.iteration)
        h.sink.progress = [](const zaltruvmix_iteration* r, void* ctx) -> int32_t {
            static_cast<const Watchers*>(ctx)->iteration(*r);
            return 0;
        };
    zaltruvmix_report report;
    run.status = zaltruvmix_select(d.x.data(), d.n_obs, d.n_var, levels.data(), static_cast<int32_t>(levels.size()),
                                   &h, results.data(), want_z ? run.z.data() : nullptr, &run.selected, &report);
    run.message = report.message;
    for (size_t i = 0; i < run.fits.size(); ++i) {
        run.fits[i].result = results[i];
        zaltruvmix_report about;
        zaltruvmix_describe(&results[i], &about);
        run.fits[i].message = about.message;
    }
    if (run.selected >= 0 && want_z)
        run.z.resize(static_cast<size_t>(d.n_obs) * static_cast<size_t>(run.fits[run.selected].tables.n_config));
    return run;
}

}  // namespace zaltruvmix::cli
