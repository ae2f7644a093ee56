// Web requests against the fault-injecting server on 127.0.0.1: time limits,
// byte limits, resume and digests, and redirects. What the engine keeps
// whatever the HTTP stack (time limits, byte limits, resume, digests) runs
// twice: over the built-in transport and over a host's own
// (host_transport.h).
#include "hotstart/engine/web_request.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/host_transport.h"
#include "engine/web_request_test_support.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

using namespace hotstart;

using engine::WebRequest;
using Result = engine::WebRequest::Result;
using namespace web_request_test;

// [SECTION] time limits

namespace {

// A listener whose accept queue is full: a connection to it is never set up.
class FullBacklog {
public:
    FullBacklog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Never accepted: these fill the queue, later handshakes get no answer.
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
    }
    ~FullBacklog() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

class WebRequestFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        body = BinaryBody(256 * 1024);
        dir.Write("files/a.bin", body);
        server = std::make_unique<FaultServer>((dir.path() / "files").string());
    }
    void TearDown() override { WebRequest::SetDefaultLimits({}); }
    std::string Url(const std::string& path) const { return server->url() + path; }

    TempDir dir;
    std::string body;
    std::unique_ptr<FaultServer> server;
};

// The same faults over each transport: the built-in one and a host's own.
class WebRequestEveryTransportTest : public WebRequestFaultTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        WebRequestFaultTest::SetUp();
        if (GetParam() == "host") {
            transport = std::make_shared<HostTransport>();
            WebRequest::UseTransport(transport);
        }
    }
    void TearDown() override {
        WebRequest::UseTransport(nullptr);
        // Every exchange went through the host's stack, none around it.
        if (transport) EXPECT_GT(transport->started(), 0);
        WebRequestFaultTest::TearDown();
    }

    std::shared_ptr<HostTransport> transport;
};

INSTANTIATE_TEST_SUITE_P(Transports, WebRequestEveryTransportTest, ::testing::Values("builtIn", "host"),
                         [](const auto& info) { return info.param; });

// A server that takes the request and then sends nothing, before the status
// or in the middle of the body, ends the request once the stall limit has
// passed without a byte; the bytes that came stay in the body file.
TEST_P(WebRequestEveryTransportTest, AStalledAnswerEndsAsAConnectionErrorAfterTheStallLimit) {
    server->InjectFault("/a.bin", Fault::Stall, 1);
    server->InjectFault("/b.bin", Fault::StallMidBody, 1);
    server->InjectFault("/check_version", Fault::Stall, 1);
    dir.Write("files/b.bin", body);
    const auto part = (dir.path() / "b.part").string();
    const auto start = std::chrono::steady_clock::now();
    auto beforeStatus = WebRequest::Get(Url("/a.bin"), {.stallSeconds = 0.5});
    auto midBody = WebRequest::Get(Url("/b.bin"), {.bodyFile = part, .stallSeconds = 0.5});
    auto post = WebRequest::PostForm(Url("/check_version"), {{"pfid", "kya"}}, {.stallSeconds = 0.5});
    for (auto* request : {&beforeStatus, &midBody, &post}) {
        SCOPED_TRACE((*request)->url());
        ASSERT_TRUE(WaitDone(**request));
        EXPECT_EQ((*request)->result(), Result::ConnectionError);
        EXPECT_EQ((*request)->error(), std::optional<std::string>("no data for 0.5 s"));
    }
    EXPECT_GE(SecondsSince(start), 0.5) << "ended before the limit";
    EXPECT_EQ(beforeStatus->responseCode(), 0);
    EXPECT_EQ(midBody->responseCode(), 200);
    EXPECT_EQ(ReadWholeFile(part), body.substr(0, body.size() / 2));
}

// The stall limit counts from the last byte, not from the start: a slow but
// steady answer that takes longer than the limit arrives whole.
TEST_P(WebRequestEveryTransportTest, ASteadyAnswerLongerThanTheStallLimitArrivesWhole) {
    server->InjectFault("/a.bin", Fault::Slow, 1);
    const auto start = std::chrono::steady_clock::now();
    auto request = WebRequest::Get(Url("/a.bin"), {.stallSeconds = 0.3});
    ASSERT_TRUE(WaitDone(*request));
    ASSERT_EQ(request->result(), Result::Success) << request->error().value_or("");
    EXPECT_GT(SecondsSince(start), 0.3) << "the answer was not slower than the limit; the test shows nothing";
    EXPECT_EQ(request->text(), body);
}

