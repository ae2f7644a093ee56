// The `hotstart` command line itself: a command it does not know, or none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/tool_test_support.h"

namespace {

TEST(CommandLine, UnknownOrMissingCommandIsNamedWithTheList) {
    const std::string list = "the commands are: pack, publish, serve, keygen, sign, verify, demo\n";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"foo"}, "hotstart: error: unknown command \"foo\"; " + list},
        {{"Pack", "--content", "x"}, "hotstart: error: unknown command \"Pack\"; " + list},
        {{"\x1b[2J"}, "hotstart: error: unknown command \"\\x1b[2J\"; " + list},
        {{}, "hotstart: error: no command given; " + list},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto result = RunCommand(c.args);
        EXPECT_EQ(result.code, hotstart::tool::kUsageExit);
        EXPECT_EQ(result.err, c.line + "Run with --help for more information.\n");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(RunCommand({"--help"}).code, 0);
}

}  // namespace
