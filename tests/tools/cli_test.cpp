// The `hotstart` command line itself: a command it does not know, or none.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/cli.h"
#include "tools/tool_test_support.h"

using namespace hotstart;

namespace {

TEST(CommandLine, UnknownOrMissingCommandIsNamedWithTheList) {
    // The text is compared word for word, so adding, renaming or reordering a command means
    // changing this string too.
    const std::string list = "the commands are: pack, publish, diff, promote, serve, nginx-map, keygen, sign, verify, demo\n";
    // Command names are case-sensitive: "Pack" is unknown although "pack" exists. The escape byte
    // has to come out as the four visible characters \x1b, so an argument cannot send control
    // sequences to the terminal.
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

// A command line CLI11 refuses names the command, as the commands' own errors do.
TEST(CommandLine, RefusedCommandLineNamesTheCommand) {
    // The last case gives both spellings of one option: the warning about the old one is printed
    // first, then the error, then the help hint.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"publish", "--resources", "r", "--server", "s"}, "hotstart publish: error: --res-version is required\n"},
        {{"promote", "--server", "s", "--res-version", "seven"},
         "hotstart promote: error: Could not convert: --res-version = seven\n"},
        {{"serve", "--port", "1"}, "hotstart serve: error: --server is required\n"},
        {{"pack", "--content", "c", "--out", "o", "--bogus"},
         "hotstart pack: error: The following argument was not expected: --bogus\n"},
        {{"publish", "--resources", "r", "--server", "s", "--res-version", "1", "--version", "2"},
         "hotstart publish: warning: --version is the old spelling of --res-version; use --res-version\n"
         "hotstart publish: error: --version: the old spelling of --res-version, which is given too\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto result = RunCommand(c.args);
        EXPECT_EQ(result.code, hotstart::tool::kUsageExit);
        // The command is the first argument, so a case in this table needs at least one.
        const std::string command = "hotstart " + c.args.front();
        EXPECT_EQ(result.err, c.line + "Run `" + command + " --help` for more information.\n");
    }
}

// The old spellings, --version of publish and promote and --root of serve,
// still work and say what to write instead.
TEST(CommandLine, OldSpellingsWorkWithAWarning) {
    TempDir dir;
    WriteFile(dir.path() / "res/package_name.bytes", "Test");
    WriteFile(dir.path() / "res/a.bytes", "a");
    const std::string server = (dir.path() / "site").string();
    // --no-promote leaves the promotion to the separate run below, which works on the same server
    // folder. The two runs must stay in this order.
    auto published = RunCommand({"publish", "--resources", (dir.path() / "res").string(), "--server", server,
                                 "--version", "3", "--no-promote"});
    EXPECT_EQ(published.code, 0) << published.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "site/3"));
    EXPECT_NE(published.err.find("hotstart publish: warning: --version is the old spelling of --res-version; use "
                                 "--res-version\n"),
              std::string::npos)
        << published.err;

    auto promoted = RunCommand({"promote", "--server", server, "--version", "3"});
    EXPECT_EQ(promoted.code, 0) << promoted.err;
    EXPECT_EQ(ReadWholeFile(dir.path() / "site/res_version.bytes"), "3");
    EXPECT_NE(promoted.err.find("hotstart promote: warning: --version is the old spelling of --res-version"),
              std::string::npos)
        << promoted.err;

    // --root reaches the command: its folder is checked (and refused) as --server's would be.
    auto served = RunCommand({"serve", "--root", (dir.path() / "nothere").string()});
    // A folder that does not exist makes serve return with an error; a valid one would leave the
    // test waiting for a running server.
    EXPECT_NE(served.err.find("hotstart serve: warning: --root is the old spelling of --server; use --server\n"),
              std::string::npos)
        << served.err;
    EXPECT_NE(served.err.find("hotstart serve: error: "), std::string::npos) << served.err;
    // The exit code is compared with that of the new spelling, not with a fixed number.
    EXPECT_EQ(served.code, RunCommand({"serve", "--server", (dir.path() / "nothere").string()}).code);
}

// What an installed program prints for --version, and its exit code.
std::pair<std::string, int> VersionOf(const std::string& program) {
    std::string output;
    // The quotes keep a path with spaces as one word. stderr is joined to stdout, so a stray
    // warning also shows up in the compared text.
    std::FILE* pipe = ::popen(("'" + program + "' --version 2>&1").c_str(), "r");
    if (!pipe) return {"", -1};
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose gives a wait status, from which the exit code has to be extracted. A program ended by
    // a signal has none and is reported as -1, like a pipe that could not be opened.
    int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CommandLine, VersionOfTheToolAndThePlayer) {
    // regex_match covers the whole text, so three numbers and a single newline are all that may
    // follow the program's name.
    const std::regex version(R"(\d+\.\d+\.\d+\n)");
    auto tool = RunCommand({"--version"});
    EXPECT_EQ(tool.code, 0);
    // This has to be an ASSERT: "hotstart " is 9 characters long, and substr(9) throws on a
    // shorter text.
    ASSERT_TRUE(tool.out.starts_with("hotstart ")) << tool.out;
    EXPECT_TRUE(std::regex_match(tool.out.substr(9), version)) << tool.out;

    auto [player, code] = VersionOf(HOTSTART_PLAYER_PATH);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(player, "hotstart-player " + tool.out.substr(9));
}

}  // namespace
