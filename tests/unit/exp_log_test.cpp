// The vector exp and log against the C library's, bit for bit, and the check
// that makes a fit fall back to the library's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/exp_log.hpp"
#include "common/exp_log_kernel.hpp"
#include "common/exp_log_tables.hpp"
#include "em_fit/fit_state.hpp"
#include "expect_fit.hpp"
#include "fit_case.hpp"
#include "zaltruvmix.h"

namespace {

using namespace zaltruvmix;
using exp_log::Path;
using exp_log::Reference;
using exp_log::Routines;

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// A counter-based generator, so that every slice of inputs can be made on its
// own thread: the i-th draw of stream s.
uint64_t mix(uint64_t s, uint64_t i) {
    uint64_t z = s * 0x9e3779b97f4a7c15 + i * 0xbf58476d1ce4e5b9 + 0x94d049bb133111eb;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

double unit(uint64_t r) { return static_cast<double>(r >> 11) * 0x1p-53; }

// Input i of exp's test: eight kinds in turn.
double exp_input(uint64_t i) {
    const uint64_t r = mix(1, i), s = mix(2, i);
    switch (i % 8) {
        case 0: return from_bits(r);  // any bits: every exponent, NaNs, infinities, subnormals
        case 1: return -708.0 + 1418.0 * unit(r);  // the vector range and its edges
        case 2: return -20.0 * unit(r);            // the drivers' normal exponents
        case 3: {  // every binade of small arguments, both signs
            const double m = std::ldexp(1.0 + unit(r), -static_cast<int>(s % 1075));
            return s & (uint64_t{1} << 40) ? -m : m;
        }
        case 4: {  // near the reduction's grid points k ln2/128, where r is tiny
            const double k = std::floor(-130000.0 + 261000.0 * unit(r));
            return k * (std::log(2.0) / 128) + std::ldexp(unit(s) - 0.5, -static_cast<int>(20 + s % 40));
        }
        case 5: return 1.0 - std::ldexp(unit(r), -static_cast<int>(s % 60));  // results near e and 1
        case 6: return (s & 1 ? 709.0 : -707.0) + std::ldexp(unit(r) - 0.5, -static_cast<int>(s % 50));
        default: return -745.2 + 40.0 * unit(r);  // underflow and subnormal results
    }
}

// Input i of log's test.
double log_input(uint64_t i) {
    const uint64_t r = mix(3, i), s = mix(4, i);
    switch (i % 8) {
        case 0: return from_bits(r);  // any bits: negatives, NaNs, infinities, subnormals
        case 1: return from_bits(r & ~(uint64_t{1} << 63));  // every positive binade
        case 2: {  // 1 + small, both sides, every scale down to an ulp
            const double d = std::ldexp(unit(r), -static_cast<int>(s % 54));
            return s & (uint64_t{1} << 40) ? 1.0 + d : 1.0 - d / 2;
        }
        case 3: return std::exp(std::log(1e-300) * unit(r));  // mixture densities
        case 4: {  // the edges of the table's intervals, a few ulps either side
            const uint64_t edge = exp_log_tables::kLogOffset + (r % 129) * (uint64_t{1} << 45);
            const uint64_t b = edge + (s % 33) - 16 + ((r >> 32) % 2046 - 1022) * (uint64_t{1} << 52);
            return from_bits(b & ~(uint64_t{1} << 63));
        }
        case 5: return std::ldexp(1.0, static_cast<int>(r % 2098) - 1074);  // powers of two, subnormal ones too
        case 6: return std::nextafter(std::numeric_limits<double>::max(), 0.0) * unit(r);
        default: return std::ldexp(unit(r), -1022);  // subnormals and the smallest normals
    }
}

// Values whose bits must survive the routines as the C library gives them.
const double kSpecial[] = {0.0,
                           -0.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           from_bits(0x7ff8000000000000),
                           from_bits(0xfff8000000000000),
                           from_bits(0x7ff8000000abcdef),
                           from_bits(0xfff4000000000001),  // signalling, quietened by the library
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           -std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           709.782712893384,
                           709.7827128933841,
                           -708.3964185322641,
                           -745.1332191019411,
                           -745.1332191019412,
                           1.0,
                           -1.0};

// Inputs per function: 5 * 10^8 each in the release build, fewer where a
// sanitizer slows everything (tests/CMakeLists.txt sets the variable).
uint64_t input_count() {
    const char* text = std::getenv("ZALTRUVMIX_EXP_LOG_INPUTS");
    return text ? std::strtoull(text, nullptr, 10) : uint64_t{500000000};
}

struct Mismatch {
    double x, got, expected;
};

// Compares the routines with the C library on inputs [0, n) of `input`, on
// all cores; returns the number of differences and a few of them.
template <class Input>
uint64_t differences(const Routines& routines, bool is_exp, Input input, uint64_t n, std::vector<Mismatch>& shown) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> count{0};
    std::vector<std::vector<Mismatch>> found(threads);
    std::vector<std::thread> team;
    for (unsigned t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            constexpr int64_t kBatch = 1024;
            double x[kBatch], y[kBatch];
            uint64_t local = 0;
            for (uint64_t start = n / threads * t, end = t + 1 == threads ? n : n / threads * (t + 1); start < end;
                 start += kBatch) {
                const int64_t m = static_cast<int64_t>(std::min<uint64_t>(kBatch, end - start));
                for (int64_t k = 0; k < m; ++k) x[k] = input(start + k);
                (is_exp ? exp_log::exp_each : exp_log::log_each)(routines, x, y, m);
                for (int64_t k = 0; k < m; ++k) {
                    const double expected = is_exp ? std::exp(x[k]) : std::log(x[k]);
                    if (bits(y[k]) == bits(expected)) continue;
                    ++local;
                    if (found[t].size() < 5) found[t].push_back({x[k], y[k], expected});
                }
            }
            count += local;
        });
    for (auto& member : team) member.join();
    for (const auto& f : found) shown.insert(shown.end(), f.begin(), f.end());
    return count;
}

