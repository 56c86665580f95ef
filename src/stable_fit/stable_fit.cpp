#include "stable_fit/stable_fit.hpp"

#include <cmath>
#include <utility>

namespace zaltruvmix::stable {
namespace {

// Every parameter of a set in one order, for the extrapolation's norms.
template <class F>
void each(const model::ModelSize& s, F&& f, model::Parameters& out, const model::Parameters& a,
          const model::Parameters& b, const model::Parameters& c) {
    auto over = [&](std::vector<double>& o, const std::vector<double>& x, const std::vector<double>& y,
                    const std::vector<double>& w, size_t n) {
        for (size_t k = 0; k < n; ++k) o[k] = f(x[k], y[k], w[k]);
    };
    over(out.pi, a.pi, b.pi, c.pi, out.pi.size());
    over(out.alpha, a.alpha, b.alpha, c.alpha, static_cast<size_t>(s.n_pattern));
    over(out.mu, a.mu, b.mu, c.mu, out.mu.size());
    over(out.sigma2, a.sigma2, b.sigma2, c.sigma2, out.sigma2.size());
}

// The SQUAREM point from p0 and its two EM images p1, p2, with the step
// length -|r| / |v| (r = p1 - p0, v = p2 - 2 p1 + p0); false when the step
// is no longer than the plain one's (p2 itself).
bool extrapolate(const model::ModelSize& s, const model::Parameters& p0, const model::Parameters& p1,
                 const model::Parameters& p2, model::Parameters& out) {
    double rr = 0.0, vv = 0.0;
    each(
        s,
        [&](double a, double b, double c) {
            const double r = b - a, v = (c - b) - r;
            rr = rr + r * r;
            vv = vv + v * v;
            return 0.0;
        },
        out, p0, p1, p2);
    if (!(vv > 0) || !std::isfinite(rr)) return false;
    const double step = -std::sqrt(rr / vv);
    if (!(step < -1)) return false;
    each(
        s,
        [&](double a, double b, double c) {
            const double r = b - a, v = (c - b) - r;
            return a - 2 * step * r + step * step * v;
        },
        out, p0, p1, p2);
    return true;
}

}  // namespace

Outcome fit(const Problem& problem, const Loop& loop, model::Parameters& p, double* z) {
    const model::ModelSize& s = problem.tables->size;
    EmMap map(problem);
    Outcome out;
    out.loglik = map.evaluate(p, z);
    model::Parameters p1(s), p2(s), jump(s), landed(s);
    int32_t iteration = 0;
    bool running = true;
    while (running && iteration < loop.max_iter) {
        em::IterationRecord record{iteration, 0.0, 0.0, 0.0};
        const double previous = out.loglik;
        if (!loop.accelerate) {
            map.update(p, record.total, record.weight_sum);
            out.loglik = map.evaluate(p, z);
        } else {
            map.update(p1, record.total, record.weight_sum);
            const double loglik1 = map.evaluate(p1, z);
            double ignored_total, ignored_sum;
            map.update(p2, ignored_total, ignored_sum);
            bool accepted = false;
            // One EM step from the extrapolated point (the stabilising step),
            // which measured fewer evaluations in all than taking the point
            // itself.
            if (extrapolate(s, p, p1, p2, jump) && feasible(jump, s, problem.mean_sign)) {
                map.evaluate(jump, z);
                map.update(landed, ignored_total, ignored_sum);
                const double loglik = map.evaluate(landed, z);
                accepted = std::isfinite(loglik) && loglik >= loglik1 && loglik >= previous;
                if (accepted) {
                    std::swap(p, landed);
                    out.loglik = loglik;
                }
            }
            if (!accepted) {
                std::swap(p, p2);
                out.loglik = map.evaluate(p, z);
            }
        }
        record.loglik = out.loglik;
        if (loop.tol > std::fabs(out.loglik - previous)) running = false;
        ++iteration;
        if (loop.progress && loop.progress(record, loop.context) != 0) break;
    }
    out.converged = !running && iteration < loop.max_iter;
    return out;
}

}  // namespace zaltruvmix::stable
