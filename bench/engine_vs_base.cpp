// Builds of the library in one process, fitting the same problems in turn:
// nanoseconds per (observation x configuration) per iteration of each, and
// the ratio of each earlier build's time to the last one's. The libraries are
// loaded with dlopen, so one run measures all under the same load;
// bench/compare_with_base.sh builds the base commits. The last build is also
// run on each narrower lane-vector path the processor has, through the host
// API's vector_width (its exported drivers take the widest).
//
//   engine_vs_base BASE_LIBRARY... NEW_LIBRARY [--quick]
//
// One thread; time is the thread's CPU time. An iteration's cost is the
// difference between a fit of 1 + k iterations and one of 1, divided by k, so
// the entry and exit of a fit cancel; each fit length's time is the least
// over rounds.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "zaltruvmix_host.h"

namespace {

using Driver = void (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t*,
                        const int32_t*, const int32_t*, double*, double*, double*, const double*, double*, double*,
                        double*, const double*, const int32_t*, const int32_t*, const int32_t*, int32_t*);
using Linking = void (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t*, int32_t*,
                         int32_t*, int32_t*, int32_t*, int32_t*);

using DefaultSettings = void (*)(zaltruvmix_fit_settings*);
using HostFit = int32_t (*)(const double*, int64_t, int32_t, const zaltruvmix_fit_settings*, zaltruvmix_fit_result*,
                            zaltruvmix_report*);

struct Library {
    std::string path;
    Driver e_first = nullptr, m_first = nullptr;
    Linking linking = nullptr;
    // The host API, where the build has its vector_width.
    DefaultSettings default_settings = nullptr;
    HostFit host_fit = nullptr;
};

Library open_library(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(2);
    }
    Library l;
    l.path = path;
    l.e_first = reinterpret_cast<Driver>(dlsym(handle, "em_zalt_ruv_new"));
    l.m_first = reinterpret_cast<Driver>(dlsym(handle, "em_zalt_ruv_new_me"));
    l.linking = reinterpret_cast<Linking>(dlsym(handle, "linking_matrix"));
    l.default_settings = reinterpret_cast<DefaultSettings>(dlsym(handle, "zaltruvmix_default_settings"));
    l.host_fit = reinterpret_cast<HostFit>(dlsym(handle, "zaltruvmix_fit"));
    if (!l.e_first || !l.m_first || !l.linking) {
        std::fprintf(stderr, "%s: a driver is missing\n", path);
        std::exit(2);
    }
    return l;
}

struct Problem {
    int32_t n_obs, n_level, n_var, n_pattern = 0, constrain;
    int64_t n_config;
    std::vector<int32_t> pattern_of, multiplicity, mean_sign;
    std::vector<double> x, pi, alpha, mu, sigma2, z;
};