std::string describe(const std::vector<Mismatch>& shown) {
    std::string s;
    char line[160];
    for (const Mismatch& m : shown) {
        std::snprintf(line, sizeof line, "\n  x = %a: %a, the C library %a", m.x, m.got, m.expected);
        s += line;
    }
    return s;
}

// Each vector path the library has; one the processor lacks is skipped.
class VectorExpLog : public testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!exp_log::available(GetParam())) GTEST_SKIP() << "the processor lacks this path";
    }
    const Routines vector_{GetParam(), exp_log::c_library()};
};

TEST_P(VectorExpLog, ExpEqualsTheCLibrary) {
    std::vector<Mismatch> shown;
    EXPECT_EQ(differences(vector_, true, exp_input, input_count(), shown), 0u) << describe(shown);
}

TEST_P(VectorExpLog, LogEqualsTheCLibrary) {
    std::vector<Mismatch> shown;
    EXPECT_EQ(differences(vector_, false, log_input, input_count(), shown), 0u) << describe(shown);
}

// Special values alone, and in every lane of a vector among ordinary ones (a
// vector's ordinary lanes stay vector results while one lane falls back).
TEST_P(VectorExpLog, SpecialValuesKeepTheCLibrarysBits) {
    for (bool is_exp : {true, false})
        for (double special : kSpecial)
            for (int lane = 0; lane < 5; ++lane) {
                double x[5] = {-0.5, 0.75, -3.25, 1.5, 0.1};
                x[lane] = special;
                double y[5];
                (is_exp ? exp_log::exp_each : exp_log::log_each)(vector_, x, y, 5);
                for (int k = 0; k < 5; ++k)
                    EXPECT_EQ(bits(y[k]), bits(is_exp ? std::exp(x[k]) : std::log(x[k])))
                        << (is_exp ? "exp(" : "log(") << x[k] << ") in lane " << k;
            }
}

