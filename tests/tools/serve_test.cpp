// `hotstart serve`: static files confined to the folder, the check_version
// answer, the request lines, and the command stopping on a signal. A real
// httplib client talks to the real server on 127.0.0.1.
//
// [SECTION] fixture
// [SECTION] files and confinement
// [SECTION] check_version
// [SECTION] answer rules
// [SECTION] request lines and start-up failures
// [SECTION] the command

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "tools/cli.h"
#include "tools/pack.h"
#include "tools/publish.h"
#include "tools/serve.h"
#include "tools/tool_test_support.h"
#include "util/DiffRes.h"

using namespace hotstart;

// Builds a small site folder in a temporary directory, runs a DevServer over it on a second thread
// and compares what an HTTP client gets back with the files on disk. The fixture owns folder, log,
// server, thread and client; a test adds its files, starts the server, sends requests, and the
// teardown stops and joins. Tests of refused options construct a DevServer directly and expect the
// constructor to throw. The command tests at the end go through the command line instead, once as
// a separate process that is ended by a signal.
extern char** environ;

namespace fs = std::filesystem;
using hotstart::tool::DevServer;
using hotstart::tool::ServeError;
using hotstart::tool::ServeFailure;
using hotstart::tool::ServeOptions;

namespace {

// [SECTION] fixture

// The request lines, waited for: the server logs a request after it has
// answered it, so the client may be faster than the line.
class RequestLog {
public:
    // Runs on a server thread while the test thread may be inside WaitFor, so both take the mutex
    // before touching the list.
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // The first `count` lines, or fewer when they do not come.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked again after each wake-up, so one notification per line is
        // enough and a line added before the wait began still counts. After ten seconds the wait
        // gives up and the list is returned as it stands, which lets the caller's comparison show
        // what did not come.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= count; });
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Tests that need other options than Start offers fill `server`, `thread` and `client` themselves
// in the same order, and TearDown then ends them the same way.
class ServeTest : public ::testing::Test {
protected:
    fs::path site() const { return dir.path() / "site"; }

    void SetUp() override {
        // Three bytes long, a length the request line tests rely on when they expect "200 3".
        WriteFile(site() / "res_version.bytes", "7|3");
        WriteFile(site() / "7/ui/main.assetbundle", std::string(200000, 'b'));
        WriteFile(site() / "7/diffJson.json", "{}");
        WriteFile(dir.path() / "outside/secret.txt", "secret");
        // Two links lead out of the site, one to a file and one to a folder, and both targets
        // exist, so a 404 for them cannot come from a dangling link. The third is relative to its
        // own folder 7 and stays inside.
        fs::create_symlink(dir.path() / "outside/secret.txt", site() / "7/secret.txt");
        fs::create_directory_symlink(dir.path() / "outside", site() / "7/out");
        fs::create_symlink("ui/main.assetbundle", site() / "7/inside.assetbundle");
    }

