/*
 * Fits the model at one level count from several starts and keeps the best that did not
 * degenerate. fit_level prepares what the starts share, then sends each through run_start, which
 * calls either the stable loop or the exact drivers. Both report to after_iteration through a
 * Watch, whose verdict gives the start's status and, on degeneracy, leads to diagnose. The starts
 * run in order off one random generator, so each random start depends on the draws before it. Two
 * responsibility arrays trade places so that the kept start's values are not overwritten.
 */
#include "host/fitting.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "c_boundary/failure.hpp"
#include "common/ordered_arithmetic.hpp"
#include "em_fit/engine_paths.hpp"
#include "em_fit/fit.hpp"
#include "em_fit/threaded_fit.hpp"
#include "host/evaluation.hpp"
#include "host/starts.hpp"
#include "stable_fit/stable_fit.hpp"

namespace zaltruvmix::host {

using boundary::out_of_memory;
using model::Degeneracy;
using model::DegeneracyWatch;
using model::ModelSize;
using model::Parameters;
using model::Tables;

namespace {

// Watches one driver call through its sink: stops the fit where it
// degenerates or where the host's progress callback says so, keeps the last
// finite parameters, and hands the trace lines on.
struct Watch {
    const zaltruvmix_sink* host;
    const ModelSize* size;
    const Parameters* parameters;  // the driver's arrays, updated in place
    int32_t start;
    DegeneracyWatch end;
    Parameters last_finite;  // after the last iteration that did not degenerate
};

void pass_line(const char* text, size_t length, void* context) {
    const Watch& w = *static_cast<const Watch*>(context);
    w.host->line(text, static_cast<int64_t>(length), w.host->context);
}

int after_iteration(const em::IterationRecord& r, void* context) {
    Watch& w = *static_cast<Watch*>(context);
    return w.end.after_iteration(r.iteration, r.loglik, [&] {
        // A degenerate iteration must not replace the snapshot: diagnose scores the rows under it.
        if (!w.end.degenerate()) w.last_finite = *w.parameters;
        if (!w.host->progress) return 0;
        const Parameters& p = *w.parameters;
        // The record points into the driver's live arrays, which the next iteration changes, so a
        // callback that wants to keep values has to copy them before it returns.
        const zaltruvmix_iteration record{w.size->n_level, w.start, r.iteration, w.size->n_pattern,
                                          r.total, r.weight_sum, r.loglik, p.pi.data(), p.alpha.data(),
                                          p.mu.data(), p.sigma2.data()};
        return w.host->progress(&record, w.host->context);
    });
}

// The system's storage, remembering how much the driver asked for.
struct Recording {
    em::Allocator inner = em::system_allocator();
    uint64_t requested = 0;
};

// The allocator carries the address of r, so r has to outlive the driver call that uses it.
em::Allocator recording(Recording& r) {
    return {[](size_t bytes, void* ctx) {
                auto* r = static_cast<Recording*>(ctx);
                // Noted before the attempt, so a refused request is on record too. Each request
                // replaces the last one: this is the latest size, not a sum.
                r->requested = bytes;
                return r->inner.acquire(bytes, r->inner.context);
            },
            [](void* block, void* ctx) {
                auto* r = static_cast<Recording*>(ctx);
                r->inner.release(block, r->inner.context);
            },
            &r};
}

struct StartRun {
    Parameters parameters;
    double loglik = 0.0;
    int32_t status = ZALTRUVMIX_CONVERGED;
    int32_t iterations = 0;
    int32_t threads = 1;
    Degeneracy degeneracy;
};

// Why a start degenerated, found under the last finite parameters: a row
// whose density underflows to 0 at every configuration in the exact mode
// (and that the log domain scores), or the observations a collapsed level
// held.
void diagnose(const Data& d, const Tables& t, const Watch& w, int32_t numerics, Degeneracy& found) {
    const ModelSize& s = t.size;
    stable::LogScorer scorer = log_scorer(t, w.last_finite);
    std::vector<double> row(static_cast<size_t>(s.n_config));
    if (numerics == ZALTRUVMIX_EXACT) {
        std::vector<double> log_density(static_cast<size_t>(d.n_obs));
        log_densities(d, t, w.last_finite, log_density.data());
        // The first row that only the log domain can score ends the search. Rows count from 1
        // here, so i = 0 is reported as row 1 and 0 stays free to mean none.
        for (int32_t i = 0; i < d.n_obs; ++i)
            if (log_density[static_cast<size_t>(i)] == -INFINITY &&
                std::isfinite(scorer.score(d.x + static_cast<int64_t>(i) * s.n_var, row.data()))) {
                found.row = i + 1;
                return;
            }
    }
    if (found.variable == 0) return;
    // variable counts from 1 and level from 0: with 3 levels, variable 2 at level 1 reads entry (2
    // - 1) * 3 + 1 = 4. The current parameters are tested, as the last finite ones predate the
    // collapse.
    if (w.parameters->sigma2[static_cast<size_t>((found.variable - 1) * s.n_level + found.level)] != 0) return;
    for (int32_t i = 0; i < d.n_obs; ++i) {
        scorer.score(d.x + static_cast<int64_t>(i) * s.n_var, row.data());
        const Classification likeliest = classify(row.data(), s.n_config);
        if (likeliest.found && scorer.level(likeliest.code, found.variable - 1) == found.level) ++found.collapsed;
    }
}

// The drivers of zaltruvmix.h on the threads the settings allow; returns the
// threads they ran on.
int32_t run_exact(const Data& d, const Tables& t, const zaltruvmix_fit_settings& s, Watch& watch, StartRun& run,
                  double* z, int32_t& converged) {
    const ModelSize& size = t.size;
    Parameters& p = run.parameters;
    // Without an iteration the E-first driver leaves z alone: no responsibilities yet.
    if (s.driver == ZALTRUVMIX_E_FIRST && s.max_iter == 0)
        std::fill_n(z, responsibility_bytes(d.n_obs, size.n_config) / sizeof(double), 0.0);

    const int32_t pos = 1, constrain = s.mean_sign ? 1 : 0;
    // Unconstrained fits never read the codes; the driver is still handed an array.
    const std::vector<int32_t> free_codes(s.mean_sign ? 0 : static_cast<size_t>(size.n_param()), 2);
    const int32_t* mean_sign = s.mean_sign ? s.mean_sign : free_codes.data();
    std::vector<int32_t> config(static_cast<size_t>(size.n_var), 0);
    const em::Sink sink{s.sink.line ? pass_line : nullptr, after_iteration, &watch};
    Recording storage;
    const em::Arguments args{&d.n_obs,  &size.n_level, &size.n_var, &pos,      &size.n_pattern, config.data(),
                             t.pattern_of.data(), t.multiplicity.data(), z, p.pi.data(), p.alpha.data(), d.x,
                             p.mu.data(), p.sigma2.data(), &run.loglik, &s.tol, &constrain, mean_sign, &s.max_iter,
                             &converged};
    // The M-first start's responsibilities come from the fit's own first pass.
    const int32_t threads = em::fit_threaded(s.driver == ZALTRUVMIX_M_FIRST ? em::Order::m_first_from_parameters
                                                                            : em::Order::e_first,
                                             args, s.threads, recording(storage), sink, em::kCellsPerThread,
                                             s.vector_width);
    // A negative flag means the driver could not get its storage. It is turned into a failure
    // here, so run_start only sees the outcome of a fit that ran.
    if (converged < 0) out_of_memory("the fit's working storage", storage.requested);
    return threads;
}

StartRun run_start(const Data& d, const Tables& t, const zaltruvmix_fit_settings& s, const stable::Problem* stable,
                   Parameters start, int32_t start_index, double* z) {
    const ModelSize& size = t.size;
    StartRun run{std::move(start), 0.0, ZALTRUVMIX_CONVERGED, 0, 1, {}};
    Parameters& p = run.parameters;
    // The watch keeps the address of run.parameters, so run has to stay in place until the loop
    // ends. last_finite begins as the starting values, which gives diagnose something to score
    // with if the first iteration already degenerates.
    Watch watch{&s.sink, &size, &p, start_index, DegeneracyWatch(size.n_level, p.sigma2, true), p};
    int32_t converged = 0;
    if (stable) {
        const stable::Loop loop{s.tol, s.max_iter, s.accelerate != 0, after_iteration, &watch};
        const stable::Outcome outcome = stable::fit(*stable, loop, p, z);
        run.loglik = outcome.loglik;
        converged = outcome.converged ? 1 : 0;
    } else {
        run.threads = run_exact(d, t, s, watch, run, z, converged);
    }
    run.iterations = watch.end.iterations();
    run.status = watch.end.status(run.loglik, converged);
    if (watch.end.degenerate()) {
        run.degeneracy = *watch.end.degeneracy();
        diagnose(d, t, watch, s.numerics, run.degeneracy);
    }
    return run;
}

// Responsibility storage the fit owns; not zero-filled, as every driver call
// (or the M-first start, or the zeros of a fit without iterations) writes
// every entry before anything reads it.
std::unique_ptr<double[]> own_z(int64_t n_obs, int32_t n_config) {
    const uint64_t bytes = responsibility_bytes(n_obs, n_config);
    double* z = new (std::nothrow) double[bytes / sizeof(double)];
    if (z == nullptr) out_of_memory("the responsibilities", bytes);
    return std::unique_ptr<double[]>(z);
}

Parameters copy_of(const zaltruvmix_parameters& from, const ModelSize& size) {
    Parameters p(size);
    std::memcpy(p.pi.data(), from.pi, p.pi.size() * sizeof(double));
    if (size.n_pattern > 0) std::memcpy(p.alpha.data(), from.alpha, static_cast<size_t>(size.n_pattern) * sizeof(double));
    std::memcpy(p.mu.data(), from.mu, p.mu.size() * sizeof(double));
    std::memcpy(p.sigma2.data(), from.sigma2, p.sigma2.size() * sizeof(double));
    return p;
}

}  // namespace

// A floor of 0 is taken as given and turns the floor off, even in the stable mode. The -1 of
// zaltruvmix_default_settings gives 1e-6 there and 0 in the exact mode.
double variance_floor_multiple(const zaltruvmix_fit_settings& s) {
    if (s.variance_floor >= 0) return s.variance_floor;
    return s.numerics == ZALTRUVMIX_STABLE ? 1e-6 : 0.0;
}

uint64_t responsibility_bytes(int64_t n_obs, int32_t n_config) {
    int64_t bytes = 0;
    // At 8 bytes a double, 1000 observations and 8 configurations take 64000. After an overflow
    // the true size cannot be given, so the failure gets the largest value instead.
    if (__builtin_mul_overflow(n_obs, static_cast<int64_t>(n_config) * 8, &bytes))
        out_of_memory("the responsibilities", UINT64_MAX);
    return static_cast<uint64_t>(bytes);
}

// The weights count n_level + n_pattern - 1, and a zero in mean_sign takes one mean and one
// variance out. With 2 levels, 1 pattern and 4 means this is 2 + 8 = 10, and one zero leaves 8.
int64_t parameter_count(const ModelSize& s, const int32_t* mean_sign) {
    int64_t k = (s.n_level + static_cast<int64_t>(s.n_pattern) - 1) + 2 * s.n_param();
    if (mean_sign)
        for (int64_t i = 0; i < s.n_param(); ++i)
            if (mean_sign[i] == 0) k -= 2;
    return k;
}

// Lower is better, as select reads it: a log-likelihood of -100 with 5 parameters and 100
// observations gives 200 + 5 * 4.605, about 223.03.
double bic(double loglik, int64_t parameter_count, int32_t n_obs) {
    return ordered::add(ordered::mul(-2.0, loglik),
                        ordered::mul(static_cast<double>(parameter_count), std::log(static_cast<double>(n_obs))));
}

LevelFit fit_level(const Data& d, const Tables& t, const zaltruvmix_fit_settings& s, double* z_out) {
    const ModelSize& size = t.size;
    LevelFit fit(size);
    // The stable mode's code is scalar: the baseline's 128-bit registers.
    fit.vector_width = s.numerics == ZALTRUVMIX_STABLE ? 128 : em::vector_width(s.vector_width);
    std::unique_ptr<double[]> own_best, own_scratch;
    double* best = z_out;
    if (!best) best = (own_best = own_z(d.n_obs, size.n_config)).get();
    double* scratch = nullptr;

    fit.numerics = s.numerics;
    fit.accelerated = s.accelerate != 0;
    fit.variance_floor = variance_floor_multiple(s);
    std::optional<stable::Problem> stable;
    if (s.numerics == ZALTRUVMIX_STABLE) {
        stable = stable::Problem{d.x, d.n_obs, &t, s.mean_sign, std::vector<double>(static_cast<size_t>(d.n_var))};
        for (int32_t j = 0; j < d.n_var; ++j) {
            const double v = pooled_variance(d, j);
            // A constant variable has no variance to scale, so 1 takes its place: at a multiple of
            // 1e-6, a variance of 4 gives 4e-6 and a variance of 0 gives 1e-6, not 0.
            stable->floor[static_cast<size_t>(j)] = fit.variance_floor * (v > 0 ? v : 1.0);
        }
    }
    const Parameters defaults = s.starts > 1 ? default_weights_and_variances(d, size) : Parameters(size);
    SplitMix64 rng(s.seed);
    for (int32_t k = 0; k < s.starts; ++k) {
        // Only start 0 can come from the caller; the later ones are random and draw from rng in
        // turn, an order zaltruvmix_start reproduces by skipping draws.
        Parameters start = k > 0      ? random_start(d, size, defaults, rng)
                         : s.start    ? copy_of(*s.start, size)
                                      : default_start(d, size);
        if (k > 0 && !scratch) scratch = (own_scratch = own_z(d.n_obs, size.n_config)).get();
        double* z = k == 0 ? best : scratch;
        StartRun run = run_start(d, t, s, stable ? &*stable : nullptr, std::move(start), k, z);
        fit.starts.push_back({run.loglik, run.iterations, run.status});
        const bool degenerate = run.status == ZALTRUVMIX_DEGENERATE;
        fit.degenerate_starts += degenerate;
        const bool stopped = run.status == ZALTRUVMIX_STOPPED;
        // A start that did not degenerate beats a degenerate one, whatever its log-likelihood;
        // otherwise it has to be strictly higher, so a tie keeps the earlier start. With -120,
        // -115, a degenerate start and -115, start 1 is kept.
        const bool better = !degenerate && (fit.degenerate || run.loglik > fit.loglik);
        // A stopped start is kept even when an earlier one scored higher, so the status tells the
        // caller of the stop.
        if (k == 0 || better || stopped) {
            // Swapping pointers saves the new winner without a copy and hands the loser's array to
            // the next start.
            if (z != best) std::swap(best, scratch);
            fit.parameters = std::move(run.parameters);
            fit.status = run.status;
            fit.kept_start = k;
            fit.iterations = run.iterations;
            fit.threads = run.threads;
            fit.loglik = run.loglik;
            fit.degenerate = degenerate;
            fit.degeneracy = run.degeneracy;
        }
        if (stopped) break;
    }
    // After an odd number of swaps the winner sits in the scratch array and has to be copied to
    // the caller.
    if (z_out && best != z_out) std::memcpy(z_out, best, responsibility_bytes(d.n_obs, size.n_config));
    // Ownership did not follow the swaps, so the address decides which owner to give away; the
    // other array is freed on return.
    if (!z_out) fit.z = best == own_best.get() ? std::move(own_best) : std::move(own_scratch);
    fit.parameter_count = parameter_count(size, s.mean_sign);
    fit.bic = bic(fit.loglik, fit.parameter_count, d.n_obs);
    return fit;
}

}  // namespace zaltruvmix::host