TEST_P(WebRequestEveryTransportTest, DefaultLimitsHoldForLaterRequestsAndEachRequestMayOverrideThem) {
    WebRequest::SetDefaultLimits({.connectTimeoutSeconds = 5, .stallSeconds = 0.3});
    EXPECT_EQ(WebRequest::DefaultLimits().stallSeconds, 0.3);
    server->InjectFault("/a.bin", Fault::Stall, 2);
    auto byDefault = WebRequest::Get(Url("/a.bin"));
    auto overridden = WebRequest::Get(Url("/a.bin"), {.stallSeconds = 0.6});
    ASSERT_TRUE(WaitDone(*byDefault));
    ASSERT_TRUE(WaitDone(*overridden));
    EXPECT_EQ(byDefault->error(), std::optional<std::string>("no data for 0.3 s"));
    EXPECT_EQ(overridden->error(), std::optional<std::string>("no data for 0.6 s"));
}

TEST_F(WebRequestFaultTest, AConnectionThatIsNeverSetUpEndsAtTheConnectTimeout) {
    FullBacklog unanswered;
    auto request = WebRequest::Get("http://127.0.0.1:" + std::to_string(unanswered.port()) + "/a.bin",
                                   {.connectTimeoutSeconds = 0.3, .stallSeconds = 30});
    ASSERT_TRUE(WaitDone(*request));
    EXPECT_EQ(request->result(), Result::ConnectionError);
    // curl's text, "Connection timeout after 300 ms" or "Failed to connect
    // ... after 300 ms: Timeout was reached", depending on the phase.
    std::string error = request->error().value_or("");
    std::transform(error.begin(), error.end(), error.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(error.find("timeout"), std::string::npos) << error;
}

// The test server itself: stalled answers never hold up its shutdown, and
// the clients they stalled see the connection end.
TEST_F(WebRequestFaultTest, TheServerStopsAtOnceWhileAnswersAreStalled) {
    server->InjectFault("/a.bin", Fault::Stall, 1);
    dir.Write("files/b.bin", body);
    server->InjectFault("/b.bin", Fault::StallMidBody, 1);
    auto stalled = WebRequest::Get(Url("/a.bin"), {.stallSeconds = 30});
    auto midBody = WebRequest::Get(Url("/b.bin"), {.stallSeconds = 30});
    ASSERT_TRUE(WaitFor([&] { return server->RequestCount("/a.bin") == 1 && midBody->responseCode() == 200; }));
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(SecondsSince(start), 20.0) << "shutdown waited for a stalled answer";
    ASSERT_TRUE(WaitDone(*stalled));
    ASSERT_TRUE(WaitDone(*midBody));
    EXPECT_NE(stalled->result(), Result::Success);
    EXPECT_NE(midBody->result(), Result::Success);
}

// [SECTION] byte limits

// A body past the limit ends the request at once: an announced length
// before a byte is written, an endless body as it passes the limit. The
// server sees the connection close long before it has sent its body.
TEST_P(WebRequestEveryTransportTest, ABodyPastTheLimitEndsTheRequestAndNeverGrowsTheFilePastIt) {
    struct Case {
        const char* what;
        std::string path;
        Fault fault;
        bool toFile;
        bool post;
    };
    const Case cases[] = {
        {"announced, to a file", "/a.bin", Fault::Oversized, true, false},
        {"endless, to a file", "/a.bin", Fault::EndlessBody, true, false},
        {"endless, in memory", "/a.bin", Fault::EndlessBody, false, false},
        {"endless version-check answer", "/check_version", Fault::EndlessBody, false, true},
        {"announced version-check answer", "/check_version", Fault::Oversized, false, true},
    };
    const std::uint64_t limit = body.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->ClearRequests();
        server->InjectFault(c.path, c.fault, 1);
        const auto part = (dir.path() / "limited.part").string();
        WebRequest::Options options{.bodyFile = c.toFile ? part : "", .maxBytes = limit};
        auto request = c.post ? WebRequest::PostForm(Url(c.path), {{"pfid", "kya"}}, options)
                              : WebRequest::Get(Url(c.path), options);
        ASSERT_TRUE(WaitDone(*request));
        EXPECT_EQ(request->result(), Result::DataProcessingError);
        EXPECT_EQ(request->error(), "Response body larger than " + std::to_string(limit) + " bytes");
        if (c.toFile) {
            auto grown = std::filesystem::file_size(part);
            EXPECT_LE(grown, limit);
            if (c.fault == Fault::Oversized) EXPECT_EQ(grown, 0u) << "written before the length was checked";
        }
        EXPECT_LT(server->BytesSent(c.path), 64u << 20) << "the transfer went on past the limit";
    }
}

