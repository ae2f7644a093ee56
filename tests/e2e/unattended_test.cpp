// Runs with nobody at the keyboard: --yes and --no answer every panel of
// the update window, the lines view shows each panel and the answer given,
// and the exit code says which panel ended the run.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

enum class Stop { Unreachable, BadCode, ForceUpdate, Update, FileMissing };

constexpr const char* kSize = "本次更新大小";
constexpr const char* kRetry = "更新失败，请检查网络后重试";

// One panel the run shows and the button answered for it ("": none).
struct Step {
    const char* panel;
    const char* button;
};

struct UnattendedCase {
    const char* name;
    Stop stop;
    const char* answer;  // "--yes", "--no", or another flag: nobody answers
    int exitCode;
    std::vector<Step> steps;
};

const UnattendedCase kCases[] = {
    {"UnreachableVersionYes", Stop::Unreachable, "--yes", 2, {{"访问远端版本号失败", "确定"}}},
    {"UnreachableVersionNo", Stop::Unreachable, "--no", 2, {{"访问远端版本号失败", "取消"}}},
    {"BadCodeYes", Stop::BadCode, "--yes", 2, {{"游戏代码校验失败，请重新安装", "确定"}}},
    {"ForceUpdateYes", Stop::ForceUpdate, "--yes", 3, {{"本次需要换包，请点击前往下载", "确定"}}},
    {"ForceUpdateNo", Stop::ForceUpdate, "--no", 3, {{"本次需要换包，请点击前往下载", "取消"}}},
    {"SizeQuestionNo", Stop::Update, "--no", 4, {{kSize, "取消"}}},
    {"RetryConfirmedTwiceThenCancelled",
     Stop::FileMissing,
     "--yes",
     2,
     {{kSize, "确定"}, {kRetry, "确定"}, {kRetry, "确定"}, {kRetry, "取消"}}},
    // Nobody answers: the end of --run-seconds returns the code of the panel shown.
    {"MessageAtTheEndOfTheRun", Stop::Unreachable, "--fps=60", 2, {{"访问远端版本号失败", ""}}},
    {"SizeQuestionAtTheEndOfTheRun", Stop::Update, "--fps=60", 4, {{kSize, ""}}},
};

void PrintTo(const UnattendedCase& c, std::ostream* out) { *out << c.name; }

class Unattended : public UpdateTest, public ::testing::WithParamInterface<UnattendedCase> {};

// Every line of the window output that holds the text, in order.
std::vector<std::string> LinesWith(const std::string& output, const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < output.size()) {
        std::size_t end = output.find('\n', begin);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(begin, end - begin);
        if (line.find(text) != std::string::npos) lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

TEST_P(Unattended, EveryPanelIsAnsweredAndTheExitCodeNamesIt) {
    const UnattendedCase& c = GetParam();
    RunOptions options;
    options.stopAt = {};
    options.answer = c.answer;
    const bool answered = c.steps.front().button[0] != '\0';
    options.runSeconds = answered ? 30 : 3;
    switch (c.stop) {
        case Stop::Unreachable:
            break;  // nothing published: res_version.bytes is a 404
        case Stop::BadCode:
            Publish(DemoResources(1), 1);
            options.extraArgs = {"--set", "codePublicKey=" + std::string(64, 'a')};
            break;
        case Stop::ForceUpdate:
            Publish(DemoResources(3), 7);
            // A package address the client refuses to open: confirm still quits with 3.
            WriteServerFile("res_version.bytes", "7|8|ftp://127.0.0.1:9/new-package.apk");
            break;
        case Stop::Update:
            Publish(DemoResources(3), 7);
            break;
        case Stop::FileMissing:
            Publish(DemoResources(3), 7);
            web->InjectFault("/7/" + ChangedFiles(7, PackagedManifest()).front(), Fault::NotFound);
            break;
    }
    PlayerRun run = RunPlayer(options);
    EXPECT_TRUE(run.status.Exited(c.exitCode)) << run.Transcript();
    EXPECT_FALSE(run.Logs("game running")) << run.Transcript();

    // Each panel is printed, then the answer given to it.
    const std::string tip = "ui: UIUpdate.updateTip = ";
    std::vector<std::string> expected, shown;
    for (const Step& step : c.steps) {
        expected.push_back(tip + step.panel);
        if (step.button[0] != '\0') expected.push_back(std::string("ui: answered [") + step.button + "] automatically");
    }
    std::size_t next = 0;
    for (const auto& line : LinesWith(run.out, "ui: ")) {
        if (line.rfind(tip, 0) == 0) {
            // The panel's line, cut after the message the step names.
            const char* panel = next < c.steps.size() ? c.steps[next++].panel : "";
            shown.push_back(line.substr(0, tip.size() + std::strlen(panel)));
        } else if (line.find("automatically") != std::string::npos) {
            shown.push_back(line);
        }
    }
    EXPECT_EQ(shown, expected) << run.Transcript();
    if (c.stop == Stop::ForceUpdate && std::string_view(c.answer) == "--yes") {
        EXPECT_TRUE(run.Logs("OpenURL refused a non-http(s) address: ftp://127.0.0.1:9/new-package.apk"))
            << run.Transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Panels, Unattended, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UnattendedCase>& info) { return info.param.name; });

// --game-seconds counts from the game's start: a question nobody answers
// waits until --run-seconds ends the run, which the log calls a time-out; an
// answered one lets the game run its time and quit with 0.
TEST_F(UpdateTest, GameSecondsCountFromTheGameAndTheRunBoundIsATimeOut) {
    Publish(DemoResources(3), 7);
    RunOptions waiting;
    waiting.stopAt = {};
    waiting.answer = "--fps=60";
    waiting.runSeconds = 3;
    waiting.extraArgs = {"--game-seconds", "0.5"};
    PlayerRun unanswered = RunPlayer(waiting);
    EXPECT_TRUE(unanswered.status.Exited(4)) << unanswered.Transcript();
    EXPECT_TRUE(unanswered.Logs("[warning] the run timed out: --run-seconds 3 over\n")) << unanswered.Transcript();

    RunOptions answered = waiting;
    answered.answer = "--yes";
    answered.runSeconds = 60;
    PlayerRun ran = RunPlayer(answered);
    EXPECT_TRUE(ran.status.Exited(0)) << ran.Transcript();
    EXPECT_TRUE(ran.Logs("game running")) << ran.Transcript();
    EXPECT_TRUE(ran.Logs("--game-seconds 0.5 over: the game ran its time")) << ran.Transcript();
    EXPECT_FALSE(ran.Logs("timed out")) << ran.Transcript();
}

TEST_F(UpdateTest, ARunThatEndsBeforeTheGameStartsIsNoSuccess) {
    Publish(DemoResources(3), 7);
    web->SetDelay("/7/", std::chrono::seconds(5));
    RunOptions options;
    options.stopAt = {};
    options.runSeconds = 2;
    PlayerRun run = RunPlayer(options);
    EXPECT_TRUE(run.status.Exited(1)) << run.Transcript();
    EXPECT_TRUE(run.Logs("[error] --run-seconds ended before the game started\n")) << run.Transcript();
}

}  // namespace
}  // namespace e2e
