// The `hotstart` command line itself: a command it does not know, or none.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/tool_test_support.h"

using namespace hotstart;

namespace {

// The whole error output is compared, so a command added to the tool also needs adding to this
// list. "Pack" shows that names are case-sensitive, and the escape byte must come out as the four
// visible characters \x1b, not as a raw control byte.
TEST(CommandLine, UnknownOrMissingCommandIsNamedWithTheList) {
    const std::string list = "the commands are: pack, publish, diff, promote, serve, keygen, sign, verify, demo\n";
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
    // Asking for help is a success, unlike giving no command at all.
    EXPECT_EQ(RunCommand({"--help"}).code, 0);
}

// What an installed program prints for --version, and its exit code.
std::pair<std::string, int> VersionOf(const std::string& program) {
    std::string output;
    // The quotes keep a path with spaces in one piece, and 2>&1 brings error output into the same
    // text.
    std::FILE* pipe = ::popen(("'" + program + "' --version 2>&1").c_str(), "r");
    if (!pipe) return {"", -1};
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    // The code is -1 when the program was ended by a signal, as it is when the pipe could not be
    // opened.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CommandLine, VersionOfTheToolAndThePlayer) {
    const std::regex version(R"(\d+\.\d+\.\d+\n)");
    auto tool = RunCommand({"--version"});
    EXPECT_EQ(tool.code, 0);
    // Has to be an ASSERT: "hotstart " is 9 characters, and substr(9) below relies on them being
    // there.
    ASSERT_TRUE(tool.out.starts_with("hotstart ")) << tool.out;
    EXPECT_TRUE(std::regex_match(tool.out.substr(9), version)) << tool.out;

    auto [player, code] = VersionOf(HOTSTART_PLAYER_PATH);
    EXPECT_EQ(code, 0);
    // The player must report the same version as the tool, down to the single newline at the end.
    EXPECT_EQ(player, "hotstart-player " + tool.out.substr(9));
}

}  // namespace
