// Before any download: the version-check answer, the remote version file and
// the gray override. Every failure stops on a message and leaves earlier
// downloads as they were.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero from the value initialisation, so bind lets the kernel pick a
    // free port, and getsockname below reads back which one. No listen call is made, so after
    // close a connection to that port is refused.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// Downloaded version 7 in the data folder, version 8 on offer.
class StoppedBeforeDownload : public UpdateTest {
protected:
    // The order matters: PlacePersistent(7) builds the data folder from published version 7, and
    // version 8 is published last because each Publish rewrites the base res_version.bytes. The
    // snapshot comes after all of it, so a later difference can only come from the run.
    void SetUp() override {
        SetPackagedVersion(5);
        Publish(DemoResources(3), 7);
        PlacePersistent(7);
        Publish(DemoResources(1), 8);
        before_ = PersistentFiles();
    }

    // The message panel, no game, no file fetched, the data untouched.
    void ExpectStoppedWith(const PlayerRun& run, const std::string& message) {
        EXPECT_TRUE(run.stopped) << run.Transcript();
        // The closing " [" pins the end of the message, so a longer text that merely begins the
        // same way does not match.
        EXPECT_TRUE(run.Shows("ui: UIUpdate.updateTip = " + message + " [")) << run.Transcript();
        EXPECT_FALSE(run.Logs("game running")) << run.Transcript();
        // Fetched(8) sees only paths under /8/. Requests for /check_version and the base
        // /res_version.bytes are therefore allowed here.
        EXPECT_EQ(run.Fetched(8), std::vector<std::string>{}) << run.Transcript();
        EXPECT_TRUE(PersistentFiles() == before_) << "the downloaded data changed";
        EXPECT_TRUE(HasVersion(7));
    }

    // Replaces the default stop text, so the first update panel ends the run whatever it says. A
    // wrong message then fails in ExpectStoppedWith instead of running into the time limit.
    static RunOptions UntilMessage() {
        RunOptions options;
        options.stopAt = {"ui: UIUpdate.updateTip = "};
        return options;
    }

    std::map<std::string, std::string> before_;
};

// `message` is the exact panel text, while `logLine` need only occur somewhere in the log.
struct AnswerCase {
    const char* name;
    int status;
    const char* body;
    const char* message;
    const char* logLine;
};

