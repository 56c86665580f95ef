// Target for the building blocks: one call of a function chosen by the input,
// with positions, variables, levels and prefixes that may fall outside their
// ranges. Inside the documented domain the result, the work configuration and
// every written array must equal the literal algorithm's bit for bit; outside
// it the call must give its documented result and write nothing.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "input.hpp"
#include "reference.hpp"
#include "test_support.hpp"

namespace {

using fuzz::Input;
using Kind = Input::Kind;
using support::bits;

constexpr int64_t kMaxConfig = 256;

// The abort is what makes the fuzzer record the input as a failure; the message names the function
// and the broken rule.
[[noreturn]] void finding(const char* function, const char* what) {
    std::fprintf(stderr, "%s: %s\n", function, what);
    std::abort();
}

void expect(bool ok, const char* function, const char* what) {
    if (!ok) finding(function, what);
}

// Looks only at the first count entries, and a count of zero or less is accepted. A walk from
// position 1 has no prefix, so it passes whatever the array holds.
bool levels_in_range(const std::vector<int32_t>& config, int32_t count, int32_t n_level) {
    for (int32_t j = 0; j < count; ++j)
        if (config[j] < 0 || config[j] >= n_level) return false;
    return true;
}

struct Model {
    int32_t n_obs, n_level, n_var;
    int64_t n_config;
    support::Tables t;
    std::vector<double> x, mu, sigma2, pi, alpha, z;
};

// The fields are filled in a fixed order from the input, so reordering the calls would change what
// an existing corpus entry means. alpha gets at least one element, so its pointer refers to real
// storage even when there are no patterns.
Model model(Input& in, int32_t n_level, int32_t n_var) {
    Model m{in.in(1, 4), n_level, n_var, support::power(n_level, n_var), support::tables(n_level, n_var), {}, {}, {},
            {}, {}, {}};
    auto fill = [&](std::vector<double>& v, size_t n, Kind kind) {
        v.resize(n);
        for (auto& e : v) e = in.real(kind);
    };
    fill(m.x, static_cast<size_t>(m.n_obs) * n_var, Kind::data);
    fill(m.mu, static_cast<size_t>(n_var) * n_level, Kind::data);
    fill(m.sigma2, m.mu.size(), Kind::variance);
    fill(m.pi, n_level, Kind::weight);
    fill(m.alpha, std::max(m.t.n_pattern, 1), Kind::weight);
    fill(m.z, static_cast<size_t>(m.n_obs * m.n_config), Kind::weight);
    return m;
}

void check_index_of(Input& in) {
    // Most inputs get a small level count, which reaches the ordinary path; the rest use any
    // 32-bit value, negative ones included, to provoke overflow.
    const int32_t n_level = in.byte() < 200 ? in.in(1, 20) : static_cast<int32_t>(in.u32());
    const int32_t upto = in.in(-1, 12);
    std::vector<int32_t> config(12);
    for (auto& l : config) l = in.byte() < 220 ? in.in(0, 20) : static_cast<int32_t>(in.u32());
    const int32_t got = index_of(&n_level, &upto, config.data());
    if (upto < 1) return expect(got == -1, "index_of", "upto < 1 must give -1");
    int64_t code = 0;
    // Recomputes the code in base n_level with 64-bit arithmetic, in which a product of two 32-bit
    // values cannot overflow: levels 1, 2 in base 3 give 1 * 3 + 2 = 5. The range is tested after
    // the product as well as after the sum, since a product of 2147483648 followed by a level of
    // -1 would otherwise slip back into range.
    for (int32_t j = 0; j < upto; ++j) {
        code = code * n_level;
        if (code < INT32_MIN || code > INT32_MAX) return expect(got == -1, "index_of", "overflow must give -1");
        code = code + config[j];
        if (code < INT32_MIN || code > INT32_MAX) return expect(got == -1, "index_of", "overflow must give -1");
    }
    expect(got == code, "index_of", "wrong code");
    // The literal version is called only here, after the overflow cases have returned, because it
    // need not handle them.
    expect(got == ref::index_of(&n_level, &upto, config.data()), "index_of", "differs from the literal algorithm");
}

void check_fact(Input& in) {
    const int32_t n = in.byte() < 200 ? in.in(-2, 14) : static_cast<int32_t>(in.u32());
    const int32_t got = fact(&n);
    // 12! is 479001600, the largest factorial that fits in 32 bits; 13! is 6227020800.
    if (n < 0 || n > 12) return expect(got == 0, "fact", "out of range must give 0");
    expect(got == ref::fact(&n), "fact", "differs from the literal algorithm");
}

// One or two calls in a row from random positions and prefixes, as a host
// filling a table in pieces would make them.
void check_linking_matrix(Input& in, int32_t n_level, int32_t n_var) {
    const int64_t n_config = support::power(n_level, n_var);
    const int64_t room = std::max<int64_t>(support::pattern_room(n_level, n_var), 1);
    // The filler -7 is no valid level or count, so a write to a row that should have stayed
    // untouched shows up when the whole arrays are compared.
    std::vector<int32_t> of1(n_config, 0), mark1(n_config, 0), table1(room * n_level, -7), mult1(room, -7);
    auto of2 = of1, mark2 = mark1, table2 = table1, mult2 = mult1;
    int32_t np1 = 0, np2 = 0;
    const int calls = 1 + (in.byte() & 1);
    for (int call = 0; call < calls; ++call) {
        const int32_t pos = in.in(-1, n_var + 1);
        std::vector<int32_t> config(n_var);
        // Both bounds lie one step outside the valid levels, so bad prefixes turn up often.
        for (auto& l : config) l = in.in(-1, n_level);
        auto c1 = config, c2 = config;
        // This tuple holds references to the live arrays while the next one holds copies, so
        // comparing the two after the call reveals any write.
        const auto before = std::tie(of1, mark1, table1, mult1, np1);
        const auto saved = std::make_tuple(of1, mark1, table1, mult1, np1);
        const int32_t n_obs = 1;
        linking_matrix(&n_obs, &n_level, &n_var, &pos, &np1, mult1.data(), c1.data(), table1.data(), of1.data(),
                       mark1.data());
        // Only levels before pos are read as input, and a pos beyond n_var means that all of them
        // are. With pos 1 nothing is checked, as the walk sets each level itself.
        if (pos < 1 || !levels_in_range(config, std::min(pos - 1, n_var), n_level)) {
            expect(before == saved && c1 == config, "linking_matrix", "out of domain must write nothing");
            return;
        }
        ref::linking_matrix(&n_obs, &n_level, &n_var, &pos, &np2, mult2.data(), c2.data(), table2.data(),
                            of2.data(), mark2.data());
        // Tables, marks and pattern counts carry over from the first call to the second, so a
        // fault in resuming a partly filled table is caught as well.
        expect(np1 == np2 && c1 == c2 && of1 == of2 && mark1 == mark2 && table1 == table2 && mult1 == mult2,
               "linking_matrix", "differs from the literal algorithm");
    }
}

using Moment = double (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, const int32_t*,
                          const int32_t*, const int32_t*, int32_t*, const double*, const double*, const double*,
                          const double*, const double*);

// which runs from 0 to 6: four functions have their own case and the last three share the default.
// Each check works on two copies of the prefix, one for each implementation, so that the
// configurations left behind can be compared too.
void check_densities(Input& in, int32_t which, int32_t n_level, int32_t n_var) {
    const Model m = model(in, n_level, n_var);
    // Each argument can fall below its range, and all but obs can exceed it too, so the domain
    // tests in the cases below decide which result is expected.
    const int32_t obs = in.in(-1, m.n_obs), pos = in.in(-1, n_var + 1), upto = in.in(-1, n_var + 1),
                  var = in.in(-1, n_var + 1), level = in.in(-1, n_level);
    std::vector<int32_t> prefix(n_var);
    for (auto& l : prefix) l = in.byte() < 230 ? in.in(0, n_level - 1) : in.in(-1, n_level);
    // Shared rule of the walks: the positions before pos (all of them for a leaf).
    const bool walk_ok = obs >= 1 && pos >= 1 && levels_in_range(prefix, std::min(pos - 1, n_var), n_level);
    auto c1 = prefix, c2 = prefix;
    const int32_t* np = &m.t.n_pattern;

    switch (which) {
        case 0: {
            const double got = prod_of(&m.n_obs, &n_level, &n_var, &obs, &upto, c1.data(), m.x.data(), m.mu.data(),
                                       m.sigma2.data());
            // Checked before the domain test, because this function must leave the configuration
            // alone for valid input as well.
            expect(c1 == prefix, "prod_of", "config written");
            if (obs < 1 || upto < 1 || upto > n_var || !levels_in_range(prefix, upto, n_level))
                return expect(std::isnan(got), "prod_of", "out of domain must give NaN");
            // Comparing bits instead of values lets a NaN match an identical NaN and keeps 0.0
            // apart from -0.0.
            return expect(bits(got) == bits(ref::prod_of(&m.n_obs, &n_level, &n_var, &obs, &upto, c2.data(),
                                                         m.x.data(), m.mu.data(), m.sigma2.data())),
                          "prod_of", "differs from the literal algorithm");
        }
        case 1: {
            const double got =
                fruvpart1_k(&m.n_obs, &n_level, &n_var, &obs, m.pi.data(), m.x.data(), m.mu.data(), m.sigma2.data());
            if (obs < 1) return expect(std::isnan(got), "fruvpart1_k", "out of domain must give NaN");
            return expect(bits(got) == bits(ref::fruvpart1_k(&m.n_obs, &n_level, &n_var, &obs, m.pi.data(),
                                                             m.x.data(), m.mu.data(), m.sigma2.data())),
                          "fruvpart1_k", "differs from the literal algorithm");
        }
        case 2: {
            const double got = nest_of_fruvpart2_k(&m.n_obs, &n_level, &n_var, &obs, &pos, np, c1.data(),
                                                   m.t.pattern_of.data(), m.alpha.data(), m.x.data(), m.mu.data(),
                                                   m.sigma2.data());
            // The reference is not run outside the domain; the expected result there is NaN with
            // the configuration untouched.
            if (!walk_ok) {
                expect(c1 == prefix, "nest_of_fruvpart2_k", "out of domain must write nothing");
                return expect(std::isnan(got), "nest_of_fruvpart2_k", "out of domain must give NaN");
            }
            const double want =
                ref::nest_of_fruvpart2_k(&m.n_obs, &n_level, &n_var, &obs, &pos, np, c2.data(), m.t.pattern_of.data(),
                                         m.alpha.data(), m.x.data(), m.mu.data(), m.sigma2.data());
            return expect(bits(got) == bits(want) && c1 == c2, "nest_of_fruvpart2_k",
                          "differs from the literal algorithm");
        }
        case 3: {
            // Both versions start from equal copies, and m.z stays unmodified as the yardstick for
            // the case in which nothing may be written.
            auto z1 = m.z, z2 = m.z;
            nest_ez_k(&m.n_obs, &n_level, &n_var, &obs, &pos, np, c1.data(), m.t.pattern_of.data(), z1.data(),
                      m.pi.data(), m.alpha.data(), m.x.data(), m.mu.data(), m.sigma2.data());
            if (!walk_ok)
                return expect(c1 == prefix && support::first_difference(z1, m.z) == -1, "nest_ez_k",
                              "out of domain must write nothing");
            ref::nest_ez_k(&m.n_obs, &n_level, &n_var, &obs, &pos, np, c2.data(), m.t.pattern_of.data(), z2.data(),
                           m.pi.data(), m.alpha.data(), m.x.data(), m.mu.data(), m.sigma2.data());
            return expect(support::first_difference(z1, z2) == -1 && c1 == c2, "nest_ez_k",
                          "differs from the literal algorithm");
        }
        default: {
            const char* names[] = {"nest_of_mu_jj_num_k", "nest_of_mu_jj_den_k", "nest_of_sigma_jj_num_k"};
            const Moment fast[] = {nest_of_mu_jj_num_k, nest_of_mu_jj_den_k, nest_of_sigma_jj_num_k};
            const Moment literal[] = {ref::nest_of_mu_jj_num_k, ref::nest_of_mu_jj_den_k, ref::nest_of_sigma_jj_num_k};
            // The three moments have the same signature, so which values 4, 5 and 6 become indexes
            // 0, 1 and 2 into the parallel name and function tables.
            const int f = which - 4;
            const double got = fast[f](&m.n_obs, &n_level, &n_var, &obs, &pos, &var, &level, c1.data(), m.z.data(),
                                       m.pi.data(), m.x.data(), m.mu.data(), m.sigma2.data());
            const bool level_ok = level >= 0 && level < n_level;
            // A bad level is out of domain only for the third function, and only when pos is past
            // var, where var's level is already fixed by the prefix. The first two functions are
            // compared with the literal version in that case.
            if (var < 1 || var > n_var || !walk_ok || (f == 2 && pos > var && !level_ok)) {
                expect(c1 == prefix, names[f], "out of domain must write nothing");
                return expect(std::isnan(got), names[f], "out of domain must give NaN");
            }
            // If var is still to be walked, no configuration can have an impossible level there,
            // so the sum is empty: with three levels, level 3, pos 1 and var 2 give 0.0.
            if (!level_ok && pos <= var) return expect(bits(got) == bits(0.0), names[f], "empty walk must give 0.0");
            const double want = literal[f](&m.n_obs, &n_level, &n_var, &obs, &pos, &var, &level, c2.data(),
                                           m.z.data(), m.pi.data(), m.x.data(), m.mu.data(), m.sigma2.data());
            return expect(bits(got) == bits(want) && c1 == c2, names[f], "differs from the literal algorithm");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The first byte selects the function: 27 gives 27 % 10 = 7, which check_densities() receives
    // as 4, the first of the moments.
    const int32_t which = in.byte() % 10;
    if (which == 0) return check_index_of(in), 0;
    if (which == 1) return check_fact(in), 0;
    const int32_t n_level = in.in(1, 16);
    // The level count must be drawn first because the largest allowed number of variables depends
    // on it, which keeps the configuration tables small enough to build for each input.
    const int32_t n_var = in.in(1, fuzz::max_vars(n_level, kMaxConfig));
    if (which == 2) return check_linking_matrix(in, n_level, n_var), 0;
    check_densities(in, which - 3, n_level, n_var);
    return 0;
}
