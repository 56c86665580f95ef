// The EM iteration of both drivers, written once: which pass over the
// observations comes next, the updates from the sums the pass leaves, the
// mean-sign constraints, the convergence test, the restore of a fit that
// stops, and every trace line that is not an observation's. Whoever runs the
// passes (all rows on the calling thread, a thread team over blocks of rows,
// chunks linked on a client) asks for the next pass, runs it so that it
// fills the sums, and asks again; the iteration never sees an observation.
#pragma once
#include <cstdint>

#include "em_fit/fit.hpp"
#include "em_fit/trace.hpp"

namespace zaltruvmix::em {

// A pass over every observation, in observation order, under the parameters
// as they stand in the fit's arguments.
enum class Pass {
    densities,      // the densities, and the log-likelihood's sum
    z_and_sums,     // as densities, and the rows of z with every sum of them
    sums_of_z,      // evaluating no density: the sums of z as it stands
    variance_sums,  // the variance numerators about the means
    restore_z,      // the rows of z alone
    none,           // the fit has ended
};

// Where a pass leaves its sums over observations, each folded from 0.0 in
// observation order: E, the pattern masses (n_pattern of them), the diagonal
// masses (n_level), the mean numerators and the masses (n_var * n_level
// each) by z_and_sums and sums_of_z; the variance numerators by
// variance_sums; the log-likelihood by densities and z_and_sums.
struct PassSums {
    double* total;
    double* pattern;
    double* diagonal;
    double* numerator;
    double* mass;
    double* variance;
    double* loglik;
};

// The detailed trace's lines that come from the observations, which only the
// runner of the passes holds; each call comes where its lines stand in the
// trace.
class ObservationLines {
public:
    // Every observation's density lines of the last density pass.
    virtual void densities() = 0;
    // The lines of (variable, level) k's terms of the mean numerators, or of
    // the variance numerators, with their masses.
    virtual void moments(int64_t k, bool variances) = 0;

protected:
    ~ObservationLines() = default;
};

class Iteration {
public:
    // The updates write the parameters and loglik of `a`; `start` holds room
    // for one copy of them (n_level + n_pattern + 2 * n_var * n_level
    // doubles), for a fit that stops to rebuild its z. `lines` is needed
    // only by the detailed trace (unconstrained, with a line sink).
    Iteration(Order order, const Arguments& a, const PassSums& sums, const Sink& sink, double* start,
              ObservationLines* lines);

    // The fit's first pass, then, each time the pass asked for has run, the
    // next; Pass::none once the fit has ended and written its last lines.
    Pass first();
    Pass next();
    // The whole fit where each pass can run at once: run_pass(pass) for
    // every pass it asks for.
    template <class RunPass>
    void run(RunPass&& run_pass) {
        for (Pass pass = first(); pass != Pass::none; pass = next()) run_pass(pass);
    }

    int32_t iterations() const { return iter_; }
    double weights_total() const { return weights_total_; }  // the E of the last weight update
    double weight_sum() const { return weight_sum_; }        // its "sumpialpha"

private:
    enum class Stage { started, loop_top, weights, variances, m_first_densities, constrain, loglik, restored };

    trace::Line line() const { return trace::Line(sink_); }
    bool detailed() const { return !constrained_ && sink_.line != nullptr && lines_ != nullptr; }
    void take_loglik();
    void update_weights();
    void divide_moments(double* target, const double* sums, bool variances);
    bool apply_constraints();
    void save_parameters();
    void exchange_parameters();
    void finish();

    Order order_;
    Arguments a_;
    PassSums sums_;
    const Sink& sink_;
    double *start_pi_, *start_alpha_, *start_mu_, *start_sigma2_;  // of the current iteration
    ObservationLines* lines_;
    int32_t n_level_, n_var_, n_pattern_;
    int64_t nvl_;
    bool constrained_, e_first_, z_from_start_;
    int32_t max_iter_;
    double tol_;

    Stage stage_ = Stage::started;
    bool go_on_ = true, stopped_ = false, stale_ = true, next_z_ = false, restoring_ = false;
    int32_t iter_ = 0;
    double previous_ = 0.0;
    double weights_total_ = 0.0, weight_sum_ = 0.0;
};

}  // namespace zaltruvmix::em