TEST_P(WebRequestEveryTransportTest, ABodyOfExactlyTheLimitArrives) {
    const auto part = (dir.path() / "exact.part").string();
    auto toFile = WebRequest::Get(Url("/a.bin"), {.bodyFile = part, .maxBytes = body.size()});
    auto inMemory = WebRequest::Get(Url("/a.bin"), {.maxBytes = body.size()});
    ASSERT_TRUE(WaitDone(*toFile));
    ASSERT_TRUE(WaitDone(*inMemory));
    EXPECT_EQ(toFile->result(), Result::Success) << toFile->error().value_or("");
    EXPECT_EQ(ReadWholeFile(part), body);
    EXPECT_EQ(inMemory->text(), body);
}

// [SECTION] resume and digests

namespace {
std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}
}  // namespace

TEST_P(WebRequestEveryTransportTest, TheDigestIsMadeAsTheBodyArrives) {
    const auto part = (dir.path() / "digest.part").string();
    auto toFile = WebRequest::Get(Url("/a.bin"), {.bodyFile = part, .md5 = true});
    auto inMemory = WebRequest::Get(Url("/a.bin"), {.md5 = true});
    auto without = WebRequest::Get(Url("/a.bin"));
    server->InjectFault("/b.bin", Fault::CutMidBody, 1);
    dir.Write("files/b.bin", body);
    auto failed = WebRequest::Get(Url("/b.bin"), {.md5 = true});
    for (auto* r : {&toFile, &inMemory, &without, &failed}) ASSERT_TRUE(WaitDone(**r));
    ASSERT_EQ(toFile->result(), Result::Success) << toFile->error().value_or("");
    EXPECT_EQ(toFile->md5(), Md5Hex(body));
    EXPECT_EQ(toFile->bodyLength(), body.size());
    EXPECT_EQ(inMemory->md5(), Md5Hex(body));
    EXPECT_EQ(without->md5(), std::nullopt);
    EXPECT_EQ(without->bodyLength(), body.size());
    EXPECT_NE(failed->result(), Result::Success);
    EXPECT_EQ(failed->md5(), std::nullopt) << "a digest of a cut body";
}