    // Without an argument the server makes up its own check_version answer; with one it gives that
    // text. The port can be read as soon as the constructor returns, so the client is set up
    // without waiting for Run to begin on the other thread.
    void Start(std::optional<std::string> answer = std::nullopt) {
        ServeOptions options;
        options.root = site();
        options.answer = std::move(answer);
        options.log = [this](const std::string& line) { log.Add(line); };
        server = std::make_unique<DevServer>(std::move(options));
        thread = std::thread([this] { server->Run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }

    void TearDown() override {
        // A test that never started the fixture's server has no thread to join. Otherwise Stop has
        // to come before the join, because Run returns only once it is told to stop, and the join
        // before the members go, because destroying a joinable std::thread ends the whole program.
        if (!server) return;
        server->Stop();
        thread.join();
    }

    int Status(const std::string& path) {
        auto response = client->Get(path.c_str());
        // No response at all gives -1, which no HTTP status equals, so a broken connection cannot
        // pass for a 404.
        return response ? response->status : -1;
    }

    // Members are destroyed in reverse order: the log outlives the server whose callback writes to
    // it, and the folder goes last.
    TempDir dir;
    RequestLog log;
    std::unique_ptr<DevServer> server;
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
};

// [SECTION] files and confinement

TEST_F(ServeTest, ServesFilesIgnoringTheQuery) {
    Start();
    auto version = client->Get("/res_version.bytes?63900000000");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(version->body, "7|3");

    auto bundle = client->Get("/7/ui/main.assetbundle");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->body, ReadWholeFile(site() / "7/ui/main.assetbundle"));
    EXPECT_EQ(bundle->get_header_value("Content-Type"), "application/octet-stream");

    auto manifest = client->Get("/7/diffJson.json");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/json");
    // A link that stays inside the folder is an ordinary file.
    EXPECT_EQ(Status("/7/inside.assetbundle"), 200);
}

// Clients percent-encode each segment of a name; the server decodes the path
// once, so "%41" in a name stays "%41" and "%2e%2e" never climbs out.
TEST_F(ServeTest, ServesNamesWithBlanksHashesAndPercentsByTheirEncodedPath) {
    // The name on disk holds the three characters "%41" literally, next to a blank and a "#".
    WriteFile(site() / "7/a b#c%41.txt", "abc");
    WriteFile(site() / "7/with space/x#y?z.bytes", "xyz");
    Start();
    // In the first path "%20" becomes a blank, "%23" a "#", and "%2541" becomes "%41" because only
    // "%25" is decoded. A second decoding would turn that into "A" and miss the file. The encoded
    // "?" in the second path belongs to the name, while the bare one starts the query.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/7/a%20b%23c%2541.txt?63900000000", "abc"},
             {"/7/with%20space/x%23y%3Fz.bytes?1", "xyz"},
         }) {
        SCOPED_TRACE(path);
        auto response = client->Get(path.c_str());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, body);
    }
    // Here "%41" is decoded to "A", so the server looks for "a b#cA.txt", which does not exist.
    EXPECT_EQ(Status("/7/a%20b%23c%41.txt"), 404);
}

class ServeRefusal : public ServeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServeRefusal, AnswersNotFound) {
    Start();
    EXPECT_EQ(Status(GetParam()), 404);
}

// Several of these would reach a real file if the path were merely normalised:
// "/7/../res_version.bytes" ends inside the site and is still a 404, so the ".." segment itself is
// refused, plain or encoded. Others try an empty segment, a lone ".", an encoded slash, backslash
// and NUL byte, folders without a file name, and the links that lead outside.
INSTANTIATE_TEST_SUITE_P(Serve, ServeRefusal,
                         ::testing::Values("/nothere", "/", "/7", "/7/", "/7//diffJson.json",
                                           "/7/../res_version.bytes", "/7/%2e%2e/res_version.bytes",
                                           "/../outside/secret.txt", "/%2e%2e/outside/secret.txt",
                                           "/%2Fetc%2Fpasswd", "/7/ui%5Cmain.assetbundle", "/7/a%00b",
                                           "/./res_version.bytes", "/7/secret.txt", "/7/out/secret.txt"));

