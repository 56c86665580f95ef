// A host fit with its arrays, and data sets shared by the host API tests.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fit_case.hpp"
#include "numeric_csv.hpp"
#include "zaltruvmix_host.h"

namespace host_test {

using Data = support::NumericData;

// Clusters around 0, 6 and 12 per variable, from a fixed stream.
inline Data clustered(int64_t n, int32_t n_var, uint64_t seed = 7) {
    Data d{n, n_var, {}};
    uint64_t state = seed;
    auto next = [&] {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    for (int64_t i = 0; i < n; ++i) {
        const double centre = static_cast<double>(next() % 3) * 6.0;
        for (int32_t j = 0; j < n_var; ++j) d.x.push_back(centre + static_cast<double>(next() % 1000) / 400.0);
    }
    return d;
}

// Data on which a fit degenerates: a constant column, values near 1e307
// (whose squares overflow), two distinct values a level apart (one level's
// variance shrinks to 0 when fitted with three levels).
struct DegenerateData {
    Data constant, huge, two_values;
};

inline DegenerateData degenerate_data() {
    DegenerateData d{clustered(40, 2), clustered(40, 1), {30, 1, {}}};
    for (int64_t i = 0; i < d.constant.n_obs; ++i) d.constant.x[i * 2 + 1] = 7.0;
    for (double& v : d.huge.x) v = 1e307 * (1.0 + v);
    for (int i = 0; i < 30; ++i) d.two_values.x.push_back(i % 2 ? 1.0 : 5.0);
    return d;
}

// Storage of one parameter set.
struct ParameterSet {
    std::vector<double> pi, alpha, mu, sigma2;
    ParameterSet(int32_t n_level, int32_t n_pattern, int32_t n_var)
        : pi(n_level), alpha(std::max(n_pattern, 1)), mu(n_var * n_level), sigma2(n_var * n_level) {}
    zaltruvmix_parameters view() { return {pi.data(), alpha.data(), mu.data(), sigma2.data()}; }
};

inline int32_t pattern_count(int32_t n_level, int32_t n_var) {
    int32_t n_config = 0, n_pattern = 0;
    zaltruvmix_model_size(n_level, n_var, &n_config, &n_pattern, nullptr);
    return n_pattern;
}

// A fit result with storage for everything, z and start records included.
struct Result {
    ParameterSet parameters;
    std::vector<double> z;
    std::vector<zaltruvmix_start_record> starts;
    zaltruvmix_fit_result r{};

    Result(const Data& d, int32_t n_level, int32_t n_starts = 1, bool with_z = true)
        : parameters(n_level, pattern_count(n_level, d.n_var), d.n_var),
          z(with_z ? static_cast<size_t>(d.n_obs * support::power(n_level, d.n_var)) : 0),
          starts(static_cast<size_t>(n_starts)) {
        r.parameters = parameters.view();
        r.z = with_z ? z.data() : nullptr;
        r.starts = starts.data();
        r.status = -77;  // shows whether the call wrote anything
    }
    Result(const Result&) = delete;
};

// Collects what a sink receives.
struct Collected {
    std::string trace;
    std::vector<zaltruvmix_iteration> records;  // their parameter pointers are stale
    std::vector<double> first_variance;         // sigma2[0] as each record showed it
    int32_t stop_after = -1;  // ask to stop once this many records arrived
};

inline zaltruvmix_sink collecting(Collected& c, bool lines = true) {
    zaltruvmix_sink s{nullptr, nullptr, &c};
    if (lines)
        s.line = [](const char* text, int64_t length, void* ctx) {
            static_cast<Collected*>(ctx)->trace.append(text, static_cast<size_t>(length));
        };
    s.progress = [](const zaltruvmix_iteration* record, void* ctx) -> int32_t {
        auto* c = static_cast<Collected*>(ctx);
        c->records.push_back(*record);
        c->first_variance.push_back(record->sigma2[0]);
        return c->stop_after >= 0 && static_cast<int32_t>(c->records.size()) >= c->stop_after ? 1 : 0;
    };
    return s;
}

inline zaltruvmix_fit_settings settings(int32_t n_level) {
    zaltruvmix_fit_settings s;
    zaltruvmix_default_settings(&s);
    s.n_level = n_level;
    return s;
}

}  // namespace host_test
