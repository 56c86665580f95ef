// One fit of a given size with the trace discarded, for profilers and for
// peak memory (/usr/bin/time -f %M):
//   profile_fit N_OBS N_LEVEL N_VAR CONSTRAIN ITERATIONS [M_FIRST] [THREADS]
// THREADS given: the threaded driver on that many threads.
// (bench/stage_shares.py runs it under perf and groups the samples by stage).
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <random>
#include <vector>
#include <algorithm>
#include "zaltruvmix.h"
int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s N_OBS N_LEVEL N_VAR CONSTRAIN ITERATIONS [M_FIRST]\n", argv[0]);
        return 2;
    }
    int32_t n_obs = atoi(argv[1]), L = atoi(argv[2]), V = atoi(argv[3]), constrain = atoi(argv[4]), iters = atoi(argv[5]);
    int m_first = argc > 6 ? atoi(argv[6]) : 0;
    const bool threaded = argc > 7;
    const int32_t threads = threaded ? atoi(argv[7]) : 1;
    int64_t nc = 1; for (int j = 0; j < V; ++j) nc *= L;
    std::vector<int32_t> pattern_of(nc), diag(nc), config(V), table((nc + 1) * L), mult(nc + 1);
    int32_t np = 0, pos = 1;
    linking_matrix(&n_obs, &L, &V, &pos, &np, mult.data(), config.data(), table.data(), pattern_of.data(), diag.data());
    std::mt19937_64 rng(7); std::normal_distribution<double> noise(0, 1);
    std::vector<double> x(size_t(n_obs) * V), mu, s2;
    for (auto& v : x) v = 3.0 * double(rng() % L) + noise(rng);
    for (int j = 0; j < V; ++j) for (int l = 0; l < L; ++l) { mu.push_back(3.0 * l + 0.5 * noise(rng)); s2.push_back(0.5 + std::fabs(noise(rng))); }
    std::vector<double> pi(L, 1.0 / nc), alpha(std::max(np, 1), 1.0 / nc), z(size_t(n_obs) * nc, 1.0 / nc);
    std::vector<int32_t> ms(mu.size(), 2);
    double loglik, tol = 0; int32_t conv;
    if (threaded)
        (m_first ? em_zalt_ruv_new_me_mt : em_zalt_ruv_new_mt)(&n_obs, &L, &V, &pos, &np, config.data(), pattern_of.data(), mult.data(), z.data(), pi.data(), alpha.data(), x.data(), mu.data(), s2.data(), &loglik, &tol, &constrain, ms.data(), &iters, &conv, &threads);
    else
        (m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new)(&n_obs, &L, &V, &pos, &np, config.data(), pattern_of.data(), mult.data(), z.data(), pi.data(), alpha.data(), x.data(), mu.data(), s2.data(), &loglik, &tol, &constrain, ms.data(), &iters, &conv);
    fprintf(stderr, "%.17g\n", loglik);
}