// What a client sees of a packed and published folder: every entry of the
// manifest it plans from is served with the length and digest it lists,
// also in a version that shares its unchanged files with the one before.
TEST_F(ServeTest, PublishedVersionsAreServedAsTheirManifestsDescribe) {
    fs::path content = dir.path() / "content";
    WriteFile(content / "ui/UIUpdate/UIUpdate.uipkg", R"({"name":"UIUpdate"})");
    WriteFile(content / "HotDate/startGo/GameApp.prefab", R"({"name":"GameApp"})");
    auto rules = hotstart::tool::PackRules::Parse(
        R"({"packageName": "Test", "bundles": [{"folder": "ui/UIUpdate"}, {"folder": "HotDate/startGo"}]})");
    hotstart::tool::PackOptions pack;
    pack.content = content;
    pack.out = dir.path() / "res";
    pack.clean = true;
    hotstart::tool::PublishOptions publish;
    publish.resources = pack.out;
    publish.server = site();
    publish.replace = true;
    // Pack has to run before Publish, which takes its resources from the pack output. Only the UI
    // package changes between the rounds, so for version 9 the prefab's bundle is the same as in
    // version 8 and can be shared; the two files subtracted from the count are the ones that
    // differ.
    for (int version : {8, 9}) {
        WriteFile(content / "ui/UIUpdate/UIUpdate.uipkg", fmt::format(R"({{"name":"UIUpdate","v":{}}})", version));
        hotstart::tool::Pack(rules, pack);
        publish.version = version;
        auto result = hotstart::tool::Publish(publish);
        if (version == 9) EXPECT_EQ(result.filesShared, result.fileCount - 2) << "all but the UI bundle and the map";
    }
    Start();

    auto base = client->Get("/res_version.bytes?1");
    ASSERT_TRUE(base);
    // Publishing replaced the fixture's "7|3"; the base file now names the version published last.
    EXPECT_EQ(base->body, "9");
    for (std::string version : {"8", "9"}) {
        auto manifestText = client->Get(("/" + version + "/diffJson.json?2").c_str());
        ASSERT_TRUE(manifestText);
        DiffMap manifest = DiffRes::ReadJson(manifestText->body);
        EXPECT_TRUE(manifest.contains("package_name.bytes"));
        EXPECT_TRUE(manifest.contains("Test"));
        for (const auto& entry : manifest) {
            // The manifest's entry for itself, if it has one, is passed over, so its length and
            // digest are not compared with the served file.
            if (entry.key == "diffJson.json") continue;
            SCOPED_TRACE(version + "/" + entry.key);
            auto file = client->Get(("/" + version + "/" + entry.key + "?3").c_str());
            ASSERT_TRUE(file);
            EXPECT_EQ(file->status, 200);
            EXPECT_EQ(static_cast<std::int32_t>(file->body.size()), entry.value.lenth);
            EXPECT_EQ(Md5(file->body), entry.value.md5);
        }
    }
}

// A manifest goes as publish's gzip copy to a client that asks for gzip, as
// nginx's gzip_static sends it; as it is to any other, and every other file
// as it is whatever the client asks.
TEST_F(ServeTest, AManifestGoesAsItsGzipCopyOnlyToAClientThatAsks) {
    // Only the first two bytes look like gzip, the rest is plain text. That is enough because the
    // test compares the bytes as sent and never unpacks them.
    const std::string gz = "\x1f\x8b gzip bytes as publish wrote them";
    WriteFile(site() / "7/diffJson.json.gz", gz);
    WriteFile(site() / "7/ui/main.assetbundle.gz", "never sent");
    Start();
    // Otherwise the client would try to unpack a body marked as gzip, and this one cannot be
    // unpacked.
    client->set_decompress(false);
    struct Case {
        const char* path;
        const char* acceptEncoding;  // nullptr: none sent
        std::string body;
        bool gzip;
    };
    // A weight of 0 means the coding is not acceptable, so "gzip;q=0" gets the plain "{}", while
    // 0.5 is enough even though zstd is preferred. The "/v/7" path shows that the copy is also
    // found through a version base. The bundle has a ".gz" neighbour too, but it is not a manifest
    // and goes out plain.
    const Case cases[] = {
        {"/7/diffJson.json?5", "gzip", gz, true},
        {"/7/diffJson.json?5", "gzip, zstd", gz, true},
        {"/7/diffJson.json?5", "zstd;q=1, gzip;q=0.5", gz, true},
        {"/v/7/7/diffJson.json", "gzip", gz, true},
        {"/7/diffJson.json?5", "gzip;q=0", "{}", false},
        {"/7/diffJson.json?5", "identity", "{}", false},
        {"/7/diffJson.json?5", nullptr, "{}", false},
        {"/7/ui/main.assetbundle", "gzip", std::string(200000, 'b'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.acceptEncoding ? c.acceptEncoding : "(none)"));
        httplib::Headers headers;
        // With nullptr the header goes out with an empty value, which names no coding, so the
        // plain file is expected.
        if (c.acceptEncoding) headers.emplace("Accept-Encoding", c.acceptEncoding);
        else headers.emplace("Accept-Encoding", "");
        auto response = client->Get(c.path, headers);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        // Compared as a bool so that a mismatch prints the first 60 bytes and not a 200000-byte
        // body.
        EXPECT_TRUE(response->body == c.body) << response->body.substr(0, 60);
        EXPECT_EQ(response->get_header_value("Content-Encoding"), c.gzip ? "gzip" : "");
    }
}