// Special and out-of-range inputs are never the vector evaluation's own: a
// reference that answers 12345 for everything shows where it was called.
TEST_P(VectorExpLog, SpecialAndOutOfRangeInputsTakeTheScalarCall) {
    const Reference marker{[](double) { return 12345.0; }, [](double) { return 12345.0; }};
    const Routines marked{GetParam(), marker};
    const double inf = std::numeric_limits<double>::infinity(), tiny = std::numeric_limits<double>::denorm_min();
    std::vector<double> exp_outside = {0.0, -0.0, inf, -inf, tiny, -tiny, 1e-310, -1e-310, -707.0000000000001,
                                       709.0000000000001, 709.782712893384, -745.1332191019412, 1e300, -1e300};
    std::vector<double> log_outside = {0.0, -0.0, inf, -inf, tiny, -tiny, 1e-310, -1e-310, -1.0, -2.0, -1e300};
    for (uint64_t nan : {uint64_t{0x7ff8000000000000}, uint64_t{0xfff8000000000000}, uint64_t{0x7ff8000000abcdef},
                         uint64_t{0xfff4000000000001}}) {
        exp_outside.push_back(from_bits(nan));
        log_outside.push_back(from_bits(nan));
    }
    for (bool is_exp : {true, false}) {
        const std::vector<double>& x = is_exp ? exp_outside : log_outside;
        std::vector<double> y(x.size());
        (is_exp ? exp_log::exp_each : exp_log::log_each)(marked, x.data(), y.data(), static_cast<int64_t>(x.size()));
        for (size_t k = 0; k < x.size(); ++k) EXPECT_EQ(y[k], 12345.0) << (is_exp ? "exp(" : "log(") << x[k] << ")";
    }
}

// The kernel two lanes wide on SSE2 alone, as the search for the check's
// inputs and exp_log_bench run it, gives the library's wider bits, flagged
// lanes included: the search's inputs hold for the library's paths.
TEST_P(VectorExpLog, TwoLanesOnSse2GiveTheWiderBits) {
    namespace kernel = exp_log_kernel;
    const uint64_t n = input_count() / 100;
    for (bool is_exp : {true, false}) {
        std::vector<double> x(4096), two(4096), four(4096);
        uint64_t differ = 0;
        for (uint64_t start = 0; start < n; start += x.size()) {
            for (size_t k = 0; k < x.size(); ++k) x[k] = is_exp ? exp_input(start + k) : log_input(start + k);
            const auto count = static_cast<int64_t>(x.size());
            if (is_exp)
                kernel::apply<2>([](auto v) { return kernel::exp_vector<2>(v); }, [](double v) { return std::exp(v); },
                                 x.data(), two.data(), count);
            else
                kernel::apply<2>([](auto v) { return kernel::log_vector<2>(v); }, [](double v) { return std::log(v); },
                                 x.data(), two.data(), count);
            (is_exp ? exp_log::exp_each : exp_log::log_each)(vector_, x.data(), four.data(), count);
            for (size_t k = 0; k < x.size(); ++k) differ += bits(two[k]) != bits(four[k]);
        }
        EXPECT_EQ(differ, 0u) << (is_exp ? "exp" : "log");
    }
}

TEST_P(VectorExpLog, PassesItsCheckWithTheCLibraryAndIsChosenUpToItsWidth) {
    EXPECT_TRUE(exp_log::passes_check(GetParam(), exp_log::c_library()));
    EXPECT_EQ(exp_log::choose(exp_log::c_library(), GetParam()).path, GetParam());
    EXPECT_EQ(exp_log::choose(exp_log::c_library(), Path::kScalar).path, Path::kScalar);
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorExpLog, testing::Values(Path::kAvx2, Path::kAvx512),
                         [](const auto& info) { return info.param == Path::kAvx2 ? "avx2" : "avx512"; });

// A library that differs from the C library on one input of the check, as a
// less accurate variant would: the check fails and every result is that
// library's own.
double one_ulp_low(double x) { return std::nextafter(x, -std::numeric_limits<double>::infinity()); }

const double kDifferentExp = exp_log::exp_check_inputs()[7];
const double kDifferentLog = exp_log::log_check_inputs()[11];

// Calls of the two references below, to see that a fit uses them throughout.
std::atomic<int64_t> reference_calls{0};