// Data around one centre per level; weights equal over all configurations.
Problem make_problem(const Library& lib, int32_t n_obs, int32_t n_level, int32_t n_var, int32_t constrain) {
    Problem p{n_obs, n_level, n_var, 0, constrain, 1, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    for (int32_t j = 0; j < n_var; ++j) p.n_config *= n_level;
    p.pattern_of.assign(p.n_config, 0);
    std::vector<int32_t> diag_mark(p.n_config, 0), config(n_var, 0);
    std::vector<int32_t> table(static_cast<size_t>(p.n_config + 1) * n_level);
    p.multiplicity.assign(p.n_config + 1, 0);
    const int32_t pos = 1;
    lib.linking(&n_obs, &n_level, &n_var, &pos, &p.n_pattern, p.multiplicity.data(), config.data(), table.data(),
                p.pattern_of.data(), diag_mark.data());
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    p.x.resize(static_cast<size_t>(n_obs) * n_var);
    for (auto& v : p.x) v = 3.0 * static_cast<double>(rng() % n_level) + noise(rng);
    for (int32_t j = 0; j < n_var; ++j)
        for (int32_t l = 0; l < n_level; ++l) {
            p.mu.push_back(3.0 * l + 0.5 * noise(rng));
            p.sigma2.push_back(0.5 + std::fabs(noise(rng)));
        }
    const double w = 1.0 / static_cast<double>(p.n_config);
    p.pi.assign(n_level, w);
    p.alpha.assign(std::max(p.n_pattern, 1), w);
    p.mean_sign.assign(p.mu.size(), 2);
    p.z.assign(static_cast<size_t>(n_obs) * p.n_config, 0.0);
    return p;
}

// Standard output goes to /dev/null while the fits run.
class Quiet {
public:
    Quiet() : saved_(dup(1)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One fit on copies of the parameters; z is the caller's (the M-first driver
// reads it, so it is refilled from `z0` first).
double timed_fit(Driver d, const Problem& p, int32_t iterations, const std::vector<double>& z0,
                 std::vector<double>& z) {
    auto pi = p.pi, alpha = p.alpha, mu = p.mu, sigma2 = p.sigma2;
    std::copy(z0.begin(), z0.end(), z.begin());
    std::vector<int32_t> config(p.n_var, 0);
    const int32_t pos = 1;
    const double tol = 0.0;
    double loglik = 0;
    int32_t converged = 0;
    const double start = thread_seconds();
    d(&p.n_obs, &p.n_level, &p.n_var, &pos, &p.n_pattern, config.data(), p.pattern_of.data(), p.multiplicity.data(),
      z.data(), pi.data(), alpha.data(), p.x.data(), mu.data(), sigma2.data(), &loglik, &tol, &p.constrain,
      p.mean_sign.data(), &iterations, &converged);
    return thread_seconds() - start;
}

// A fit through the host API on lane vectors of at most `width` bits, from
// the host's default start; every line formatted as the drivers would.
double timed_host_fit(const Library& lib, int32_t width, const Problem& p, int32_t iterations, bool m_first) {
    zaltruvmix_fit_settings s;
    lib.default_settings(&s);
    s.n_level = p.n_level;
    s.driver = m_first ? ZALTRUVMIX_M_FIRST : ZALTRUVMIX_E_FIRST;
    s.mean_sign = p.constrain ? p.mean_sign.data() : nullptr;
    s.tol = 0.0;
    s.max_iter = iterations;
    s.threads = 1;
    s.vector_width = width;
    s.sink.line = [](const char*, int64_t, void*) {};
    std::vector<double> pi(p.pi.size()), alpha(p.alpha.size()), mu(p.mu.size()), sigma2(p.sigma2.size());
    zaltruvmix_fit_result r{};
    r.parameters = {pi.data(), alpha.data(), mu.data(), sigma2.data()};
    const double start = thread_seconds();
    lib.host_fit(p.x.data(), p.n_obs, p.n_var, &s, &r, nullptr);
    return thread_seconds() - start;
}

// What is timed: an exported driver of a build, or the last build's host API
// capped at a width.
struct Runner {
    std::string name;
    const Library* lib;
    int32_t width;  // 0: the exported drivers
    double time(const Problem& p, bool m_first, int32_t iterations, const std::vector<double>& z0,
                std::vector<double>& z) const {
        if (width > 0) return timed_host_fit(*lib, width, p, iterations, m_first);
        return timed_fit(m_first ? lib->m_first : lib->e_first, p, iterations, z0, z);
    }
};

int32_t widest_path() {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return 512;
    return __builtin_cpu_supports("avx2") ? 256 : 128;
}

struct Case {
    int32_t n_obs, n_level, n_var, constrain, extra_iterations;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<Library> libs;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            libs.push_back(open_library(argv[i]));
    }
    if (libs.size() < 2) {
        std::fprintf(stderr, "usage: %s BASE_LIBRARY... NEW_LIBRARY [--quick]\n", argv[0]);
        return 2;
    }
    const Library& fresh = libs.back();
    const int32_t widest = widest_path();
    std::vector<Runner> runners;
    for (size_t k = 0; k + 1 < libs.size(); ++k) runners.push_back({"base " + std::to_string(k + 1), &libs[k], 0});
    runners.push_back({"new " + std::to_string(widest), &fresh, 0});
    if (fresh.host_fit)
        for (int32_t width : {256, 128})
            if (width < widest) runners.push_back({"new " + std::to_string(width), &fresh, width});
    const int rounds = quick ? 2 : 5;
    const Case cases[] = {{100000, 3, 5, 1, 3}, {100000, 2, 6, 1, 3}, {1000000, 3, 1, 1, 3},
                          {20000, 3, 8, 1, 2},  {10000, 2, 6, 0, 2}};
    for (size_t k = 0; k + 1 < libs.size(); ++k) std::printf("base %zu: %s\n", k + 1, libs[k].path.c_str());
    std::printf("new: %s; new W: its W-bit lane vectors (exported drivers: the widest, %d-bit here)\n",
                fresh.path.c_str(), widest);
    std::printf("ns per (observation x configuration) per iteration, one thread, %d rounds; ratio: base time / new "
                "%d time\n",
                rounds, widest);
    std::printf("%-26s %-8s", "n_obs, n_level, n_var", "driver");
    for (const Runner& r : runners) std::printf(" %10s", r.name.c_str());
    for (size_t k = 0; k + 1 < libs.size(); ++k) std::printf(" %8s", ("ratio " + std::to_string(k + 1)).c_str());
    std::printf("\n");
    const size_t n = runners.size();
    for (const Case& c : cases) {
        Problem p = make_problem(fresh, quick ? c.n_obs / 10 : c.n_obs, c.n_level, c.n_var, c.constrain);
        std::vector<double> z(p.z.size()), start_z(p.z.size());
        {
            // The M-first driver starts from the E-first driver's first responsibilities.
            Quiet q;
            timed_fit(fresh.e_first, p, 1, p.z, start_z);
        }
        for (bool m_first : {false, true}) {
            // The least of each fit length apart: the least of the
            // differences would take a round whose short fit was slowed.
            std::vector<double> one(n, 1e300), more(n, 1e300);
            for (int r = 0; r < rounds; ++r)
                for (size_t k = 0; k < n; ++k) {
                    Quiet q;
                    one[k] = std::min(one[k], runners[k].time(p, m_first, 1, start_z, z));
                    more[k] = std::min(more[k], runners[k].time(p, m_first, 1 + c.extra_iterations, start_z, z));
                }
            std::vector<double> best(n);
            for (size_t k = 0; k < n; ++k) best[k] = (more[k] - one[k]) / c.extra_iterations;
            const double cells = static_cast<double>(p.n_obs) * static_cast<double>(p.n_config);
            char size[64];
            std::snprintf(size, sizeof size, "%d, %d, %d%s", p.n_obs, c.n_level, c.n_var,
                          c.constrain ? "" : " unconstrained");
            std::printf("%-26s %-8s", size, m_first ? "m-first" : "e-first");
            for (size_t k = 0; k < n; ++k) std::printf(" %10.2f", best[k] / cells * 1e9);
            const size_t widest_runner = libs.size() - 1;
            for (size_t k = 0; k + 1 < libs.size(); ++k) std::printf(" %7.2fx", best[k] / best[widest_runner]);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