// [SECTION] check_version

TEST_F(ServeTest, CheckVersionPointsAtItselfByDefault) {
    Start();
    auto response = client->Post("/check_version", "pfid=1&chid=2", "application/x-www-form-urlencoded");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    auto answer = nlohmann::json::parse(response->body);
    // The port is chosen at start-up, so the expected addresses are built from the running server
    // and not written out.
    EXPECT_EQ(answer["url"], server->url());
    EXPECT_EQ(answer["update"], true);
    EXPECT_EQ(answer["report"], server->url() + "/report");
    EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()));
}

TEST_F(ServeTest, CheckVersionGivesTheAnswerAsWritten) {
    const std::string answer = R"({"url": "http://cdn.invalid/res", "update": false, "state": 0})";
    Start(answer);
    auto response = client->Post("/check_version", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(response);
    // Compared as text and not as parsed JSON: the blanks and the field order must come back
    // exactly as they were given.
    EXPECT_EQ(response->body, answer);
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
}

TEST_F(ServeTest, AnswerThatIsNoJsonObjectIsRefused) {
    // Covers an empty text, plain words, valid JSON that is an array or a string, and an object
    // cut off in the middle. All of them must be refused by the constructor, before any request
    // could be answered.
    for (const char* answer : {"", "not json", "[1, 2]", "\"url\"", R"({"url": )"}) {
        SCOPED_TRACE(answer);
        ServeOptions options;
        options.root = site();
        options.answer = answer;
        try {
            DevServer refused(std::move(options));
            ADD_FAILURE() << "accepted";
        } catch (const ServeError& error) {
            EXPECT_EQ(error.failure(), ServeFailure::Usage);
        }
    }
}

// [SECTION] answer rules

// A staged release: version 7 is published next to the current 6 without
// moving the base version file; the rules send channel "beta" to 7 through
// the version base /v/7, everyone else stays on 6, and old clients of "old"
// are told not to update at all.
TEST_F(ServeTest, RulesSendOneChannelToTheStagedVersionAndTheOthersToTheCurrent) {
    // Overwrites the fixture's base file, so the site root says 6 while folder 7 keeps its own
    // version file saying "7|3".
    WriteFile(site() / "res_version.bytes", "6");
    WriteFile(site() / "6/res_version.bytes", "6");
    WriteFile(site() / "6/a.bytes", "six");
    WriteFile(site() / "7/res_version.bytes", "7|3");
    WriteFile(site() / "7/a b#c.bytes", "seven");
    ServeOptions options;
    options.root = site();
    // A list matches when the request has one of its values, and the conditions within a rule must
    // all hold: the second rule needs both pfid "old" and a resversion below 3. A request that no
    // rule matches gets the default answer.
    options.rules = R"({"rules": [
        {"chid": ["beta", "qa"], "version": 7},
        {"pfid": "old", "resversion": "<3", "answer": {"update": false, "state": 0}}
    ]})";
    server = std::make_unique<DevServer>(std::move(options));
    thread = std::thread([this] { server->Run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());

    auto answerFor = [&](const std::string& form) {
        auto response = client->Post("/check_version", form, "application/x-www-form-urlencoded");
        EXPECT_TRUE(response);
        return response ? nlohmann::json::parse(response->body) : nlohmann::json();
    };
    auto get = [&](const std::string& url) {
        std::string path = url.substr(server->url().size());
        auto response = client->Get(path.c_str());
        return response && response->status == 200 ? response->body : "status " + std::to_string(response ? response->status : -1);
    };

    auto beta = answerFor("pfid=kya&chid=beta&version=1.0&resversion=6&gameVersion=1");
    EXPECT_EQ(beta["url"], server->url() + "/v/7");
    EXPECT_EQ(beta["update"], true);
    // Under the base "/v/7" the version file is read from folder 7, not from the site root. Any
    // further path is looked up from the root as usual, so "/v/7/7/a%20b%23c.bytes" on the next
    // line gives the file in folder 7.
    EXPECT_EQ(get(beta["url"].get<std::string>() + "/res_version.bytes?63900000000"), "7|3");
    EXPECT_EQ(get(beta["url"].get<std::string>() + "/7/a%20b%23c.bytes?63900000001"), "seven");

    auto main = answerFor("pfid=kya&chid=main&version=1.0&resversion=6&gameVersion=1");
    EXPECT_EQ(main["url"], server->url());
    EXPECT_EQ(get(main["url"].get<std::string>() + "/res_version.bytes"), "6");

    // 2 is below 3, so the rule applies and replaces "update" but leaves "url" alone. 3 is not
    // below 3, and "x" is no number and so fails the comparison too; both keep the default.
    EXPECT_EQ(answerFor("pfid=old&chid=main&resversion=2")["update"], false);
    EXPECT_EQ(answerFor("pfid=old&chid=main&resversion=2")["url"], server->url()) << "laid over the default answer";
    EXPECT_EQ(answerFor("pfid=old&chid=main&resversion=3")["update"], true);
    EXPECT_EQ(answerFor("pfid=old&chid=main&resversion=x")["update"], true);

    // Only numbered bases exist, each only for a published version file.
    for (const char* path : {"/v/9/res_version.bytes", "/v/x/res_version.bytes", "/v/7/../res_version.bytes",
                             "/v/7/%2e%2e/res_version.bytes", "/v//res_version.bytes"}) {
        EXPECT_EQ(Status(path), 404) << path;
    }
}

