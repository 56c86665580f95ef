// Two builds of the library in one process, fitting the same problems in
// turn: nanoseconds per (observation x configuration) per iteration of each,
// and their ratio. Both libraries are loaded with dlopen, so one run measures
// both under the same load; bench/compare_with_base.sh builds the base commit.
//
//   engine_vs_base BASE_LIBRARY NEW_LIBRARY [--quick]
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

namespace {

using Driver = void (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t*,
                        const int32_t*, const int32_t*, double*, double*, double*, const double*, double*, double*,
                        double*, const double*, const int32_t*, const int32_t*, const int32_t*, int32_t*);
using Linking = void (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t*, int32_t*,
                         int32_t*, int32_t*, int32_t*, int32_t*);

struct Library {
    std::string path;
    Driver e_first = nullptr, m_first = nullptr;
    Linking linking = nullptr;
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

struct Case {
    int32_t n_obs, n_level, n_var, constrain, extra_iterations;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BASE_LIBRARY NEW_LIBRARY [--quick]\n", argv[0]);
        return 2;
    }
    const bool quick = argc > 3 && std::strcmp(argv[3], "--quick") == 0;
    const Library base = open_library(argv[1]), fresh = open_library(argv[2]);
    const Library* libs[2] = {&base, &fresh};
    const int rounds = quick ? 2 : 5;
    const Case cases[] = {{100000, 3, 5, 1, 3}, {100000, 2, 6, 1, 3}, {1000000, 3, 1, 1, 3},
                          {20000, 3, 8, 1, 2},  {10000, 2, 6, 0, 2}};
    std::printf("ns per (observation x configuration) per iteration, one thread, %d rounds\n", rounds);
    std::printf("%-26s %-8s %10s %10s %8s\n", "n_obs, n_level, n_var", "driver", "base", "new", "ratio");
    for (const Case& c : cases) {
        Problem p = make_problem(fresh, quick ? c.n_obs / 10 : c.n_obs, c.n_level, c.n_var, c.constrain);
        std::vector<double> z(p.z.size()), start_z(p.z.size());
        {
            // The M-first driver starts from the E-first driver's first responsibilities.
            Quiet q;
            timed_fit(base.e_first, p, 1, p.z, start_z);
        }
        for (bool m_first : {false, true}) {
            // The least of each fit length apart: the least of the
            // differences would take a round whose short fit was slowed.
            double one[2] = {1e300, 1e300}, more[2] = {1e300, 1e300};
            for (int r = 0; r < rounds; ++r)
                for (int k = 0; k < 2; ++k) {
                    const Driver d = m_first ? libs[k]->m_first : libs[k]->e_first;
                    Quiet q;
                    one[k] = std::min(one[k], timed_fit(d, p, 1, start_z, z));
                    more[k] = std::min(more[k], timed_fit(d, p, 1 + c.extra_iterations, start_z, z));
                }
            double best[2];
            for (int k = 0; k < 2; ++k) best[k] = (more[k] - one[k]) / c.extra_iterations;
            const double cells = static_cast<double>(p.n_obs) * static_cast<double>(p.n_config);
            char size[64];
            std::snprintf(size, sizeof size, "%d, %d, %d%s", p.n_obs, c.n_level, c.n_var,
                          c.constrain ? "" : " unconstrained");
            std::printf("%-26s %-8s %10.2f %10.2f %7.2fx\n", size, m_first ? "m-first" : "e-first",
                        best[0] / cells * 1e9, best[1] / cells * 1e9, best[0] / best[1]);
            std::fflush(stdout);
        }
    }
    return 0;
}
