// The seam under the web requests: which requests a host's transport is
// given, what the engine keeps (lanes, time limits, the outcome) when the
// transport is driven by hand, and a transport that refuses, stalls or
// calls after it was told to stop.
#include "hotstart/engine/web_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/web_request_test_support.h"
#include "hotstart/engine/web_request.h"
#include "support/temp_dir.h"

using namespace hotstart;

using engine::WebAnswerHead;
using engine::WebExchangeRequest;
using engine::WebExchangeSink;
using engine::WebRequest;
using Result = engine::WebRequest::Result;
using namespace web_request_test;

namespace {

// A transport the test answers by hand: each exchange waits, with its
// request and sink, until the test calls the sink.
class HandTransport : public engine::WebTransport {
public:
    struct Exchange : engine::WebExchange {
        WebExchangeRequest request;
        std::shared_ptr<WebExchangeSink> sink;
        std::atomic<bool> cancelled{false};
        void Cancel() override { cancelled = true; }
        void Answer(const std::string& body, long status = 200) {
            WebAnswerHead head{.status = status, .reason = "OK", .httpVersion = 11,
                               .contentLength = std::int64_t(body.size())};
            ASSERT_TRUE(sink->OnHead(head));
            ASSERT_TRUE(sink->OnBody({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
            sink->OnEnd(std::nullopt);
        }
    };

    std::shared_ptr<engine::WebExchange> Start(WebExchangeRequest request,
                                               std::shared_ptr<WebExchangeSink> sink) override {
        const std::string way = refusing();
        if (way == "throw") throw std::runtime_error("no radio");
        if (way == "null") return nullptr;
        auto exchange = std::make_shared<Exchange>();
        exchange->request = std::move(request);
        exchange->sink = std::move(sink);
        std::lock_guard<std::mutex> lock(mutex);
        started.push_back(exchange);
        return exchange;
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return started.size();
    }
    std::shared_ptr<Exchange> at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return started.at(i);
    }

    void Refuse(std::string way) {
        std::lock_guard<std::mutex> lock(mutex);
        refuse = std::move(way);
    }
    std::string refusing() {
        std::lock_guard<std::mutex> lock(mutex);
        return refuse;
    }

    std::string refuse;  // guarded by mutex
    std::mutex mutex;
    std::deque<std::shared_ptr<Exchange>> started;
};

class WebTransportTest : public ::testing::Test {
protected:
    void SetUp() override { WebRequest::UseTransport(transport); }
    void TearDown() override {
        WebRequest::UseTransport(nullptr);
        WebRequest::SetDefaultLimits({});
    }
    std::shared_ptr<HandTransport> transport = std::make_shared<HandTransport>();
};

}  // namespace

// http and https go to the host's stack, files never do; null restores the
// built-in one.
TEST_F(WebTransportTest, TheHostsTransportIsAskedForHttpOnly) {
    TempDir dir;
    const auto file = dir.Write("a.txt", "local");
    auto local = WebRequest::Get(file.string());
    auto fileUrl = WebRequest::Get("file://" + file.string());
    ASSERT_TRUE(WaitDone(*local));
    ASSERT_TRUE(WaitDone(*fileUrl));
    EXPECT_EQ(local->text(), "local");
    EXPECT_EQ(fileUrl->text(), "local");
    EXPECT_EQ(transport->count(), 0u);

    auto form = WebRequest::PostForm("https://example.invalid/check", {{"pfid", "a b"}});
    ASSERT_TRUE(WaitFor([&] { return transport->count() == 1; }));
    const auto exchange = transport->at(0);
    EXPECT_EQ(exchange->request.method, "POST");
    EXPECT_EQ(exchange->request.url, "https://example.invalid/check");
    EXPECT_EQ(exchange->request.body, "pfid=a%20b");
    exchange->Answer("{\"update\":1}");
    ASSERT_TRUE(WaitDone(*form));
    EXPECT_EQ(form->result(), Result::Success);
    EXPECT_EQ(form->text(), "{\"update\":1}");
    EXPECT_EQ(form->httpVersion(), 11);

    WebRequest::UseTransport(nullptr);
    auto refused = WebRequest::Get("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x");
    ASSERT_TRUE(WaitDone(*refused));
    EXPECT_EQ(refused->result(), Result::ConnectionError);
    EXPECT_EQ(transport->count(), 1u) << "the built-in transport was not restored";
}

// The engine keeps the lanes and the outcome whatever moves the bytes: one
// at a time in the order made, the next handed over as one ends; an error
// status keeps its text.
TEST_F(WebTransportTest, ALaneHandsItsRequestsOverOneAtATime) {
    std::vector<std::shared_ptr<WebRequest>> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(WebRequest::Get("http://cdn.invalid/" + std::to_string(i), {.lane = 7}));
    }
    ASSERT_TRUE(WaitFor([&] { return transport->count() == 1; }));
    EXPECT_FALSE(requests[1]->started());
    transport->at(0)->Answer("zero");
    ASSERT_TRUE(WaitFor([&] { return transport->count() == 2; }));
    EXPECT_EQ(transport->at(1)->request.url, "http://cdn.invalid/1");
    transport->at(1)->Answer("missing", 404);
    ASSERT_TRUE(WaitFor([&] { return transport->count() == 3; }));
    transport->at(2)->Answer("two");
    for (auto& r : requests) ASSERT_TRUE(WaitDone(*r));
    EXPECT_EQ(requests[0]->text(), "zero");
    EXPECT_EQ(requests[1]->result(), Result::ProtocolError);
    EXPECT_EQ(requests[1]->error(), std::optional<std::string>("HTTP/1.1 404 Not Found"));
    EXPECT_EQ(requests[2]->text(), "two");
}

// A transport that never answers is ended by the stall limit, told to
// cancel, and what it calls afterwards is refused; one that refuses to start
// ends the request at once.
TEST_F(WebTransportTest, ATransportThatStallsOrRefusesEndsTheRequest) {
    auto stalled = WebRequest::Get("http://cdn.invalid/a", {.stallSeconds = 0.3});
    ASSERT_TRUE(WaitDone(*stalled));
    EXPECT_EQ(stalled->result(), Result::ConnectionError);
    EXPECT_EQ(stalled->error(), std::optional<std::string>("no data for 0.3 s"));
    const auto exchange = transport->at(0);
    EXPECT_TRUE(exchange->cancelled);
    EXPECT_FALSE(exchange->sink->OnHead({.status = 200}));
    exchange->sink->OnEnd(std::nullopt);
    EXPECT_EQ(stalled->error(), std::optional<std::string>("no data for 0.3 s"));

    auto aborted = WebRequest::Get("http://cdn.invalid/b");
    ASSERT_TRUE(WaitFor([&] { return transport->count() == 2; }));
    aborted->Dispose();
    EXPECT_TRUE(WaitFor([&] { return transport->at(1)->cancelled.load(); }));

    for (const char* way : {"throw", "null"}) {
        SCOPED_TRACE(way);
        transport->Refuse(way);
        auto refused = WebRequest::Get("http://cdn.invalid/c");
        ASSERT_TRUE(WaitDone(*refused));
        EXPECT_EQ(refused->result(), Result::ConnectionError);
        EXPECT_EQ(refused->error()->rfind("the transport refused the request", 0), 0u) << *refused->error();
    }
}
