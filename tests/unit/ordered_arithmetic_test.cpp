// The first operand's NaN survives a + or * of two NaNs, whatever order the
// compiler would have chosen; numbers are untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/ordered_arithmetic.hpp"
#include "test_support.hpp"

namespace {

using zaltruvmix::ordered::add;
using zaltruvmix::ordered::mul;
using zaltruvmix::ordered::Pair;
using support::bits;

// Two quiet NaNs that differ in the sign bit, so comparing bits tells which one came through; ==
// could not, as a NaN equals nothing.
const double kPlus = std::numeric_limits<double>::quiet_NaN();
const double kMinus = -kPlus;

TEST(OrderedArithmetic, FirstNaNSurvives) {
    struct Case {
        double a, b;
    };
    for (const Case c : {Case{kPlus, kMinus}, Case{kMinus, kPlus}, Case{kPlus, 1.0}, Case{2.0, kMinus}}) {
        // For {2.0, kMinus} the first operand is a number, so the NaN expected is b's.
        const double first = std::isnan(c.a) ? c.a : c.b;
        EXPECT_EQ(bits(add(c.a, c.b)), bits(first));
        EXPECT_EQ(bits(mul(c.a, c.b)), bits(first));
        // The second lane gets the operands swapped: for {kPlus, kMinus} lane 0 must keep kPlus
        // and lane 1 kMinus.
        const Pair sum = add(Pair{c.a, c.b}, Pair{c.b, c.a});
        const Pair product = mul(Pair{c.a, c.b}, Pair{c.b, c.a});
        EXPECT_EQ(bits(sum[0]), bits(first));
        EXPECT_EQ(bits(product[0]), bits(first));
        EXPECT_EQ(bits(sum[1]), bits(std::isnan(c.b) ? c.b : c.a));
        EXPECT_EQ(bits(product[1]), bits(std::isnan(c.b) ? c.b : c.a));
    }
}

TEST(OrderedArithmetic, NumbersAsIEEE) {
    EXPECT_EQ(bits(add(0.1, 0.2)), bits(0.1 + 0.2));
    // Compared as bits because == treats -0.0 and 0.0 as equal.
    EXPECT_EQ(bits(add(-0.0, 0.0)), bits(0.0));
    EXPECT_EQ(bits(mul(-0.0, 3.0)), bits(-0.0));
    EXPECT_EQ(bits(mul(1e308, 10.0)), bits(std::numeric_limits<double>::infinity()));
    // This NaN arises from two numbers, so there is no operand whose bits it should carry.
    EXPECT_TRUE(std::isnan(mul(0.0, std::numeric_limits<double>::infinity())));
}

}  // namespace
