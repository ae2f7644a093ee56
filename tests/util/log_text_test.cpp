// The one escaping rule for text from outside in log lines and on screen.
#include <gtest/gtest.h>

#include <string>

#include "util/LogText.h"
#include "util/PathGuard.h"

using namespace hotstart;

namespace {

struct EscapeCase {
    const char* what;
    std::string text;
    std::string shown;
};

TEST(LogText, EscapesEveryControlAndEveryByteOutsideUtf8) {
    const EscapeCase cases[] = {
        {"plain text stays", "a b/名字.png", "a b/名字.png"},
        {"line feed cannot start a line", "ev\n[info] game says: FORGED", "ev\\n[info] game says: FORGED"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"clear screen and title", "\x1b[2J\x1b]0;title\a", "\\x1b[2J\\x1b]0;title\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"the backslash itself, so an escape cannot be faked", "a\\nb", "a\\\\nb"},
        {"C1 CSI as UTF-8", "a\xc2\x9b" "31m", "a\\u009b31m"},
        {"C1 as a lone byte", "a\x9b" "31m", "a\\x9b31m"},
        {"U+00A0 is no control", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        {"a stray lead byte", "caf\xe9", "caf\\xe9"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EscapeForLog(c.text), c.shown);
        // Escaping is not idempotent, since a second pass doubles the backslashes of the first;
        // the check is therefore for a line feed and not for equality.
        EXPECT_EQ(EscapeForLog(c.shown).find('\n'), std::string::npos);
    }
}

TEST(LogText, CutsLongTextWithoutSplittingACharacter) {
    EXPECT_EQ(EscapeForLog(std::string(400, 'x'), 300), std::string(300, 'x') + "... (400 bytes in all)");
    // "名" is three bytes: a cut at 4 keeps one whole character.
    EXPECT_EQ(EscapeForLog("名名名", 4), "名... (9 bytes in all)");
    // The limit is inclusive: three bytes under a limit of 3 stay whole and get no suffix.
    EXPECT_EQ(EscapeForLog("abc", 3), "abc");
}

// PathGuard refuses exactly the names that hold a control character.
TEST(LogText, ControlCharactersAreWhatPathGuardRefuses) {
    // C2 80 and C2 9F are the two ends of the C1 range; a lone 85 counts as a control too,
    // although it is not valid UTF-8.
    for (std::string name : {std::string("a\nb"), std::string("a\x1b"), std::string("a\x7f"),
                             std::string("a\xc2\x80"), std::string("a\xc2\x9f"), std::string("a\x85")}) {
        SCOPED_TRACE(EscapeForLog(name));
        EXPECT_TRUE(HasControlCharacter(name));
        EXPECT_FALSE(PathGuard::IsSafeRelative(name));
    }
    // C2 A0 lies just past the C1 range. A lone E9 is invalid UTF-8 but outside 80 to 9F, so the
    // name is accepted, even though EscapeForLog rewrites that byte.
    for (std::string name : {std::string("a b"), std::string("a\xc2\xa0"), std::string("caf\xc3\xa9"),
                             std::string("caf\xe9")}) {
        SCOPED_TRACE(EscapeForLog(name));
        EXPECT_FALSE(HasControlCharacter(name));
        EXPECT_TRUE(PathGuard::IsSafeRelative(name));
    }
}

}  // namespace
