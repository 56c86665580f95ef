#include "model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zaltruvmix.h"

namespace zaltruvmix::cli {

std::optional<int32_t> config_count(int32_t n_level, int32_t n_var) {
    int64_t n = 1;
    for (int32_t j = 0; j < n_var; ++j) {
        n *= n_level;
        if (n > std::numeric_limits<int32_t>::max()) return std::nullopt;
    }
    return static_cast<int32_t>(n);
}

Tables link(int32_t n_level, int32_t n_var) {
    Tables t;
    t.n_level = n_level;
    t.n_var = n_var;
    t.n_config = *config_count(n_level, n_var);
    // Room for C(n_var + n_level - 1, n_var) - n_level patterns, at least one.
    int64_t compositions = 1;
    for (int32_t k = 1; k <= n_var; ++k) compositions = compositions * (n_level - 1 + k) / k;
    const auto room = static_cast<size_t>(std::max<int64_t>(1, compositions - n_level));
    t.pattern_table.assign(room * static_cast<size_t>(n_level), 0);
    t.multiplicity.assign(room, 0);
    t.pattern_of.assign(static_cast<size_t>(t.n_config), 0);
    std::vector<int32_t> diag_mark(static_cast<size_t>(t.n_config), 0);
    std::vector<int32_t> config(static_cast<size_t>(n_var), 0);
    const int32_t n_obs = 0, pos = 1;
    linking_matrix(&n_obs, &n_level, &n_var, &pos, &t.n_pattern, t.multiplicity.data(), config.data(),
                   t.pattern_table.data(), t.pattern_of.data(), diag_mark.data());
    t.pattern_table.resize(static_cast<size_t>(t.n_pattern) * static_cast<size_t>(n_level));
    t.multiplicity.resize(static_cast<size_t>(t.n_pattern));
    for (int32_t l = 0; l < n_level; ++l) {
        std::fill(config.begin(), config.end(), l);
        t.diagonal_code.push_back(index_of(&n_level, &n_var, config.data()));
    }
    return t;
}

std::vector<int32_t> levels_of(const Tables& t, int32_t code) {
    std::vector<int32_t> levels(static_cast<size_t>(t.n_var));
    for (int32_t j = t.n_var - 1; j >= 0; --j) {
        levels[static_cast<size_t>(j)] = code % t.n_level;
        code /= t.n_level;
    }
    return levels;
}

namespace {

double column_value(const Data& d, int64_t obs, int32_t j) {
    return d.x[static_cast<size_t>(obs * d.n_var + j)];
}

Parameters default_weights_and_variances(const Data& d, const Tables& t) {
    Parameters p;
    const int32_t L = t.n_level;
    p.mu.assign(static_cast<size_t>(d.n_var) * static_cast<size_t>(L), 0.0);
    p.sigma2.assign(p.mu.size(), 0.0);
    for (int32_t j = 0; j < d.n_var; ++j) {
        double sum = 0.0;
        for (int64_t i = 0; i < d.n_obs; ++i) sum = sum + column_value(d, i, j);
        const double m = sum / d.n_obs;
        double ss = 0.0;
        for (int64_t i = 0; i < d.n_obs; ++i) {
            const double dev = column_value(d, i, j) - m;
            ss = ss + dev * dev;
        }
        const double v = ss / d.n_obs;
        double s = v / static_cast<double>(static_cast<int64_t>(L) * L);
        if (!(s > 0.0)) s = 1.0;
        for (int32_t l = 0; l < L; ++l) p.sigma2[static_cast<size_t>(j * L + l)] = s;
    }
    const double w = 1.0 / t.n_config;
    p.pi.assign(static_cast<size_t>(L), w);
    p.alpha.assign(static_cast<size_t>(t.n_pattern), w);
    return p;
}

}  // namespace

Parameters default_start(const Data& d, const Tables& t) {
    Parameters p = default_weights_and_variances(d, t);
    const int64_t L = t.n_level;
    std::vector<double> sorted(static_cast<size_t>(d.n_obs));
    for (int32_t j = 0; j < d.n_var; ++j) {
        for (int64_t i = 0; i < d.n_obs; ++i) sorted[static_cast<size_t>(i)] = column_value(d, i, j);
        std::sort(sorted.begin(), sorted.end());
        for (int64_t l = 0; l < L; ++l) {
            const int64_t q = (2 * l + 1) * d.n_obs / (2 * L);
            p.mu[static_cast<size_t>(j * L + l)] = sorted[static_cast<size_t>(q)];
        }
    }
    return p;
}

uint64_t SplitMix64::next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

Parameters random_start(const Data& d, const Tables& t, SplitMix64& rng) {
    Parameters p = default_weights_and_variances(d, t);
    const int32_t L = t.n_level;
    for (int32_t j = 0; j < d.n_var; ++j) {
        const auto first = p.mu.begin() + j * L;
        for (int32_t l = 0; l < L; ++l) {
            const uint64_t u = rng.next();
            first[l] = column_value(d, static_cast<int64_t>(u % static_cast<uint64_t>(d.n_obs)), j);
        }
        std::sort(first, first + L);
    }
    return p;
}

void starting_responsibilities(const Data& d, const Tables& t, const Parameters& p, std::vector<double>& z) {
    const int32_t pos = 1;
    std::vector<int32_t> config(static_cast<size_t>(t.n_var));
    for (int32_t obs = 1; obs <= d.n_obs; ++obs) {
        std::fill(config.begin(), config.end(), 0);
        nest_ez_k(&d.n_obs, &t.n_level, &t.n_var, &obs, &pos, &t.n_pattern, config.data(), t.pattern_of.data(),
                  z.data(), p.pi.data(), p.alpha.data(), d.x.data(), p.mu.data(), p.sigma2.data());
        double* row = z.data() + static_cast<size_t>(obs - 1) * static_cast<size_t>(t.n_config);
        for (int32_t c = 0; c < t.n_config; ++c) {
            const int32_t pattern = t.pattern_of[static_cast<size_t>(c)];
            if (pattern >= 1 && pattern <= t.n_pattern) row[c] = p.alpha[static_cast<size_t>(pattern - 1)] * row[c];
        }
        for (int32_t l = 0; l < t.n_level; ++l) {
            double& entry = row[t.diagonal_code[static_cast<size_t>(l)]];
            entry = p.pi[static_cast<size_t>(l)] * entry;
        }
    }
}

double configuration_weight(const Tables& t, const Parameters& p, int32_t code) {
    const int32_t pattern = t.pattern_of[static_cast<size_t>(code)];
    if (pattern >= 1 && pattern <= t.n_pattern) return p.alpha[static_cast<size_t>(pattern - 1)];
    return p.pi[static_cast<size_t>(~pattern)];
}

int64_t parameter_count(const Tables& t, const std::vector<int32_t>& mean_sign) {
    int64_t k = (t.n_level + t.n_pattern - 1) + 2 * static_cast<int64_t>(t.n_var) * t.n_level;
    for (int32_t s : mean_sign)
        if (s == 0) k -= 2;
    return k;
}

double bic(double loglik, int64_t parameter_count, int32_t n_obs) {
    return -2.0 * loglik + static_cast<double>(parameter_count) * std::log(static_cast<double>(n_obs));
}

Classification classify(const double* row, int32_t n_config) {
    Classification best{0, row[0]};
    bool found = !std::isnan(row[0]);
    for (int32_t c = 1; c < n_config; ++c) {
        if (std::isnan(row[c])) continue;
        if (!found || row[c] > best.probability) {
            best = {c, row[c]};
            found = true;
        }
    }
    return best;
}

}  // namespace zaltruvmix::cli