// ErrorStatus carries a well-formed body, so the status 500 alone must stop it. JsonArray is valid
// JSON but not an object. EmptyUrlUpdateOff shows that a switched-off update does not excuse an
// empty url: the run still ends on the panel, not in the game.
const AnswerCase kAnswers[] = {
    {"ErrorStatus", 500, R"({"url":"http://127.0.0.1:1"})", "post请求失败", "SendPostRequest error: HTTP/1.1 500"},
    {"NotJson", 200, "<html>busy</html>", "post请求失败", "SendPostRequest error: "},
    {"JsonArray", 200, R"(["http://127.0.0.1:1"])", "post请求失败", "SendPostRequest error: "},
    {"EmptyUrl", 200, R"({"url":""})", "SendPostRequest post url Error", "SendPostRequest url: ip:"},
    {"EmptyUrlUpdateOff", 200, R"({"url":"","update":false})", "SendPostRequest post url Error", "update:False"},
    {"NoUrl", 200, R"({"update":true,"state":0})", "SendPostRequest post url Error", "SendPostRequest url: ip:"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from UpdateTest.
class VersionCheckAnswer : public StoppedBeforeDownload, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(VersionCheckAnswer, StopsWithItsMessageBeforeAnyFile) {
    const AnswerCase& c = GetParam();
    web->SetCheckVersionAnswer(c.body, c.status);
    PlayerRun run = RunPlayer(UntilMessage());
    ExpectStoppedWith(run, c.message);
    EXPECT_TRUE(run.Logs(c.logLine)) << run.Transcript();
    // Comparing the whole list also rules out a second try and any request for the version file.
    EXPECT_EQ(run.requests, std::vector<std::string>{"/check_version"});
}

INSTANTIATE_TEST_SUITE_P(Answers, VersionCheckAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

enum class RemoteFailure { NotFound, ServerError, NoServer, NotANumber, Empty };

struct RemoteCase {
    const char* name;
    RemoteFailure failure;
};

const RemoteCase kRemoteFailures[] = {
    {"NotFound", RemoteFailure::NotFound}, {"ServerError", RemoteFailure::ServerError},
    {"NoServer", RemoteFailure::NoServer}, {"NotANumber", RemoteFailure::NotANumber},
    {"Empty", RemoteFailure::Empty},
};

void PrintTo(const RemoteCase& c, std::ostream* out) { *out << c.name; }

class RemoteVersion : public StoppedBeforeDownload, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(RemoteVersion, AnyFailureStopsAndKeepsTheDownloadedData) {
    switch (GetParam().failure) {
        case RemoteFailure::NotFound:
            web->InjectFault("/res_version.bytes", Fault::NotFound);
            break;
        case RemoteFailure::ServerError:
            web->InjectFault("/res_version.bytes", Fault::ServerError);
            break;
        case RemoteFailure::NoServer:
            web->SetCheckVersionAnswer(R"({"url":"http://127.0.0.1:)" + std::to_string(ClosedPort()) + R"("})");
            break;
        case RemoteFailure::NotANumber:
            // Overwrites the file that publishing version 8 left, so the request succeeds and only
            // the content is unusable.
            WriteServerFile("res_version.bytes", "eight");
            break;
        case RemoteFailure::Empty:
            WriteServerFile("res_version.bytes", "");
            break;
    }
    PlayerRun run = RunPlayer(UntilMessage());
    ExpectStoppedWith(run, "访问远端版本号失败");
    EXPECT_FALSE(run.Logs("appInsideVersion:")) << "no decision is made without a remote version" << run.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Failures, RemoteVersion, ::testing::ValuesIn(kRemoteFailures),
                         [](const auto& info) { return std::string(info.param.name); });

using VersionCheck = UpdateTest;

TEST_F(VersionCheck, UpdateSwitchOffStartsTheGameWithoutAskingForVersions) {
    Publish(DemoResources(3), 7);
    // The url is valid and version 7 is on offer, so only the switch can keep the run on the
    // packaged game version 1.
    web->SetCheckVersionAnswer(R"({"url":")" + web->url() + R"(","update":false})");
    PlayerRun run = RunPlayer();
    EXPECT_TRUE(run.Logs("[info] game version 1\n")) << run.Transcript();
    EXPECT_EQ(run.requests, std::vector<std::string>{"/check_version"});
    EXPECT_EQ(PersistentFiles().size(), 0u);
    // Who the client is, in the order the version server reads it.
    const std::vector<std::pair<std::string, std::string>> form = {
        {"pfid", "desktop"}, {"chid", "demo"}, {"version", "1.0.0"}, {"resversion", "1"}, {"gameVersion", "1.0.0"}};
    // Vector equality checks the order of the fields as well as their values.
    EXPECT_EQ(web->LastCheckVersionForm(), form);
}

// `gameVersion` is what the running game reports, which follows from the demo resources behind
// `remote`, not from its number.
struct GrayCase {
    const char* name;
    const char* grayText;
    int remote;          // the version updated to
    int notNumberLines;  // log lines about a gray.txt that is not a number
    int gameVersion;
};

// The server says 2. A gray 3 wins and leads to game version 3, and surrounding blanks do not
// matter. Zero counts as a number, so nothing is logged, yet the server's 2 stands; "three" also
// falls back to 2 but logs one line.
const GrayCase kGray[] = {
    {"AboveServer", "3", 3, 0, 3},
    {"Zero", "0", 2, 0, 1},
    {"Blanks", " 3\n", 3, 0, 3},
    {"NotANumber", "three", 2, 1, 1},
};

void PrintTo(const GrayCase& c, std::ostream* out) { *out << c.name; }

class GrayOverride : public UpdateTest, public ::testing::WithParamInterface<GrayCase> {};

TEST_P(GrayOverride, ChoosesTheVersionToUpdateTo) {
    const GrayCase& c = GetParam();
    // Version 3 must be published first: the last Publish decides what the base version file
    // names.
    Publish(DemoResources(3), 3);
    Publish(DemoResources(1), 2);  // the server says 2
    PlaceUnlistedFile("gray.txt", c.grayText);
    PlayerRun run = RunPlayer();
    // Nothing was placed in the data folder except gray.txt, hence local version -1 and, below, a
    // plan made against the packaged manifest.
    EXPECT_TRUE(run.Logs("appInsideVersion:1 localVersion:-1 remoteVersion:" + std::to_string(c.remote) + "\n"))
        << run.Transcript();
    EXPECT_EQ(run.LogCount("gray.txt is not a number and is ignored"), c.notNumberLines) << run.Transcript();
    EXPECT_TRUE(SameFetches(run.Fetched(c.remote), UpdateFetches(c.remote, PackagedManifest()))) << run.Transcript();
    EXPECT_TRUE(run.Logs("[info] game version " + std::to_string(c.gameVersion) + "\n")) << run.Transcript();
    EXPECT_TRUE(HasVersion(c.remote));
}

INSTANTIATE_TEST_SUITE_P(Texts, GrayOverride, ::testing::ValuesIn(kGray),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

using InstallationId = UpdateTest;

TEST_F(InstallationId, IsSentAfterTheFormsFieldsAndStaysTheSameAcrossStarts) {
    Publish(DemoResources(3), 7);
    web->SetCheckVersionAnswer(R"({"url":")" + web->url() + R"(","update":false})");
    RunOptions options;
    options.extraArgs = {"--set", "sendInstallationId=true"};
    std::vector<std::string> ids;
    for (int start = 0; start < 2; ++start) {
        PlayerRun run = RunPlayer(options);
        ASSERT_TRUE(run.Logs("[info] game version 1\n")) << run.Transcript();
        const auto form = web->LastCheckVersionForm();
        ASSERT_EQ(form.size(), 6u);
        EXPECT_EQ(form[4].first, "gameVersion");
        EXPECT_EQ(form[5].first, "installId");
        EXPECT_EQ(form[5].second.size(), 32u);
        EXPECT_EQ(form[5].second.find_first_not_of("0123456789abcdef"), std::string::npos) << form[5].second;
        ids.push_back(form[5].second);
    }
    EXPECT_EQ(ids[0], ids[1]);
    // Another installation (a new data folder) has another id.
    fs::remove_all(data);
    RunPlayer(options);
    EXPECT_NE(web->LastCheckVersionForm().back().second, ids[0]);
    // Off by default: the form is the five fields alone.
    RunPlayer();
    EXPECT_EQ(web->LastCheckVersionForm().size(), 5u);
}

}  // namespace
}  // namespace e2e
