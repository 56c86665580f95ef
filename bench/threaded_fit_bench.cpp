// Wall time per iteration of the threaded drivers against one thread of the
// same build, both drivers, in one run:
//
//   threaded_fit_bench [SIZE...] [--width BITS]
//
// SIZE: 1e5x3x5, 1e6x3x5, 1e6x3x1 (all). The exported drivers run on the
// widest lane vectors the processor has; with --width (512, 256 or 128)
// every fit, the floor's included, goes through the host API's
// zaltruvmix_fit capped at that width, from the same starting values (the
// M-first driver's responsibilities then are the start's own).
//
// An iteration is a fit of 1 + kExtra iterations less a fit of one, over
// kExtra (tol = 0, constrained, trace to /dev/null), each fit length the
// least over rounds in which every thread count runs in turn, so that all
// counts see the same load. The inputs are copied into the fit's arrays
// outside the timed call. Every fit's z and log-likelihood are checked
// against one thread's bits.
//
// Beside each thread count, its floor on this machine: as many independent
// sequential fits, each of its share of the observations, run at once on
// threads of their own. They share nothing but the machine (its memory
// bandwidth, its caches, its other load), so no team on as many threads can
// be faster: the one-thread time over theirs bounds the team's speed-up.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fit_case.hpp"
#include "fit_size.hpp"
#include "quietly.hpp"
#include "zaltruvmix_host.h"

