/*
 * Pins down the exact text produced by the formatting helpers, from the bottom layer up.
 * StringBuilder is tested for its growth limit, Concat for integers and floats appended to a
 * builder, ConcatFormat for placeholders that choose width, base and decimals, and StrExt::Format
 * for the same syntax over one shared builder. Failures are expected as exceptions: length_error
 * for a full builder, invalid_argument for a bad base, capacity or null text, and out_of_range for
 * a malformed format.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "util/StringBuilderExtensions.h"

// Counts this thread's heap allocations, to check that the number and format
// paths write in place.
#include "support/allocation_counter.h"

using namespace hotstart;

namespace {

using SBE = StringBuilderExtensions;

// Remembers the counter at construction and reports the difference, so it has to be created after
// any buffer whose allocation should not count.
class AllocationCount {
public:
    AllocationCount() : start_(allocation_counter::count) {}
    int count() const { return int(allocation_counter::count - start_); }

private:
    std::size_t start_;
};

// Starting at eight characters makes longer results, such as "hp 5/9 (12.3%) ok", pass through
// growth as well.
template <class... Args>
std::string Formatted(std::string_view format, const Args&... args) {
    StringBuilder builder(8);
    SBE::ConcatFormat(builder, format, args...);
    return builder.ToString();
}

}  // namespace

// [SECTION] the builder

TEST(StringBuilder, GrowsUpToItsMaximumAndRefusesAppendsPastIt) {
    StringBuilder builder(4, 10);
    EXPECT_EQ(builder.capacity(), 4u);
    EXPECT_EQ(builder.maxCapacity(), 10u);
    builder.Append("abcdef");
    EXPECT_EQ(builder.view(), "abcdef");
    // The growth step is left open: the capacity must hold the six characters and stay within the
    // maximum of ten.
    EXPECT_GE(builder.capacity(), 6u);
    EXPECT_LE(builder.capacity(), 10u);
    // 6 + 1 + 3 characters fill the builder to exactly ten, so even a single further character
    // must throw.
    builder.Append('g').Append('-', 3);
    EXPECT_EQ(builder.view(), "abcdefg---");

    EXPECT_THROW(builder.Append('x'), std::length_error);
    EXPECT_THROW(builder.Append("xy"), std::length_error);
    EXPECT_EQ(builder.view(), "abcdefg---");  // a refused append adds nothing

    builder.Clear();
    EXPECT_EQ(builder.length(), 0u);
    EXPECT_EQ(builder.capacity(), 10u);
    // Lengthening exposes NUL characters, not the old "ab". The expected view needs its explicit
    // length, since a plain literal would end at the first NUL.
    builder.set_length(2);
    EXPECT_EQ(builder.view(), std::string_view("\0\0", 2));

    // The builder is used again after the move on purpose: it is left with no capacity but must
    // still be able to grow.
    StringBuilder moved = std::move(builder);
    EXPECT_EQ(moved.length(), 2u);
    EXPECT_EQ(builder.capacity(), 0u);
    builder.Append("usable");
    EXPECT_EQ(builder.view(), "usable");

    EXPECT_THROW(StringBuilder(11, 10), std::invalid_argument);
}

TEST(StringBuilder, GarbageFreeClearLeavesSpacesThatTheViewShows) {
    StringBuilder builder(8);
    builder.Append("hello");
    SBE::GarbageFreeClear(builder);
    EXPECT_EQ(builder.length(), 0u);
    // The view spans the whole capacity rather than the length, which is why a cleared builder
    // shows spaces here although its length is 0.
    EXPECT_EQ(SBE::GetGarbageFreeString(builder), std::string(builder.capacity(), ' '));
    builder.Append("ab");
    EXPECT_EQ(SBE::GetGarbageFreeString(builder), "ab" + std::string(builder.capacity() - 2, ' '));
    EXPECT_EQ(SBE::GetGarbageFreeString(builder).data(), builder.data());  // no copy

    SBE::Empty(builder);
    EXPECT_EQ(builder.length(), 0u);
    EXPECT_EQ(builder.capacity(), 8u);
}

// [SECTION] numbers

TEST(Concat, IntegersArePaddedOnTheLeftAndNeverCut) {
    // std::function lets one table hold calls to the signed and unsigned overloads with different
    // numbers of arguments.
    struct Case {
        std::function<void(StringBuilder&)> append;
        const char* expected;
    };
    // The arguments after the value are minimum width, pad character and base. The width counts
    // digits without the sign, so -5 at width 3 gives "-005". In base 7, 35 is 5 * 7 + 0, hence
    // "50". The smallest int32 has no positive counterpart in its own type, so a plain negation
    // would overflow.
    const Case cases[] = {
        {[](StringBuilder& b) { SBE::Concat(b, 0u); }, "0"},
        {[](StringBuilder& b) { SBE::Concat(b, 0u, 3); }, "000"},
        {[](StringBuilder& b) { SBE::Concat(b, 12345u, 3); }, "12345"},
        {[](StringBuilder& b) { SBE::Concat(b, 7u, 3, ' '); }, "  7"},
        {[](StringBuilder& b) { SBE::Concat(b, 255u, 0, '0', 16); }, "FF"},
        {[](StringBuilder& b) { SBE::Concat(b, 255u, 4, '0', 16); }, "00FF"},
        {[](StringBuilder& b) { SBE::Concat(b, 5u, 0, '0', 2); }, "101"},
        {[](StringBuilder& b) { SBE::Concat(b, 35u, 0, '0', 7); }, "50"},
        {[](StringBuilder& b) { SBE::Concat(b, std::numeric_limits<std::uint32_t>::max()); }, "4294967295"},
        {[](StringBuilder& b) { SBE::Concat(b, -1); }, "-1"},
        {[](StringBuilder& b) { SBE::Concat(b, -5, 3); }, "-005"},
        {[](StringBuilder& b) { SBE::Concat(b, 42, 1); }, "42"},
        {[](StringBuilder& b) { SBE::Concat(b, -255, 0, '0', 16); }, "-FF"},
        {[](StringBuilder& b) { SBE::Concat(b, std::numeric_limits<std::int32_t>::min()); }, "-2147483648"},
        {[](StringBuilder& b) { SBE::Concat(b, std::numeric_limits<std::int32_t>::max()); }, "2147483647"},
    };
    for (const auto& c : cases) {
        // With capacity 2 and '[' already in place, one slot is free: longer numbers force growth,
        // and the bracket shows that earlier content survives it.
        StringBuilder builder(2);
        builder.Append('[');
        c.append(builder);
        EXPECT_EQ(builder.view(), std::string("[") + c.expected);
    }
}

TEST(Concat, BasesOutsideTwoToSixteenAreRefused) {
    StringBuilder builder;
    for (std::uint32_t base : {0u, 1u, 17u}) {
        EXPECT_THROW(SBE::Concat(builder, 5u, 0, '0', base), std::invalid_argument) << base;
        EXPECT_THROW(SBE::Concat(builder, -5, 0, '0', base), std::invalid_argument) << base;
    }
    // The base must be checked before anything is appended; otherwise the minus sign of -5 could
    // be left behind.
    EXPECT_EQ(builder.length(), 0u);
}

TEST(Concat, FloatsRoundHalfAwayFromZeroInSinglePrecision) {
    struct Case {
        float value;
        std::uint32_t decimals;
        std::uint32_t pad;
        const char* expected;
    };
    // The pad width applies to the digits before the point: 12.5 with width 4 gives "0012.5".
    // Rounding may carry into the whole part, as 9.9999 at two places becomes "10.00". A value
    // that rounds to zero loses its sign, so -0.4 at no places prints "0", while -0.5 at one place
    // keeps it.
    const Case cases[] = {
        {2.5f, 0, 0, "3"},         {-2.5f, 0, 0, "-3"},        {-0.4f, 0, 0, "0"},
        {1.05f, 2, 0, "1.05"},     {1.999f, 2, 0, "2.00"},     {-0.5f, 1, 0, "-0.5"},
        {1.5f, 5, 0, "1.50000"},   {3.14159f, 2, 0, "3.14"},   {0.05f, 1, 0, "0.1"},
        {1.001f, 3, 0, "1.001"},   {9.9999f, 2, 0, "10.00"},   {-0.001f, 2, 0, "0.00"},
        {12.5f, 1, 4, "0012.5"},   {-3.25f, 2, 3, "-003.25"},  {0.0f, 3, 0, "0.000"},
        {7.0f, 0, 3, "007"},       {-7.0f, 0, 3, "-007"},      {100.0f, 1, 0, "100.0"},
        {0.5f, 9, 0, "0.500000000"}, {0.0f, 20, 0, "0.00000000000000000000"},
    };
    for (const auto& c : cases) {
        StringBuilder builder;
        SBE::Concat(builder, c.value, c.decimals, c.pad);
        EXPECT_EQ(builder.view(), c.expected) << c.value << " with " << c.decimals << " places";
    }
    StringBuilder builder;
    // Without further arguments a float gets five decimals.
    SBE::Concat(builder, 1.25f);
    EXPECT_EQ(builder.view(), "1.25000");
    builder.Clear();
    // Rounding half to even would give 4 here.
    SBE::Concat(builder, 4.5f, 0, 0, ' ');
    EXPECT_EQ(builder.view(), "5");
}

TEST(Concat, FloatsOutsideTheContractStillPrintSafely) {
    // 4294967296 is one more than a uint32 can hold, so the whole part needs a wider type. NaN and
    // the infinities print as words, without the decimal place asked for.
    const std::pair<float, const char*> cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "Infinity"},
        {-std::numeric_limits<float>::infinity(), "-Infinity"},
        {4294967296.0f, "4294967296.0"},
        {1e30f, "18446744073709551615.0"},  // saturates instead of undefined behaviour
    };
    for (const auto& [value, expected] : cases) {
        StringBuilder builder;
        SBE::Concat(builder, value, 1);
        EXPECT_EQ(builder.view(), expected);
    }
}

TEST(Concat, NumbersAreWrittenWithoutAllocating) {
    // The buffer is allocated before the counter starts and is large enough for all four results,
    // so growth cannot add to the count.
    StringBuilder builder(256);
    AllocationCount counter;
    SBE::Concat(builder, 4294967295u, 12, '0', 16);
    // Written as a subtraction because the literal 2147483648 does not fit an int and would take a
    // wider type.
    SBE::Concat(builder, -2147483647 - 1, 3);
    SBE::Concat(builder, -1234.5678f, 3, 6);
    SBE::ConcatFormat(builder, "{0:0000} {1:X4} {2:.00} {3}", 42, 255u, 3.14159f, "text");
    EXPECT_EQ(counter.count(), 0);
    // Guards against passing because nothing was written.
    EXPECT_GT(builder.length(), 40u);
}

// [SECTION] placeholder formats

TEST(ConcatFormat, PlaceholdersSelectWidthBaseAndDecimals) {
    EXPECT_EQ(Formatted("{0:0000}", 42), "0042");
    EXPECT_EQ(Formatted("{0:X4}", 255), "00FF");
    EXPECT_EQ(Formatted("{0:X}", 255u), "FF");
    // Hex output is sign and magnitude, not the two's complement FFFFFFFF.
    EXPECT_EQ(Formatted("{0:X}", -1), "-1");
    EXPECT_EQ(Formatted("{0:.00}", 3.14159f), "3.14");
    EXPECT_EQ(Formatted("{0}", 1.5f), "1.50000");
    // A point with no zeros after it asks for zero decimals, so 2.6 rounds to 3.
    EXPECT_EQ(Formatted("{0:.}", 2.6f), "3");
    EXPECT_EQ(Formatted("{0:000.00}", 3.5f), "003.50");
    EXPECT_EQ(Formatted("{0:00}", "ab"), "ab");  // text takes no width
    EXPECT_EQ(Formatted("{0:X}", 2.5f), "2.50000");  // floats are always decimal
    EXPECT_EQ(Formatted("{0:0X2}", 10), "0A");  // the digit after X replaces the zeros' width
    EXPECT_EQ(Formatted("{0:0000 anything here}", 7), "0007");
    EXPECT_EQ(Formatted("hp {0}/{1} ({2:.0}%) {3}", 5, 9u, 12.25f, std::string("ok")), "hp 5/9 (12.3%) ok");
}

TEST(ConcatFormat, EscapesIndicesAndArgumentKinds) {
    EXPECT_EQ(Formatted("{{0}", 1), "{0}");  // the escape ends at the second brace
    // The first two braces become one literal brace, and the third opens a real placeholder.
    EXPECT_EQ(Formatted("{{{0}", 1), "{1");
    EXPECT_EQ(Formatted("a}b", 1), "a}b");
    EXPECT_EQ(Formatted("[{5}]", 1), "[]");
    EXPECT_EQ(Formatted("[{12}]", 1, 2), "[2]");  // one index character only
    // An index without an argument can print "0", as {1} does here, whereas {5} above prints
    // nothing.
    EXPECT_EQ(Formatted("{0} and {1}", "a"), "a and 0");
    EXPECT_EQ(Formatted("{0}", std::string_view("view")), "view");
    // Other kinds append nothing.
    EXPECT_EQ(Formatted("[{0}|{1}|{2}|{3}]", 1.5, std::int64_t{5}, true, 'c'), "[|||]");
    EXPECT_EQ(Formatted("no placeholders", 1), "no placeholders");
    EXPECT_EQ(Formatted("", 1), "");
}

TEST(ConcatFormat, MalformedFormatsAndNullTextReachTheCaller) {
    // Apart from "{}", which lacks an index, these formats end before the placeholder is closed.
    for (const char* format : {"{", "ab{", "{0", "{0:", "{0:00", "{0:X4", "{0:.0", "{}", "x{0"}) {
        StringBuilder builder;
        EXPECT_THROW(SBE::ConcatFormat(builder, format, 1), std::out_of_range) << format;
    }
    StringBuilder builder;
    const char* missing = nullptr;
    EXPECT_THROW(SBE::ConcatFormat(builder, "{0}", missing), std::invalid_argument);
    // The null pointer is the fourth argument and the format never refers to it, yet it is
    // refused: arguments are checked whether used or not.
    EXPECT_THROW(SBE::ConcatFormat(builder, "{0}", 1, 2, 3, missing), std::invalid_argument);
}

// [SECTION] the shared builder

TEST(StrExt, FormatReusesOneFiftyCharacterBuilder) {
    EXPECT_EQ(StrExt::Format("{0} and {1}", "a"), "a and 0");
    EXPECT_EQ(StrExt::Format("{0}-{1}-{2}-{3}", 1, 2u, 0.5f, "d"), "1-2-0.50000-d");
    EXPECT_EQ(StrExt::s_StringBuilder.maxCapacity(), 50u);

    // Fifty characters fit exactly. The "!" is the fifty-first, so it throws after the text before
    // it has been written.
    const std::string fifty(50, 'x');
    EXPECT_EQ(StrExt::Format("{0}", fifty), fifty);
    EXPECT_THROW(StrExt::Format("{0}!", fifty), std::length_error);
    EXPECT_EQ(StrExt::s_StringBuilder.view(), fifty);  // the partial content stays
    EXPECT_EQ(StrExt::Format("{0}", 7), "7");          // until the next Format empties it
}