// A file cut half-way is continued with a range request; whatever the
// server makes of the range, the file ends whole, never a whole body
// appended to a part, and the digest covers the whole file.
TEST_P(WebRequestEveryTransportTest, AResumedFileEndsWholeWhateverTheServerMakesOfTheRange) {
    const std::string half = "bytes=" + std::to_string(body.size() / 2) + "-";
    struct Case {
        const char* what;
        std::optional<Fault> fault;  // on the resumed request
        bool staleValidator;
        std::uint64_t resumedFrom;
        std::vector<std::string> ranges;  // of the resumed request(s)
    };
    const Case cases[] = {
        {"206 from the end of the part", std::nullopt, false, body.size() / 2, {half}},
        {"200: the range ignored", Fault::IgnoreRange, false, 0, {half}},
        {"416: sent again whole", Fault::RangeNotSatisfiable, false, 0, {half, ""}},
        {"the file changed: If-Range misses", std::nullopt, true, 0, {half}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto part = (dir.path() / "resumed.part").string();
        server->InjectFault("/a.bin", Fault::CutMidBody, 1);
        auto first = WebRequest::Get(Url("/a.bin"), {.bodyFile = part});
        ASSERT_TRUE(WaitDone(*first));
        ASSERT_NE(first->result(), Result::Success);
        ASSERT_EQ(std::filesystem::file_size(part), body.size() / 2);
        ASSERT_TRUE(first->etag().has_value());

        server->ClearRequests();
        if (c.fault) server->InjectFault("/a.bin", *c.fault, 1);
        const std::string validator = c.staleValidator ? "\"an-older-file\"" : *first->etag();
        auto resumed = WebRequest::Get(Url("/a.bin"), {.bodyFile = part, .resume = true, .ifRange = validator, .md5 = true});
        ASSERT_TRUE(WaitDone(*resumed));
        ASSERT_EQ(resumed->result(), Result::Success) << resumed->error().value_or("");
        EXPECT_EQ(ReadWholeFile(part), body);
        EXPECT_EQ(resumed->resumedFrom(), c.resumedFrom);
        EXPECT_EQ(resumed->md5(), Md5Hex(body));
        EXPECT_EQ(resumed->bodyLength(), body.size());
        EXPECT_EQ(server->RangeHeaders("/a.bin"), c.ranges);
        EXPECT_EQ(resumed->etag(), first->etag());
    }
}

TEST_P(WebRequestEveryTransportTest, AResumeWithoutAValidatorAsksForTheRestAndKeepsThePartOnAnErrorStatus) {
    const auto part = (dir.path() / "resumed.part").string();
    const std::string firstHalf = body.substr(0, body.size() / 2);
    dir.Write("resumed.part", firstHalf);
    server->InjectFault("/a.bin", Fault::ServerError, 1);
    auto failing = WebRequest::Get(Url("/a.bin"), {.bodyFile = part, .resume = true, .ifRange = "\"x\""});
    ASSERT_TRUE(WaitDone(*failing));
    EXPECT_EQ(failing->result(), Result::ProtocolError);
    EXPECT_EQ(ReadWholeFile(part), firstHalf) << "an error answer spoiled the part a later try may continue";

    // Without a validator the rest is asked for all the same (the caller
    // checks the whole file).
    auto noValidator = WebRequest::Get(Url("/a.bin"), {.bodyFile = part, .resume = true, .md5 = true});
    ASSERT_TRUE(WaitDone(*noValidator));
    EXPECT_EQ(noValidator->result(), Result::Success);
    EXPECT_EQ(ReadWholeFile(part), body);
    EXPECT_EQ(noValidator->resumedFrom(), firstHalf.size());
    EXPECT_EQ(noValidator->md5(), Md5Hex(body));
    const std::string range = "bytes=" + std::to_string(firstHalf.size()) + "-";
    EXPECT_EQ(server->RangeHeaders("/a.bin"), (std::vector<std::string>{range, range}));
}

// [SECTION] redirects from the fault server

// The server's redirect is followed to http; to any other scheme it is
// refused with curl's text naming the scheme, and nothing local is read.
TEST_F(WebRequestFaultTest, ARedirectIsFollowedOnlyToHttp) {
    dir.Write("files/b.bin", "the other file");
    const auto secret = dir.Write("secret.txt", "local secret");
    struct Case {
        const char* what;
        std::string location;
        bool followed;
        const char* scheme;
    };
    const Case cases[] = {
        {"to http", server->url() + "/b.bin", true, ""},
        {"to a local file", "file://" + secret.string(), false, "file"},
        {"to ftp", "ftp://127.0.0.1/x", false, "ftp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->InjectRedirect("/a.bin", c.location, 1);
        auto request = WebRequest::Get(Url("/a.bin"));
        ASSERT_TRUE(WaitDone(*request));
        if (c.followed) {
            EXPECT_EQ(request->result(), Result::Success) << request->error().value_or("");
            EXPECT_EQ(request->text(), "the other file");
            continue;
        }
        EXPECT_EQ(request->result(), Result::ConnectionError);
        EXPECT_NE(request->error().value_or("").find(c.scheme), std::string::npos) << request->error().value_or("");
        EXPECT_EQ(request->text().find("local secret"), std::string::npos);
    }
}
