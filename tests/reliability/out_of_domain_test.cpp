// Every exported function called with every out-of-domain scalar the header
// documents: each must give its documented result, print nothing, leave every
// array and scalar it was handed untouched, and return at once. Run under the
// sanitizers, this also shows that no call reads outside the arrays.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"

namespace {

// Runs a table of argument edits through the exported functions and checks that a refused or empty
// call leaves no trace. Each Case changes a valid Scalars; check() pairs it with fresh Arrays,
// snapshots both and hands them to call(), which picks the function by its Fn, captures standard
// output and times it. check() then compares the result with what the case expects and the
// arguments with the snapshots. The drivers' loglik and converged are the only outputs allowed to
// change. The test at the end runs each case for the functions it lists.
enum Fn { kIndexOf, kFact, kLinking, kProd, kDiag, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst };

// Indexed by Fn, so the names must stay in the order of the enumerators.
const char* const kFnName[] = {"index_of",           "fact",           "linking_matrix",         "prod_of",
                               "fruvpart1_k",        "nest_of_fruvpart2_k", "nest_ez_k",         "nest_of_mu_jj_num_k",
                               "nest_of_mu_jj_den_k", "nest_of_sigma_jj_num_k", "em_zalt_ruv_new", "em_zalt_ruv_new_me"};

// What a call must give back.
enum class Expect {
    rejected,  // -1 (index_of), 0 (fact), NaN (densities), nothing written, or the drivers' NaN / -1
    zero,      // the documented 0.0 of an empty walk (nest_ez_k: nothing written)
};

// Every scalar argument, starting from a valid 2-level, 3-variable model.
struct Scalars {
    // obs, pos, upto and var count from 1, level and the entries of config from 0. With pos 1 the
    // whole configuration is walked, so var 1 is a walked variable until a case raises pos above
    // it.
    int32_t n_obs = 3, n_level = 2, n_var = 3, obs = 2, pos = 1, upto = 3, var = 1, level = 0, n_pattern = 2,
            n = 5, max_iter = 3;
    double tol = 1e-8;
    std::vector<int32_t> config = {0, 1, 1};

    // Ties references rather than copies, so the tuple is good only while its Scalars lives. A
    // scalar added above must be added here as well, or a call that changes it goes unnoticed.
    auto fields() const {
        return std::tie(n_obs, n_level, n_var, obs, pos, upto, var, level, n_pattern, n, max_iter, tol, config);
    }
};

// The arrays of that model, filled with values that any write would change.
struct Arrays {
    std::vector<double> x, mu, sigma2, pi, alpha, z;
    std::vector<int32_t> mean_sign, pattern_of, diag_mark, pattern_table, multiplicity;
    // 17 is neither NaN nor -1, so a driver that returns without reporting its refusal is caught,
    // and so is any other function that writes here.
    double loglik = 17.0;
    int32_t converged = 17;

    // Doubles are compared by their bits. After a refused driver call loglik is NaN on both sides,
    // and an ordinary == would then report a difference where there is none.
    bool operator==(const Arrays& o) const {
        auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
            return support::first_difference(a, b) == -1;
        };
        return same(x, o.x) && same(mu, o.mu) && same(sigma2, o.sigma2) && same(pi, o.pi) && same(alpha, o.alpha) &&
               same(z, o.z) && mean_sign == o.mean_sign && pattern_of == o.pattern_of && diag_mark == o.diag_mark &&
               pattern_table == o.pattern_table && multiplicity == o.multiplicity &&
               support::bits(loglik) == support::bits(o.loglik) && converged == o.converged;
    }
};

// The seed is fixed, so every call returns the same arrays. Their lengths are those of 3
// observations, 3 variables and 2 levels (8 configurations a row in z) whatever sizes a case
// claims, so a function that went by a bad size would run past their ends, where a sanitizer can
// see it.
Arrays model() {
    const auto t = support::tables(2, 3);
    std::mt19937_64 rng(3);
    Arrays a;
    a.x = support::uniform(rng, 3 * 3, -1, 4);
    a.mu = support::uniform(rng, 3 * 2, 0, 3);
    a.sigma2 = support::uniform(rng, 3 * 2, 0.5, 2);
    a.pi = {0.2, 0.3};
    // With 3 configurations to each of the two patterns, 0.2 + 0.3 + 3 * 0.1 + 3 * 0.0666 comes to
    // 0.9998.
    a.alpha = {0.1, 0.0666};
    a.z = support::uniform(rng, 3 * 8, 0, 1);
    a.mean_sign = {-1, 0, 1, 2, 1, -1};
    a.pattern_of = t.pattern_of;
    a.diag_mark = t.diag_mark;
    a.pattern_table = t.pattern_table;
    a.multiplicity = t.multiplicity;
    return a;
}