// The answer of a real deployment names the CDN and fallback hosts; a
// version rule gives each of them the version base.
TEST_F(ServeTest, VersionRuleGivesEveryHostOfTheAnswerTheVersionBase) {
    ServeOptions options;
    options.root = site();
    options.answer = R"({"url": "http://cdn.invalid/res/", "urls": ["http://a.invalid", "http://b.invalid/x/"], "state": 2})";
    options.rules = R"({"rules": [{"chid": "beta", "version": 7}]})";
    server = std::make_unique<DevServer>(std::move(options));
    thread = std::thread([this] { server->Run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    auto response = client->Post("/check_version", "chid=beta", "application/x-www-form-urlencoded");
    ASSERT_TRUE(response);
    EXPECT_EQ(nlohmann::json::parse(response->body), nlohmann::json::parse(R"({"url": "http://cdn.invalid/res/v/7",
        "urls": ["http://a.invalid/v/7", "http://b.invalid/x/v/7"], "state": 2})"));
}

TEST_F(ServeTest, RulesThatSayNothingClearAreRefused) {
    // Each message names the place of the mistake, with the rule's index counted from 0, and is
    // compared in full, so rewording one means changing it here as well. 101 is the first whole
    // share above the range, and "30" fails because it is a string.
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "rules: not a JSON object"},
        {R"({"rule": []})", R"(rules: unknown field "rule")"},
        {R"({"rules": [{"chid": "beta"}]})", R"(rules: rules[0]: needs "version" or "answer")"},
        {R"({"rules": [{"chd": "beta", "version": 7}]})", R"(rules: rules[0]: unknown field "chd")"},
        {R"({"rules": [{"chid": 3, "version": 7}]})", "rules: rules[0].chid: must be a string or a list of strings"},
        {R"({"rules": [{"version": -1}]})", "rules: rules[0].version: must be a version number, 0 or more"},
        {R"({"rules": [{"resversion": "~7", "version": 7}]})",
         R"(rules: rules[0].resversion: must be a number or a comparison such as "<7")"},
        {R"({"rules": [{"answer": [1]}]})", "rules: rules[0].answer: must be a JSON object"},
        {R"({"rules": [{"percent": 101, "version": 7}]})", "rules: rules[0].percent: must be a share from 0 to 100"},
        {R"({"rules": [{"percent": "30", "version": 7}]})", "rules: rules[0].percent: must be a share from 0 to 100"},
    };
    for (const auto& [rules, message] : cases) {
        SCOPED_TRACE(rules);
        ServeOptions options;
        options.root = site();
        options.rules = rules;
        try {
            DevServer refused(std::move(options));
            ADD_FAILURE() << "accepted";
        } catch (const ServeError& error) {
            EXPECT_EQ(error.failure(), ServeFailure::Usage);
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

// [SECTION] request lines and start-up failures

TEST_F(ServeTest, LogsOneLinePerRequest) {
    Start();
    ASSERT_EQ(Status("/res_version.bytes?1"), 200);
    ASSERT_EQ(Status("/nothere"), 404);
    ASSERT_TRUE(client->Post("/check_version", "", "application/x-www-form-urlencoded"));
    // HEAD sends no body, so its line ends in 0 although the file has 200000 bytes.
    ASSERT_TRUE(client->Head("/7/ui/main.assetbundle"));
    // "%0A" and "%1B" decode to a line feed and an escape character. The log has to write them as
    // "\n" and "\x1b", or one request could fill two lines or send control codes to a terminal.
    EXPECT_EQ(Status("/a%0Ab%1B"), 404);
    std::string answer = server->answer();
    // A line is written once its answer has gone out, on the thread of its
    // connection, so the next request's line may come first.
    std::vector<std::string> lines = log.WaitFor(5);
    // Sorting both lists makes the comparison independent of the order in which the lines arrived,
    // while a lost, doubled or altered line still fails it.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {
        "GET /res_version.bytes 200 3",
        "GET /nothere 404 10",
        "POST /check_version 200 " + std::to_string(answer.size()),
        "HEAD /7/ui/main.assetbundle 200 0",
        "GET /a\\nb\\x1b 404 0",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(ServeTest, StartUpFailures) {
    Start();
    // Asks for the port the fixture's server already holds. The constructor reports this as
    // Failure and not as Usage, since the options themselves are well formed.
    ServeOptions taken;
    taken.root = site();
    taken.port = server->port();
    try {
        DevServer second(taken);
        ADD_FAILURE() << "bound a port in use";
    } catch (const ServeError& error) {
        EXPECT_EQ(error.failure(), ServeFailure::Failure);
    }

    ServeOptions missing;
    missing.root = dir.path() / "nothere";
    // The braces matter: with parentheses, `DevServer(missing);` would declare a new variable
    // called `missing` instead of building a server from the options.
    EXPECT_THROW(DevServer{missing}, ServeError);
}

TEST_F(ServeTest, StopBeforeRunEndsRunAtOnce) {
    ServeOptions options;
    options.root = site();
    DevServer early(options);
    // The stop has to be remembered, because Run is called afterwards on the test's own thread and
    // nobody would be left to end it.
    early.Stop();
    EXPECT_TRUE(early.Run());
}

// [SECTION] the command

struct Process {
    // `status` is the raw value from waitpid and has to be read with WIFEXITED, WEXITSTATUS and
    // the like.
    pid_t pid = -1;
    int status = 0;
};

// Waits a bounded time for the file, then for the process; a process that
// does not end is killed, so a fault fails the test instead of hanging it.
bool WaitForFile(const fs::path& file) {
    // Up to 1000 steps of 10 ms, about ten seconds. An existing but empty file is waited on
    // further, since it can be seen before the port number has been written.
    for (int i = 0; i < 1000 && !(fs::exists(file) && fs::file_size(file) > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(file);
}

bool WaitForExit(Process& process) {
    for (int i = 0; i < 1000; ++i) {
        // With WNOHANG waitpid returns 0 while the child still runs and its pid once it has ended.
        if (waitpid(process.pid, &process.status, WNOHANG) == process.pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(process.pid, SIGKILL);
    // Blocks until the killed child is gone and collects it, so no zombie process is left behind.
    waitpid(process.pid, &process.status, 0);
    return false;
}

class ServeCommand : public ServeTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServeCommand, ServesUntilTheSignalAndExitsCleanly) {
    fs::path portFile = dir.path() / "port";
    fs::path out = dir.path() / "out.txt";
    fs::path err = dir.path() / "err.txt";
    // Port 0 lets the system pick a free port, and the port file is how the test learns which one
    // it was.
    std::vector<std::string> args = {HOTSTART_TOOL_PATH, "serve", "--server", site().string(), "--port", "0",
                                     "--port-file", portFile.string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which therefore must stay unchanged until the
    // process has been spawned. The list has to end with a null pointer.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Process process;
    // posix_spawn returns the error number itself, 0 for success, so errno is not consulted.
    ASSERT_EQ(posix_spawn(&process.pid, HOTSTART_TOOL_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    ASSERT_TRUE(WaitForFile(portFile)) << ReadWholeFile(err);
    int port = std::stoi(ReadWholeFile(portFile));
    httplib::Client client("127.0.0.1", port);
    auto response = client.Get("/res_version.bytes");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "7|3");
    // Closes any connection the client still holds, so the shutdown below does not depend on it.
    client.stop();

    kill(process.pid, GetParam());
    ASSERT_TRUE(WaitForExit(process)) << "still running after the signal";
    // A process that the signal killed outright also ends in time; only a normal exit shows that
    // the command caught the signal and shut down by itself.
    ASSERT_TRUE(WIFEXITED(process.status)) << "ended by signal " << WTERMSIG(process.status);
    EXPECT_EQ(WEXITSTATUS(process.status), 0) << ReadWholeFile(err);
    std::string expected = "serving " + site().string() + " at http://127.0.0.1:" + std::to_string(port) + "\n" +
                           "stopped (" + (GetParam() == SIGINT ? "SIGINT" : "SIGTERM") + ")\n";
    EXPECT_EQ(ReadWholeFile(out), expected);
    // Request lines go to stderr and the start and stop messages to stdout, so each file is
    // checked for its exact content.
    EXPECT_EQ(ReadWholeFile(err), "GET /res_version.bytes 200 3\n");
}

// The last argument names each case after its signal, so a failure reads "SIGINT" or "SIGTERM" and
// not an index.
INSTANTIATE_TEST_SUITE_P(Serve, ServeCommand, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST_F(ServeTest, CommandRefusesBadArguments) {
    EXPECT_EQ(RunCommand({"serve", "--server", site().string(), "--answer-json", "[]"}).code,
              static_cast<int>(ServeFailure::Usage));
    EXPECT_EQ(RunCommand({"serve", "--server", site().string(), "--answer", (dir.path() / "none.json").string()}).code,
              static_cast<int>(ServeFailure::Usage));
    // Each option would be acceptable in form, but the answer may be given only once. This and the
    // port above 65535 end with the command line's own usage code, while a bad answer text or
    // folder gives the server's.
    EXPECT_EQ(RunCommand({"serve", "--server", site().string(), "--answer", "a", "--answer-json", "{}"}).code,
              hotstart::tool::kUsageExit);
    EXPECT_EQ(RunCommand({"serve", "--server", site().string(), "--port", "70000"}).code, hotstart::tool::kUsageExit);
    auto missing = RunCommand({"serve", "--server", (dir.path() / "nothere").string()});
    EXPECT_EQ(missing.code, static_cast<int>(ServeFailure::Usage));
    EXPECT_NE(missing.err.find("hotstart serve: error: the server folder"), std::string::npos) << missing.err;
}

}  // namespace