namespace {

constexpr int32_t kExtra = 10, kRounds = 5;
const int32_t kThreadCounts[] = {1, 2, 4, 8, 0};  // 0: every CPU this process may use

const bench::FitSize kSizes[] = {
    {"1e5x3x5", 100000, 3, 5, 1, 1},
    {"1e6x3x5", 1000000, 3, 5, 1, 1},
    {"1e6x3x1", 1000000, 3, 1, 1, 1},
};

using Threaded = void (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t*,
                          const int32_t*, const int32_t*, double*, double*, double*, const double*, double*, double*,
                          double*, const double*, const int32_t*, const int32_t*, const int32_t*, int32_t*,
                          const int32_t*);

// How a fit runs: an exported driver (width 0), or the host API capped at
// `width` bits.
struct Route {
    bool m_first;
    int32_t width;
};

// A fit of p in o's arrays (prepared) through the host API on `threads`,
// from p's starting values.
void host_fit(const support::Problem& p, Route route, int32_t threads, support::Outcome& o) {
    zaltruvmix_fit_settings s;
    zaltruvmix_default_settings(&s);
    s.n_level = p.n_level;
    s.driver = route.m_first ? ZALTRUVMIX_M_FIRST : ZALTRUVMIX_E_FIRST;
    s.mean_sign = p.constrain ? p.mean_sign.data() : nullptr;
    s.tol = p.tol;
    s.max_iter = p.max_iter;
    s.threads = threads;
    s.vector_width = route.width;
    s.sink.line = [](const char*, int64_t, void*) {};
    std::vector<double> pi = p.pi, alpha = p.alpha, mu = p.mu, sigma2 = p.sigma2;
    const zaltruvmix_parameters start{pi.data(), alpha.data(), mu.data(), sigma2.data()};
    s.start = &start;
    zaltruvmix_fit_result r{};
    r.parameters = {o.pi.data(), o.alpha.data(), o.mu.data(), o.sigma2.data()};
    r.z = o.z.data();
    zaltruvmix_report report{};
    const int32_t status = zaltruvmix_fit(p.x.data(), p.n_obs, p.n_var, &s, &r, &report);
    if (status == ZALTRUVMIX_OUT_OF_MEMORY || status == ZALTRUVMIX_INVALID_INPUT) {
        std::fprintf(stderr, "zaltruvmix_fit: %s\n", report.message);
        std::exit(1);
    }
    o.loglik = r.loglik;
}

// The fit of p in o's arrays (prepared) on `threads` by the route (one
// thread: as the sequential driver runs it).
void fit_prepared(const support::Problem& p, Route route, int32_t threads, support::Outcome& o) {
    if (route.width > 0) return host_fit(p, route, threads, o);
    const Threaded driver = route.m_first ? em_zalt_ruv_new_me_mt : em_zalt_ruv_new_mt;
    const int32_t pos = 1;
    driver(&p.n_obs, &p.n_level, &p.n_var, &pos, &p.t.n_pattern, o.config.data(), p.t.pattern_of.data(),
           p.t.multiplicity.data(), o.z.data(), o.pi.data(), o.alpha.data(), p.x.data(), o.mu.data(), o.sigma2.data(),
           &o.loglik, &p.tol, &p.constrain, p.mean_sign.data(), &p.max_iter, &o.converged, &threads);
}

// Seconds of one fit of `max_iter` iterations on `threads`; its result in o.
double timed_fit(Route route, support::Problem& p, int32_t max_iter, int32_t threads, support::Outcome& o) {
    p.max_iter = max_iter;
    support::prepare(p, o);
    double seconds = 0.0;
    quietly([&] {
        const auto start = std::chrono::steady_clock::now();
        fit_prepared(p, route, threads, o);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    return seconds;
}

// Rows first .. first + n - 1 of p, the starting values p's own.
support::Problem rows_of(const support::Problem& p, int32_t first, int32_t n) {
    const auto n_var = static_cast<size_t>(p.n_var), n_config = static_cast<size_t>(p.t.n_config);
    support::Problem part;
    part.n_obs = n;
    part.n_level = p.n_level;
    part.n_var = p.n_var;
    part.t = p.t;
    part.x.assign(p.x.begin() + first * n_var, p.x.begin() + (first + n) * n_var);
    part.z.assign(p.z.begin() + first * n_config, p.z.begin() + (first + n) * n_config);
    part.pi = p.pi;
    part.alpha = p.alpha;
    part.mu = p.mu;
    part.sigma2 = p.sigma2;
    part.mean_sign = p.mean_sign;
    part.tol = p.tol;
    part.constrain = p.constrain;
    return part;
}

// Seconds of `threads` sequential fits of `max_iter` iterations at once, each
// of its share of p's rows.
double timed_independent_fits(Route route, const support::Problem& p, int32_t max_iter, int threads) {
    std::vector<support::Problem> parts;
    for (int t = 0; t < threads; ++t) {
        const int32_t first = static_cast<int32_t>(int64_t{p.n_obs} * t / threads);
        const int32_t end = static_cast<int32_t>(int64_t{p.n_obs} * (t + 1) / threads);
        parts.push_back(rows_of(p, first, end - first));
        parts.back().max_iter = max_iter;
    }
    // Each fit's arrays, its starting values copied in, outside the timed
    // call as the team's are: at (10^6, 3, 5) their first touch alone moved
    // by more than the iterations take.
    std::vector<support::Outcome> outcomes(parts.size());
    for (size_t t = 0; t < parts.size(); ++t) support::prepare(parts[t], outcomes[t]);
    double seconds = 0.0;
    quietly([&] {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> fits;
        for (size_t t = 0; t < parts.size(); ++t)
            fits.emplace_back([&, t] { fit_prepared(parts[t], route, 1, outcomes[t]); });
        for (std::thread& f : fits) f.join();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    return seconds;
}

// The CPUs "every CPU" stands for here (no cgroup quota on this machine).
int affinity_cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

uint64_t digest(const support::Outcome& o) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const double* v, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint64_t b;
            std::memcpy(&b, v + i, sizeof b);
            h = (h ^ b) * 1099511628211ull;
        }
    };
    mix(o.z.data(), o.z.size());
    mix(&o.loglik, 1);
    return h;
}

const char* width_name(Route route) {
    switch (route.width) {
        case 512: return "512-bit";
        case 256: return "256-bit";
        case 128: return "128-bit";
        default: return "widest";
    }
}

void measure(const bench::FitSize& size, Route route) {
    const bool m_first = route.m_first;
    support::Problem p = bench::problem_of(size);
    support::Outcome o;
    if (m_first && route.width == 0) {
        // The M-first driver starts from the E-first driver's first responsibilities.
        timed_fit({false, 0}, p, 1, 0, o);
        p.z = o.z;
    }
    const size_t n = std::size(kThreadCounts);
    std::vector<double> one(n, 1e300), longer(n, 1e300), floor_one(n, 1e300), floor_longer(n, 1e300);
    std::vector<uint64_t> bits(n);
    bool same = true;
    for (int32_t round = 0; round < kRounds; ++round)
        for (size_t t = 0; t < n; ++t) {
            one[t] = std::min(one[t], timed_fit(route, p, 1, kThreadCounts[t], o));
            longer[t] = std::min(longer[t], timed_fit(route, p, 1 + kExtra, kThreadCounts[t], o));
            bits[t] = digest(o);
            same = same && bits[t] == bits[0];
            const int threads = kThreadCounts[t] ? kThreadCounts[t] : affinity_cpus();
            floor_one[t] = std::min(floor_one[t], timed_independent_fits(route, p, 1, threads));
            floor_longer[t] = std::min(floor_longer[t], timed_independent_fits(route, p, 1 + kExtra, threads));
        }
    const double base = (longer[0] - one[0]) / kExtra;
    for (size_t t = 0; t < n; ++t) {
        const double iteration = (longer[t] - one[t]) / kExtra;
        const double floor = (floor_longer[t] - floor_one[t]) / kExtra;
        const int threads = kThreadCounts[t] ? kThreadCounts[t] : affinity_cpus();
        std::printf("%-8s %-8s %-7s threads %2d  %9.2f ms/iteration  %5.2fx  (start + 1 iteration %8.2f ms)"
                    "  floor %5.2fx\n",
                    size.name, m_first ? "M-first" : "E-first", width_name(route), threads, iteration * 1e3, base / iteration,
                    one[t] * 1e3, base / floor);
    }
    if (!same) std::printf("%s %s: NOT THE ONE-THREAD BITS\n", size.name, m_first ? "M-first" : "E-first");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int32_t width = 0;
    std::vector<std::string> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--width") == 0 && i + 1 < argc) {
            width = std::atoi(argv[++i]);
            if (width != 512 && width != 256 && width != 128) {
                std::fprintf(stderr, "--width takes 512, 256 or 128\n");
                return 2;
            }
        } else {
            sizes.emplace_back(argv[i]);
        }
    }
    for (const bench::FitSize& s : kSizes) {
        if (!sizes.empty() && std::find(sizes.begin(), sizes.end(), s.name) == sizes.end()) continue;
        for (bool m_first : {false, true}) measure(s, {m_first, width});
    }
}