// A call fills at most one of integer and real. For linking_matrix, nest_ez_k and the drivers both
// keep their zeros, and the evidence is in the arrays.
struct Result {
    int64_t integer = 0;  // index_of, fact
    double real = 0.0;    // the double-valued functions
    std::string printed;
    double seconds = 0.0;
};

// The functions get pointers straight into s and a, not into copies, so anything they write is
// there for check() to find.
Result call(Fn fn, Scalars& s, Arrays& a, int32_t constrain) {
    Result r;
    int32_t* config = s.config.data();
    const auto start = std::chrono::steady_clock::now();
    r.printed = support::capture_stdout([&] {
        switch (fn) {
            case kIndexOf: r.integer = index_of(&s.n_level, &s.upto, config); break;
            case kFact: r.integer = fact(&s.n); break;
            case kLinking:
                linking_matrix(&s.n_obs, &s.n_level, &s.n_var, &s.pos, &s.n_pattern, a.multiplicity.data(), config,
                               a.pattern_table.data(), a.pattern_of.data(), a.diag_mark.data());
                break;
            case kProd:
                r.real = prod_of(&s.n_obs, &s.n_level, &s.n_var, &s.obs, &s.upto, config, a.x.data(), a.mu.data(),
                                 a.sigma2.data());
                break;
            case kDiag:
                r.real = fruvpart1_k(&s.n_obs, &s.n_level, &s.n_var, &s.obs, a.pi.data(), a.x.data(), a.mu.data(),
                                     a.sigma2.data());
                break;
            case kPattern:
                r.real = nest_of_fruvpart2_k(&s.n_obs, &s.n_level, &s.n_var, &s.obs, &s.pos, &s.n_pattern, config,
                                             a.pattern_of.data(), a.alpha.data(), a.x.data(), a.mu.data(),
                                             a.sigma2.data());
                break;
            case kEz:
                nest_ez_k(&s.n_obs, &s.n_level, &s.n_var, &s.obs, &s.pos, &s.n_pattern, config, a.pattern_of.data(),
                          a.z.data(), a.pi.data(), a.alpha.data(), a.x.data(), a.mu.data(), a.sigma2.data());
                break;
            case kMuNum:
            case kMuDen:
            case kSigmaNum: {
                // The three share one signature, so a single call serves them all.
                auto f = fn == kMuNum ? nest_of_mu_jj_num_k : fn == kMuDen ? nest_of_mu_jj_den_k : nest_of_sigma_jj_num_k;
                r.real = f(&s.n_obs, &s.n_level, &s.n_var, &s.obs, &s.pos, &s.var, &s.level, config, a.z.data(),
                           a.pi.data(), a.x.data(), a.mu.data(), a.sigma2.data());
                break;
            }
            case kEFirst:
            case kMFirst:
                (fn == kEFirst ? em_zalt_ruv_new : em_zalt_ruv_new_me)(
                    &s.n_obs, &s.n_level, &s.n_var, &s.pos, &s.n_pattern, config, a.pattern_of.data(),
                    a.multiplicity.data(), a.z.data(), a.pi.data(), a.alpha.data(), a.x.data(), a.mu.data(),
                    a.sigma2.data(), &a.loglik, &s.tol, &constrain, a.mean_sign.data(), &s.max_iter, &a.converged);
                break;
        }
    });
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// set receives a default Scalars and changes only what the case is about. Rows that leave out
// expect get Expect::rejected.
struct Case {
    const char* what;
    std::vector<Fn> fns;
    std::function<void(Scalars&)> set;
    Expect expect = Expect::rejected;
};

const std::vector<Fn> kWalks = {kPattern, kEz, kMuNum, kMuDen, kSigmaNum};
// The functions that take obs. These lists must stand above kCases, which copies them while it is
// initialised: objects in one file are initialised from top to bottom.
const std::vector<Fn> kDensities = {kProd, kDiag, kPattern, kEz, kMuNum, kMuDen, kSigmaNum};
// The functions that take var and level.
const std::vector<Fn> kMoments = {kMuNum, kMuDen, kSigmaNum};
const std::vector<Fn> kDrivers = {kEFirst, kMFirst};
const std::vector<Fn> kLinkingOnly = {kLinking};

// Sizes whose n_level^n_var passes 2^31 - 1; config gets n_var entries.
auto sizes(int32_t n_level, int32_t n_var) {
    // Captures by value because the lambda is kept in kCases and runs long after sizes() has
    // returned.
    return [=](Scalars& s) {
        s.n_level = n_level;
        s.n_var = n_var;
        // Level 0 is valid wherever there is a level, so only the size is at fault. The cap keeps
        // n_var = INT_MAX from asking for about 8 GB of config.
        s.config.assign(static_cast<size_t>(std::min(n_var, 64)), 0);
    };
}

// Several rows sit just past a 32-bit limit of 2147483647. Codes: 1 * INT_MAX + 1 is one too many,
// and -INT_MAX - 2 is one below INT_MIN. With 2^30 levels, 2 * 2^30 already overflows, although
// adding -5 would bring it back to 2147483643. Configurations: 46341^2 = 2147488281, while 46340^2
// still fits, and 6^12 = 2176782336 passes the limit with n_var still at 12. An edit that moves
// pos also decides whether var is fixed (var < pos) or walked, and so which result is due.
const std::vector<Case> kCases = {
    // Configuration codes and factorials.
    {"upto 0", {kIndexOf}, [](Scalars& s) { s.upto = 0; }},
    {"upto -1", {kIndexOf}, [](Scalars& s) { s.upto = -1; }},
    {"upto INT_MIN", {kIndexOf}, [](Scalars& s) { s.upto = INT_MIN; }},
    {"code passes INT_MAX by one", {kIndexOf}, [](Scalars& s) { s.n_level = INT_MAX, s.upto = 2, s.config = {1, 1}; }},
    {"code below INT_MIN", {kIndexOf}, [](Scalars& s) { s.n_level = INT_MAX, s.upto = 2, s.config = {-1, -2}; }},
    {"code overflows at the third digit", {kIndexOf}, [](Scalars& s) { s.n_level = 1000000, s.config = {5, 5, 5}; }},
    {"product overflows though the sum would fit", {kIndexOf},
     [](Scalars& s) { s.n_level = 1 << 30, s.upto = 2, s.config = {2, -5}; }},
    {"n -1", {kFact}, [](Scalars& s) { s.n = -1; }},
    {"n 13", {kFact}, [](Scalars& s) { s.n = 13; }},
    {"n INT_MIN", {kFact}, [](Scalars& s) { s.n = INT_MIN; }},
    {"n INT_MAX", {kFact}, [](Scalars& s) { s.n = INT_MAX; }},
    // Linking tables.
    {"n_var 13", kLinkingOnly, sizes(2, 13)},
    {"n_var INT_MAX", kLinkingOnly, [](Scalars& s) { s.n_var = INT_MAX; }},
    {"n_level -1", kLinkingOnly, [](Scalars& s) { s.n_level = -1; }},
    {"n_level INT_MIN", kLinkingOnly, [](Scalars& s) { s.n_level = INT_MIN; }},
    {"6^12 configurations", kLinkingOnly, sizes(6, 12)},
    {"n_pattern -1", kLinkingOnly, [](Scalars& s) { s.n_pattern = -1; }},
    {"n_pattern INT_MIN", kLinkingOnly, [](Scalars& s) { s.n_pattern = INT_MIN; }},
    // Shared by the linking tables, the densities and (without obs) the drivers.
    {"n_var 0", {kLinking, kProd, kDiag, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst},
     [](Scalars& s) { s.n_var = 0; }},
    {"n_var -1", {kLinking, kProd, kDiag, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst},
     [](Scalars& s) { s.n_var = -1; }},
    {"n_var INT_MIN", {kLinking, kProd, kDiag, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst},
     [](Scalars& s) { s.n_var = INT_MIN; }},
    {"46341^2 configurations", {kLinking, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst}, sizes(46341, 2)},
    {"INT_MAX^2 configurations", {kLinking, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst},
     sizes(INT_MAX, 2)},
    {"2^31 configurations", {kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst}, sizes(2, 31)},
    {"pos 0", {kLinking, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst}, [](Scalars& s) { s.pos = 0; }},
    {"pos -1", {kLinking, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst}, [](Scalars& s) { s.pos = -1; }},
    {"pos INT_MIN", {kLinking, kPattern, kEz, kMuNum, kMuDen, kSigmaNum, kEFirst, kMFirst}, [](Scalars& s) { s.pos = INT_MIN; }},
    {"prefix level n_level", {kLinking, kPattern, kEz, kMuNum, kMuDen, kSigmaNum},
     [](Scalars& s) { s.pos = 2, s.config = {2, 0, 0}; }},
    {"prefix level -1", {kLinking, kPattern, kEz, kMuNum, kMuDen, kSigmaNum},
     [](Scalars& s) { s.pos = 3, s.config = {0, -1, 0}; }},
    {"leaf level INT_MAX", {kLinking, kPattern, kEz, kMuNum, kMuDen, kSigmaNum},
     [](Scalars& s) { s.pos = 4, s.config = {0, 1, INT_MAX}; }},
    // Densities.
    {"obs 0", kDensities, [](Scalars& s) { s.obs = 0; }},
    {"obs -1", kDensities, [](Scalars& s) { s.obs = -1; }},
    {"obs INT_MIN", kDensities, [](Scalars& s) { s.obs = INT_MIN; }},
    {"config level 2 read by prod_of", {kProd}, [](Scalars& s) { s.config = {0, 1, 2}; }},
    {"config level -1 read by prod_of", {kProd}, [](Scalars& s) { s.config = {-1, 1, 1}; }},
    {"upto 0", {kProd}, [](Scalars& s) { s.upto = 0; }},
    {"upto -1", {kProd}, [](Scalars& s) { s.upto = -1; }},
    {"upto n_var + 1", {kProd}, [](Scalars& s) { s.upto = 4; }},
    {"upto INT_MAX", {kProd}, [](Scalars& s) { s.upto = INT_MAX; }},
    {"var 0", kMoments, [](Scalars& s) { s.var = 0; }},
    {"var -1", kMoments, [](Scalars& s) { s.var = -1; }},
    {"var n_var + 1", kMoments, [](Scalars& s) { s.var = 4; }},
    {"var INT_MAX", kMoments, [](Scalars& s) { s.var = INT_MAX; }},
    {"var INT_MIN", kMoments, [](Scalars& s) { s.var = INT_MIN; }},
    {"fixed var, level -1", {kSigmaNum}, [](Scalars& s) { s.pos = 2, s.level = -1; }},
    {"fixed var, level n_level", {kSigmaNum}, [](Scalars& s) { s.pos = 3, s.var = 2, s.level = 2; }},
    {"fixed var, level INT_MAX", {kSigmaNum}, [](Scalars& s) { s.pos = 4, s.var = 3, s.level = INT_MAX; }},
    {"walked var, level -1", kMoments, [](Scalars& s) { s.level = -1; }, Expect::zero},
    {"walked var, level n_level", kMoments, [](Scalars& s) { s.pos = 2, s.var = 3, s.level = 2; }, Expect::zero},
    {"walked var, level INT_MIN", kMoments, [](Scalars& s) { s.pos = 3, s.var = 3, s.level = INT_MIN; }, Expect::zero},
    {"n_level 0", {kDiag, kPattern, kEz, kMuNum, kMuDen, kSigmaNum}, [](Scalars& s) { s.n_level = 0; }, Expect::zero},
    {"n_level -1", {kDiag, kPattern, kEz, kMuNum, kMuDen, kSigmaNum}, [](Scalars& s) { s.n_level = -1; },
     Expect::zero},
    {"n_level -3, walk from position 3", {kDiag, kPattern, kEz, kMuNum, kMuDen, kSigmaNum},
     [](Scalars& s) { s.n_level = -3, s.pos = 3, s.var = 3; }, Expect::zero},
    // Drivers.
    {"n_level 0", kDrivers, [](Scalars& s) { s.n_level = 0; }},
    {"n_level -1", kDrivers, [](Scalars& s) { s.n_level = -1; }},
    {"n_level INT_MIN", kDrivers, [](Scalars& s) { s.n_level = INT_MIN; }},
    {"6^12 configurations", kDrivers, sizes(6, 12)},
    {"n_obs -1", kDrivers, [](Scalars& s) { s.n_obs = -1; }},
    {"n_obs INT_MIN", kDrivers, [](Scalars& s) { s.n_obs = INT_MIN; }},
    {"n_pattern -1", kDrivers, [](Scalars& s) { s.n_pattern = -1; }},
    {"n_pattern INT_MIN", kDrivers, [](Scalars& s) { s.n_pattern = INT_MIN; }},
    // Inside the walks' domain, but the drivers' walks always start at 1.
    {"pos 2", kDrivers, [](Scalars& s) { s.pos = 2; }},
    {"pos n_var + 1", kDrivers, [](Scalars& s) { s.pos = 4; }},
    {"pos INT_MAX", kDrivers, [](Scalars& s) { s.pos = INT_MAX; }},
    // Sizes whose working storage passes what 64-bit sizes can count, or what
    // the machine can give.
    {"2^31 - 1 variables of one level", kDrivers, sizes(1, INT_MAX)},
    {"2^31 - 1 observations of 2^30 levels", kDrivers,
     [](Scalars& s) { s.n_obs = INT_MAX, s.n_level = 1 << 30, s.n_var = 1, s.config = {0}; }},
};

void check(Fn fn, const Case& c, int32_t constrain) {
    Scalars s;
    c.set(s);
    Arrays a = model();
    // Taken after the case's edit, so the comparison is with what the call was handed and not with
    // the defaults.
    const Scalars s0 = s;
    const Arrays a0 = a;
    const Result r = call(fn, s, a, constrain);

    EXPECT_EQ(r.printed, "");
    // A refusal has to come before any work that grows with the claimed sizes. The limit leaves
    // room for slow instrumented runs.
    EXPECT_LT(r.seconds, 2.0);
    EXPECT_TRUE(s.fields() == s0.fields()) << "a scalar argument or config changed";
    // Starts as the arrays before the call. For the drivers, the two outputs are checked on their
    // own and then copied in, so the comparison at the end covers everything else.
    Arrays expected = a0;
    switch (fn) {
        case kIndexOf: EXPECT_EQ(r.integer, -1); break;
        case kFact: EXPECT_EQ(r.integer, 0); break;
        case kLinking:
        case kEz: break;  // nothing written either way
        case kEFirst:
        case kMFirst:
            EXPECT_TRUE(std::isnan(a.loglik));
            EXPECT_EQ(a.converged, -1);
            expected.loglik = a.loglik;
            expected.converged = a.converged;
            break;
        default:
            // Only this branch reads expect. A walked variable never takes a level outside 0 to
            // n_level - 1, so no term counts and the sum is an exact 0.0; with n_level 0 or below
            // there is nothing to walk at all. The bit comparison also turns down -0.0.
            if (c.expect == Expect::zero)
                EXPECT_EQ(support::bits(r.real), support::bits(0.0)) << r.real;
            else
                EXPECT_TRUE(std::isnan(r.real)) << r.real;
    }
    EXPECT_TRUE(a == expected) << "an array changed";
}

TEST(OutOfDomain, EveryFunctionGivesItsDocumentedResultAndWritesNothing) {
    for (const Case& c : kCases)
        for (Fn fn : c.fns)
            for (int32_t constrain : {0, 1}) {
                // Only the drivers receive constrain; for the other functions a second round would
                // repeat the same call.
                if (constrain == 1 && fn != kEFirst && fn != kMFirst) continue;
                SCOPED_TRACE(testing::Message() << kFnName[fn] << ", " << c.what << ", constrain " << constrain);
                check(fn, c, constrain);
            }
}

}  // namespace
