/*
 * Checks that both forms of FormatFixed round by the exact value of the double, with halves going
 * away from zero. Each table row runs through the string form and the buffer form, which must
 * agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/number_format.h"

using namespace hotstart;

namespace {

TEST(NumberFormat, FixedDecimalsRoundTheExactValueAndHalfWayAwayFromZero) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {0.125, 2, "0.13"},        // exactly half way: away from zero (printf gives 0.12)
        {0.375, 2, "0.38"},        // (printf: 0.38, to even, the same here)
        {-0.125, 2, "-0.13"},
        {2.675, 2, "2.67"},        // the double is 2.67499999999999982236431605997495353221893310546875
        {1.005, 2, "1.00"},        // 1.00499999999999989341858963598497211933135986328125
        {9.999, 2, "10.00"},       // the carry runs into a new digit
        {59.866, 2, "59.87"},
        {0, 2, "0.00"},
        {3.25, 2, "3.25"},
        {0.5, 0, "1"},
        {2.5, 0, "3"},
        {1e20, 2, "100000000000000000000.00"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
        {-std::numeric_limits<double>::infinity(), 2, "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(engine::FormatFixed(c.value, c.decimals), c.text);
        // The longest text in the table, 1e20 with two decimals, has 24 characters and fits with
        // its terminator.
        char buffer[32];
        EXPECT_EQ(engine::FormatFixed(c.value, c.decimals, buffer, sizeof buffer), std::string(c.text).size());
        EXPECT_STREQ(buffer, c.text);
    }
    char small[4];
    // The full text would have five characters. The result is the count really written, 3, and not
    // the length that would have been needed.
    EXPECT_EQ(engine::FormatFixed(12.345, 2, small, sizeof small), 3u);
    EXPECT_STREQ(small, "12.") << "cut to the buffer, still terminated";
}

}  // namespace
