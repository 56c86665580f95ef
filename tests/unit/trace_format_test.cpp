#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "em_fit/trace.hpp"
#include "test_support.hpp"

namespace {

std::string fast(double v) {
    char buf[zaltruvmix::trace::kMaxNumber];
    return std::string(buf, zaltruvmix::trace::put_fixed(buf, v));
}

std::string printf_lf(double v) {
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%lf", v);
    return std::string(buf, static_cast<size_t>(n));
}

double from_bits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

TEST(FixedFormat, ChosenValuesMatchPrintf) {
    const double lim = std::numeric_limits<double>::max();
    const double chosen[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-7, -1e-7, -4.9e-7, -5e-7, -5.000001e-7, 5e-7,
                             0.0000005, 0.0000015, 0.0000025, 0.0078125, -0.0078125, 2.5e-6, 1.0000005,
                             0.1234565, 123456.7890125, 1e15, 1e16 + 1, 9007199254740993.0, 1e22, 1e23, 1e300,
                             -1e300, lim, -lim, std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                             INFINITY, -INFINITY, NAN, -NAN, from_bits(0x7ff0000000000001ULL),
                             from_bits(0xfff8000000000123ULL), 272.0, -2.718281828459045, 0.39894228062936,
                             from_bits(0x3eb0c6f7a0b5ed8dULL),
                             // Either side of the exact integer path's limits, and carries into
                             // the integer part.
                             std::ldexp(1.0, 43), -std::ldexp(1.0, 43), std::nextafter(std::ldexp(1.0, 43), 0.0),
                             -std::nextafter(std::ldexp(1.0, 43), 0.0), std::ldexp(1.0, -47), std::ldexp(1.0, -48),
                             std::ldexp(3.0, -50), -std::ldexp(1.0, -21), std::ldexp(1.0, -20), 999999.9999995,
                             -0.9999995, 9.9999995, std::nextafter(0.0000005, 1.0), std::nextafter(0.0000005, 0.0),
                             // Either side of the short path's limit.
                             0x1p32, -0x1p32, std::nextafter(0x1p32, 0.0), 4294967295.9999995,
                             4294967296.0000005, 99.9999996, 9999.9999994};
    for (double v : chosen) EXPECT_EQ(fast(v), printf_lf(v)) << std::hexfloat << v;
}

TEST(FixedFormat, ExactTiesRoundToEven) {
    // k / 2^7 has seven decimals ending in 5: an exact tie at the sixth.
    for (int k = -1000; k <= 1000; ++k) {
        const double v = k / 128.0;
        EXPECT_EQ(fast(v), printf_lf(v)) << v;
    }
}

// Products with 10^6 within a few ulps of a half-integer, at every magnitude
// up to and past 2^32, where half-integers stop being doubles: the rounding
// of the double product decides these only where it is exact enough.
TEST(FixedFormat, NearTiesMatchPrintf) {
    std::mt19937_64 rng(77);
    std::uniform_int_distribution<int64_t> millionths(0, int64_t{1} << 55);
    std::uniform_int_distribution<int> ulps(-4096, 4096);
    int mismatches = 0;
    for (int i = 0; i < 300000; ++i) {
        // Small magnitudes as often as large ones.
        const int64_t k = millionths(rng) >> (i % 52);
        const double tie = (static_cast<double>(k) + 0.5) / 1e6;
        uint64_t bits;
        std::memcpy(&bits, &tie, sizeof bits);
        double v = from_bits(bits + static_cast<uint64_t>(ulps(rng)));  // tie > 0: a step of the bits is an ulp
        if (i % 3 == 0) v = -v;
        if (fast(v) != printf_lf(v) && ++mismatches < 10) ADD_FAILURE() << std::hexfloat << v;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(FixedFormat, RandomValuesMatchPrintf) {
    std::mt19937_64 rng(2024);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    int mismatches = 0;
    for (int i = 0; i < 300000; ++i) {
        const double v = i % 3 == 0 ? from_bits(rng()) : mantissa(rng) * std::pow(10.0, exponent(rng));
        if (fast(v) != printf_lf(v) && ++mismatches < 10) ADD_FAILURE() << std::hexfloat << v;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(TraceLine, FieldsAndEndings) {
    const std::string out = support::capture_stdout([] {
        zaltruvmix::trace::Line(zaltruvmix::em::stdout_sink()).i(3).f(-0.0).f(NAN).end();
        zaltruvmix::trace::Line(zaltruvmix::em::stdout_sink()).i(1).i(0).i(12).f(0.25).f(1e-9).end(false);
        zaltruvmix::trace::Line(zaltruvmix::em::stdout_sink()).text("sumpialpha").f(1.0).end();
        zaltruvmix::trace::Line(zaltruvmix::em::stdout_sink()).i(-2147483647 - 1).end();
    });
    EXPECT_EQ(out, "3 -0.000000 nan \n1 0 12 0.250000 0.000000\nsumpialpha 1.000000 \n-2147483648 \n");
}

// Runs of counted lines against printf, across the counter's carries
// (9 to 10, 99 to 100, 999 to 1000), with and without a prefix.
TEST(TraceLine, CountedLinesMatchPrintf) {
    std::string text;
    zaltruvmix::em::Sink sink{[](const char* t, size_t n, void* c) { static_cast<std::string*>(c)->append(t, n); },
                              nullptr, &text};
    std::string expected;
    char buf[800];
    zaltruvmix::trace::CountedLines densities(sink, true), details(sink, 12, 0, false);
    for (int32_t n = 1; n <= 1234; ++n) {
        const double a = n * 0.37 - 100.0, b = std::ldexp(1.0, n % 60 - 30) * (n % 2 ? -1 : 1);
        densities.write(a, b);
        expected.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%d %lf %lf \n", n, a, b)));
        details.write(b, a);
        expected.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "12 0 %d %lf %lf\n", n, b, a)));
    }
    EXPECT_EQ(text, expected);
}

// With room and a sink that takes runs, the same lines arrive in runs of
// whole lines, through `lines` only; a room that holds a few lines fills and
// is handed over again and again.
TEST(TraceLine, RunsOfCountedLinesMatchPrintf) {
    struct Received {
        std::string text;
        int64_t runs = 0;
        bool whole = true;
    } got;
    zaltruvmix::em::Sink sink{[](const char*, size_t, void* c) { static_cast<Received*>(c)->whole = false; }, nullptr,
                              &got, [](const char* t, size_t n, void* c) {
                                  auto* r = static_cast<Received*>(c);
                                  r->text.append(t, n);
                                  ++r->runs;
                                  if (n == 0 || t[n - 1] != '\n') r->whole = false;
                              }};
    using zaltruvmix::trace::CountedLines;
    std::vector<char> room(3 * CountedLines::kLineRoom);
    std::string expected;
    char buf[800];
    {
        CountedLines details(sink, 7, 30, false, room.data(), static_cast<int64_t>(room.size()));
        for (int32_t n = 1; n <= 1500; ++n) {
            const double a = std::ldexp(n % 7 - 3.0, n % 50 - 25), b = n * -1.0e-3;
            details.write(a, b);
            expected.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "7 30 %d %lf %lf\n", n, a, b)));
        }
    }
    EXPECT_EQ(got.text, expected);
    EXPECT_TRUE(got.whole);
    EXPECT_GT(got.runs, 20);
    EXPECT_LT(got.runs, 1500);
}

}  // namespace
