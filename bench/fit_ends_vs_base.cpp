// The two ends of a threaded fit through the host API, in builds of the
// library loaded with dlopen in one process, so that one run measures all
// under the same load: the M-first start's responsibilities, and the restore
// of a fit that converges, each against an iteration of the same build, and
// each earlier build's time against the last one's.
//
//   fit_ends_vs_base BASE_LIBRARY... NEW_LIBRARY [THREADS]
//
// Wall time, the least over rounds, fits run in turn. The start is an M-first
// fit without iterations less an E-first one (both take the starting
// log-likelihood; the E-first one zeroes z instead). The restore is an E-first
// fit that converges at its first iteration with a second allowed, less one
// capped there: the rows of z that its last pass makes for the next
// iteration, and their restore. An iteration is a fit of two capped
// iterations less one of one.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zaltruvmix_host.h"

namespace {

using DefaultSettings = void (*)(zaltruvmix_fit_settings*);
using HostFit = int32_t (*)(const double*, int64_t, int32_t, const zaltruvmix_fit_settings*, zaltruvmix_fit_result*,
                            zaltruvmix_report*);

struct Library {
    std::string path;
    DefaultSettings default_settings;
    HostFit host_fit;
};

Library open_library(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(2);
    }
    Library l{path, reinterpret_cast<DefaultSettings>(dlsym(handle, "zaltruvmix_default_settings")),
              reinterpret_cast<HostFit>(dlsym(handle, "zaltruvmix_fit"))};
    if (!l.default_settings || !l.host_fit) {
        std::fprintf(stderr, "%s: no host API\n", path);
        std::exit(2);
    }
    return l;
}

constexpr int32_t kObs = 100000, kLevel = 3, kVar = 5, kRounds = 5;

// A tolerance every first iteration meets.
constexpr double kNeverClose = 1e300;

struct Fit {
    bool m_first;
    int32_t max_iter;
    double tol;
};

// Fits whose differences are measured: see the file's comment.
enum { kEFirst0, kMFirst0, kCapped1, kCapped2, kConverged2, kRunCount };
const Fit kRuns[kRunCount] = {
    {false, 0, 0.0}, {true, 0, 0.0}, {false, 1, kNeverClose}, {false, 2, 0.0}, {false, 2, kNeverClose}};

double seconds(const Library& lib, const std::vector<double>& x, const Fit& f, int32_t threads,
               std::vector<double>& z) {
    zaltruvmix_fit_settings s;
    lib.default_settings(&s);
    s.n_level = kLevel;
    s.driver = f.m_first ? ZALTRUVMIX_M_FIRST : ZALTRUVMIX_E_FIRST;
    s.tol = f.tol;
    s.max_iter = f.max_iter;
    s.threads = threads;
    // At most one pattern per configuration.
    std::vector<double> pi(kLevel), alpha(z.size() / kObs), mu(kLevel * kVar), sigma2(kLevel * kVar);
    zaltruvmix_fit_result r{};
    r.parameters = {pi.data(), alpha.data(), mu.data(), sigma2.data()};
    r.z = z.data();
    const auto start = std::chrono::steady_clock::now();
    lib.host_fit(x.data(), kObs, kVar, &s, &r, nullptr);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (r.threads != threads) std::fprintf(stderr, "%s: ran on %d threads\n", lib.path.c_str(), r.threads);
    return took.count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Library> libs;
    int32_t threads = 8;
    for (int i = 1; i < argc; ++i) {
        if (std::strstr(argv[i], ".so"))
            libs.push_back(open_library(argv[i]));
        else
            threads = std::atoi(argv[i]);
    }
    if (libs.empty()) {
        std::fprintf(stderr, "usage: %s BASE_LIBRARY... NEW_LIBRARY [THREADS]\n", argv[0]);
        return 2;
    }
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(static_cast<size_t>(kObs) * kVar);
    for (double& v : x) v = 3.0 * static_cast<double>(rng() % kLevel) + noise(rng);
    int64_t n_config = 1;
    for (int32_t j = 0; j < kVar; ++j) n_config *= kLevel;
    std::vector<double> z(static_cast<size_t>(kObs * n_config));

    std::vector<std::vector<double>> best(libs.size(), std::vector<double>(kRunCount, INFINITY));
    for (int round = 0; round < kRounds; ++round)
        for (int f = 0; f < kRunCount; ++f)
            for (size_t l = 0; l < libs.size(); ++l)
                best[l][f] = std::min(best[l][f], seconds(libs[l], x, kRuns[f], threads, z));

    std::printf("(%d, %d, %d), %d threads, wall time in ms, least of %d rounds\n", kObs, kLevel, kVar, threads,
                kRounds);
    std::printf("%-60s %10s %10s %10s %12s %12s\n", "library", "iteration", "start", "restore", "start/iter",
                "restore/iter");
    struct Ends {
        double iteration, start, restore;
    };
    std::vector<Ends> ends;
    for (size_t l = 0; l < libs.size(); ++l) {
        const std::vector<double>& t = best[l];
        const Ends e{t[kCapped2] - t[kCapped1], t[kMFirst0] - t[kEFirst0], t[kConverged2] - t[kCapped1]};
        ends.push_back(e);
        std::printf("%-60s %10.1f %10.1f %10.1f %12.2f %12.2f\n", libs[l].path.c_str(), 1e3 * e.iteration,
                    1e3 * e.start, 1e3 * e.restore, e.start / e.iteration, e.restore / e.iteration);
    }
    for (size_t l = 0; l + 1 < libs.size(); ++l)
        std::printf("%s against the last: start %.2fx, restore %.2fx, iteration %.2fx\n", libs[l].path.c_str(),
                    ends[l].start / ends.back().start, ends[l].restore / ends.back().restore,
                    ends[l].iteration / ends.back().iteration);
}
