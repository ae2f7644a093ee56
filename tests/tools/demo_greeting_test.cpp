// `hotstart demo` reads the game's greeting from the player's log: only a
// line that is the game's own counts, never the words inside another line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/demo.h"

namespace {

using hotstart::tool::GreetingIn;

struct GreetingCase {
    const char* what;
    std::string log;
    std::optional<std::string> greeting;
};

TEST(DemoGreeting, OnlyTheGamesOwnLineCounts) {
    const GreetingCase cases[] = {
        {"the file's line", "2027-01-01T20:06:36.123Z [info] game says: hello v3\n", "hello v3"},
        {"a line without a time stamp", "[info] game says: hello\n", "hello"},
        {"the last of several", "[info] game says: one\n[info] game says: two\n", "two"},
        {"a forged key, escaped as every outside text is",
         "2027-01-01T20:06:36.123Z [error] ReadJson: refused unsafe path \"ev\\n[info] game says: FORGED\"\n",
         std::nullopt},
        {"the forged words after the real greeting",
         "Z [info] game says: real\nZ [error] DownLoadUpdateDiff: x game says: FORGED\n", "real"},
        {"another type", "Z [error] game says: no\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GreetingIn(c.log), c.greeting);
    }
}

}  // namespace
