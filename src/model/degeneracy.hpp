// When a fit has degenerated, and the status it ends with: one watch for
// every way of running it (the host's fits over the drivers or in the stable
// mode, the chain over chunks), so that all of them stop at the same
// iteration and end alike.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace zaltruvmix::model {

// Where a fit went wrong. iteration -1: already at the start.
struct Degeneracy {
    int32_t iteration = -1;
    int32_t variable = 0;  // from 1; 0: the log-likelihood alone
    int32_t level = -1;
    // The cause under the last finite parameters: the first row (from 1)
    // whose density is 0 at every configuration, else for a variance that
    // reached 0 the observations whose likeliest configuration puts that
    // variable at that level; 0 when unknown.
    int64_t row = 0;
    int64_t collapsed = 0;
};

// A fit stands degenerate after an iteration at the first variance that is
// not a positive finite number, else at a log-likelihood that is not finite.
class DegeneracyWatch {
public:
    // `sigma2` is where the fit's updates write its variances (n_level per
    // variable), read at every test. Unless `stops` is set the fit runs on
    // through a degeneracy, and never ends DEGENERATE.
    DegeneracyWatch(int32_t n_level, const std::vector<double>& sigma2, bool stops)
        : n_level_(n_level), sigma2_(&sigma2), stops_(stops) {}

    // The body of the fit's progress callback after `iteration` (from 0) with
    // its log-likelihood: the test, then `runner()`, the runner's own part,
    // which may read degenerate() and returns nonzero to stop the fit. The
    // callback's answer: 1 where the fit must stop for either.
    template <class Runner>
    int after_iteration(int32_t iteration, double loglik, Runner&& runner) {
        iterations_ = iteration + 1;
        test(iteration, loglik);
        if (runner() != 0) stopped_ = true;
        return degenerate() || stopped_ ? 1 : 0;
    }

    // The status of the fit once it has returned `loglik` and the drivers'
    // `converged` flag: DEGENERATE before STOPPED before the flag. A fit that
    // never iterated, or that degenerated on its last iteration without a
    // record, is judged on what it returns.
    int32_t status(double loglik, int32_t converged);

    int32_t iterations() const { return iterations_; }  // as the records counted them
    bool degenerate() const { return found_.has_value(); }
    const std::optional<Degeneracy>& degeneracy() const { return found_; }

private:
    void test(int32_t iteration, double loglik);

    int32_t n_level_;
    const std::vector<double>* sigma2_;
    bool stops_;
    int32_t iterations_ = 0;
    bool stopped_ = false;
    std::optional<Degeneracy> found_;  // the first degeneracy; no test after it
};

}  // namespace zaltruvmix::model