const Reference kOtherExp{[](double x) {
                              ++reference_calls;
                              return x == kDifferentExp ? one_ulp_low(std::exp(x)) : std::exp(x);
                          },
                          [](double x) { return std::log(x); }};
const Reference kOtherLog{[](double x) { return std::exp(x); },
                          [](double x) {
                              ++reference_calls;
                              return x == kDifferentLog ? one_ulp_low(std::log(x)) : std::log(x);
                          }};

TEST(ExpLogCheck, FailsAndFallsBackWhenTheLibraryDiffers) {
    for (const Reference* other : {&kOtherExp, &kOtherLog}) {
        for (Path path : {Path::kAvx2, Path::kAvx512})
            if (exp_log::available(path)) EXPECT_FALSE(exp_log::passes_check(path, *other));
        const Routines chosen = exp_log::choose(*other);
        ASSERT_EQ(chosen.path, Path::kScalar);
        for (bool is_exp : {true, false}) {
            const auto inputs = is_exp ? exp_log::exp_check_inputs() : exp_log::log_check_inputs();
            std::vector<double> y(inputs.size());
            (is_exp ? exp_log::exp_each : exp_log::log_each)(chosen, inputs.data(), y.data(),
                                                             static_cast<int64_t>(inputs.size()));
            for (size_t k = 0; k < inputs.size(); ++k)
                EXPECT_EQ(bits(y[k]), bits((is_exp ? other->exp : other->log)(inputs[k])));
        }
    }
}

// A fit whose check fails runs on the C library's calls and gives the same
// bits and trace as the fit on the vector routines: rows of 3 configurations
// (sixteen lanes per block) and of 64 (two), both drivers.
template <class Lanes>
support::Outcome fit_on(em::Order order, const support::Problem& p, const Reference& reference) {
    support::Outcome o;
    support::prepare(p, o);
    const int32_t pos = 1;
    const em::Arguments args{&p.n_obs, &p.n_level, &p.n_var, &pos, &p.t.n_pattern, o.config.data(),
                             p.t.pattern_of.data(), p.t.multiplicity.data(), o.z.data(), o.pi.data(),
                             o.alpha.data(), p.x.data(), o.mu.data(), o.sigma2.data(), &o.loglik, &p.tol,
                             &p.constrain, p.mean_sign.data(), &p.max_iter, &o.converged};
    const em::Sink sink = em::stdout_sink();
    o.trace = support::capture_stdout([&] {
        em::Fit<Lanes> fit(order, args, sink, reference);
        std::vector<char> block(static_cast<size_t>(fit.lay_out(nullptr)) + lanes::kMaxAlignment);
        fit.lay_out(block.data());
        fit.run();
    });
    return o;
}

TEST(ExpLogCheck, FitOnTheFallbackGivesTheVectorFitsBits) {
    struct Case {
        int32_t n_level, n_var, constrain;
        bool small_row;
    };
    for (const Case c : {Case{3, 1, 1, true}, Case{2, 6, 0, false}, Case{3, 2, 1, true}}) {
        support::Problem p = support::make_problem(11, 101, c.n_level, c.n_var);
        p.constrain = c.constrain;
        p.max_iter = 4;
        for (const Reference* other : {&kOtherExp, &kOtherLog}) {
            reference_calls = 0;
            const support::Outcome e_first = c.small_row ? fit_on<lanes::Lanes<16>>(em::Order::e_first, p, *other)
                                                         : fit_on<lanes::Lanes<2>>(em::Order::e_first, p, *other);
            const support::Outcome m_first = c.small_row ? fit_on<lanes::Lanes<16>>(em::Order::m_first, p, *other)
                                                         : fit_on<lanes::Lanes<2>>(em::Order::m_first, p, *other);
            // Every observation's factor or logarithm in every density pass,
            // where the vector routines would leave a few per cent.
            EXPECT_GE(reference_calls, 2 * p.max_iter * p.n_obs);
            support::expect_identical(e_first, support::run(em_zalt_ruv_new, p));
            support::expect_identical(m_first, support::run(em_zalt_ruv_new_me, p));
        }
    }
}

}  // namespace
