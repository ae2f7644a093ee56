// Web requests against real files and a real HTTP server on 127.0.0.1:
// bodies, lanes, TLS and HTTP/2. Time and byte limits, resume and the
// fault server's redirects are web_request_fault_test.cpp.
#include "hotstart/engine/web_request.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "hotstart/engine/application.h"
#include "engine/web_request_test_support.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

using namespace hotstart;

using engine::WebRequest;
using Result = engine::WebRequest::Result;
using namespace web_request_test;


// [SECTION] files and failures that need no server

class WebRequestFileTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT has left the test body early. A reset written at the end of the
    // test that sets streamingAssetsPath would be skipped in that case, and the path would reach
    // the next test.
    void TearDown() override { engine::Application::Reset(); }
    TempDir dir;
};

// Each case names a file with the same 23 bytes, once per accepted spelling of an address, so one
// set of checks fits them all.
TEST_F(WebRequestFileTest, ReadsFileUrlsAndPlainPaths) {
    // The length is passed because the text holds a zero byte, where the const char* constructor
    // would stop. It adds up as 9 bytes for the first line with its newline, 7 for "binary ", the
    // zero at index 16, 0xff at index 17 and 5 for " tail".
    const std::string content("line one\nbinary \0\xff tail", 23);
    dir.Write("packaged/AssetBundles/res_version.bytes", content);
    // In a URL, '%' starts an escape, '#' a fragment and '?' a query. The file is found only if a
    // plain path is used literally and not parsed as a URL.
    dir.Write("odd name %#?.txt", content);
    // The folder that the relative case is resolved against; the other cases give the full path
    // and do not depend on it.
    engine::Application::set_streamingAssetsPath((dir.path() / "packaged").string());

    struct Case {
        const char* what;
        std::string url;
    };
    const Case cases[] = {
        {"relative plain path", "AssetBundles/res_version.bytes"},
        {"absolute plain path", (dir.path() / "packaged/AssetBundles/res_version.bytes").string()},
        {"file url", "file://" + (dir.path() / "packaged/AssetBundles/res_version.bytes").string()},
        {"plain path with url characters", (dir.path() / "odd name %#?.txt").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = WebRequest::Get(c.url);
        ASSERT_TRUE(WaitDone(*request));
        EXPECT_EQ(request->result(), Result::Success);
        EXPECT_EQ(request->error(), std::nullopt);
        EXPECT_EQ(request->text(), content);
        // An ASSERT, because the next line indexes the bytes and must not run on a short body.
        ASSERT_EQ(request->bytes().size(), content.size());
        // Index 17 is the byte after the embedded zero, so this fails if the body was cut at the
        // zero or passed through a text conversion.
        EXPECT_EQ(request->bytes()[17], 0xff);
        EXPECT_FLOAT_EQ(request->downloadProgress(), 1.0f);
    }
}

// Files, sockets and unknown schemes report failure alike: ConnectionError, a non-empty message
// and an empty body. A caller can therefore treat every address kind the same way.
TEST_F(WebRequestFileTest, FailuresWithoutAnAnswerAreConnectionErrors) {
    struct Case {
        const char* what;
        std::string url;
    };
    const Case cases[] = {
        {"missing plain path", (dir.path() / "missing.bytes").string()},
        {"missing file url", "file://" + (dir.path() / "missing.bytes").string()},
        {"refused connection", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x"},
        {"scheme that is not served", "gopher://127.0.0.1/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = WebRequest::Get(c.url);
        ASSERT_TRUE(WaitDone(*request));
        EXPECT_EQ(request->result(), Result::ConnectionError);
        ASSERT_TRUE(request->error().has_value());
        EXPECT_FALSE(request->error()->empty());
        EXPECT_TRUE(request->text().empty());
    }
}

TEST_F(WebRequestFileTest, RefusedConnectionCarriesCurlsText) {
    // The port is kept in a variable because the message is searched for it below.
    int port = ClosedPort();
    auto request = WebRequest::Get("http://127.0.0.1:" + std::to_string(port) + "/res_version.bytes");
    ASSERT_TRUE(WaitDone(*request));
    ASSERT_EQ(request->result(), Result::ConnectionError);
    ASSERT_TRUE(request->error().has_value());
    // The expected words are asked of libcurl itself, so the check follows the wording of the
    // library that is linked in.
    EXPECT_NE(request->error()->find(curl_easy_strerror(CURLE_COULDNT_CONNECT)), std::string::npos) << *request->error();
    EXPECT_NE(request->error()->find(std::to_string(port)), std::string::npos) << *request->error();
    // No status line ever arrived, so the code stays 0 and cannot be confused with an HTTP status.
    EXPECT_EQ(request->responseCode(), 0);
}

TEST_F(WebRequestFileTest, DisposeReleasesTheBodyButASharedCopyLives) {
    auto path = dir.Write("a.bytes", "payload");
    auto request = WebRequest::Get(path.string());
    ASSERT_TRUE(WaitDone(*request));
    // Taken before Dispose, since afterwards sharedBytes() gives null. This pointer is what keeps
    // the body alive from then on.
    auto shared = request->sharedBytes();
    ASSERT_NE(shared, nullptr);
    // Equal data pointers show that sharing hands out the same buffer and makes no copy.
    EXPECT_EQ(shared->data(), request->text().data()) << "the shared body must be the body itself";

    request->Dispose();
    // The second call checks that Dispose may be repeated without changing anything.
    request->Dispose();
    EXPECT_TRUE(request->isDone());
    // Disposing a finished request drops only its body; the outcome stays Success. Disposing a
    // running one turns it into an aborted request, as DisposeAbortsARunningTransfer checks.
    EXPECT_EQ(request->result(), Result::Success);
    EXPECT_EQ(request->error(), std::nullopt);
    EXPECT_TRUE(request->text().empty());
    EXPECT_EQ(request->sharedBytes(), nullptr);
    EXPECT_EQ(*shared, "payload");
}

// An empty address is also an empty relative path, and joined to a base folder that would name the
// folder itself. Only the failure and the presence of an error are pinned here, not which kind of
// failure it is.
TEST(WebRequestEdgeTest, EmptyUrlFailsInsteadOfReadingAFolder) {
    auto request = WebRequest::Get("");
    ASSERT_TRUE(WaitDone(*request));
    EXPECT_NE(request->result(), Result::Success);
    EXPECT_TRUE(request->error().has_value());
}

// [SECTION] a real HTTP server

namespace {

// A gate the slow routes wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // The flag changes under the mutex, so a waiter that has just seen it false cannot go to sleep
    // after the notification and miss it. All waiters are woken because several requests can wait
    // at one gate.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Wakes nobody: it only makes later calls of Wait block. Tests call it before they make their
    // requests, since an earlier test may have left the gate open.
    void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    // False when the gate stayed shut (the server gives up on the client).
    bool Wait() {
        // wait_for releases the mutex while it sleeps, which lets Open get in. It returns the
        // predicate's value: true at once if the gate is already open, false if it is still shut
        // after 20 seconds.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
    }
};

// Shared by the server's worker threads and the test thread. The mutex guards the ports, the form
// fields and the held counters; each gate has its own mutex, and slowAborted is atomic so that it
// can be polled without a lock.
struct ServerState {
    std::mutex mutex;
    std::vector<int> clientPorts;
    std::string formBody, formContentType, spaced;
    Gate halfway;
    // The requests held at /held: how many at once, and the order they came.
    Gate held;
    // heldNow rises and falls with the requests inside the handler; heldMost only rises until a
    // test sets it back to 0.
    int heldNow = 0, heldMost = 0;
    std::vector<int> heldOrder;
    std::atomic<bool> slowAborted{false};
};

}  // namespace

class WebRequestServerTest : public ::testing::Test {
protected:
    // One server serves the whole suite, so its state carries over from test to test. A test that
    // counts something clears that part first.
    static void SetUpTestSuite() {
        state = new ServerState();
        server = new httplib::Server();
        // Idle keep-alive connections hold a worker each; enough workers that
        // connections kept by earlier tests never starve later ones.
        server->new_task_queue = [] { return new httplib::ThreadPool(48); };
        // Several tests count client ports to count connections. If the server closed a connection
        // after a few requests, the client would return on a new port and the counts would go up.
        server->set_keep_alive_max_count(1000);
        server->set_keep_alive_timeout(2);
        server->set_tcp_nodelay(true);
        // The handlers keep references to the state, which is why the state is created before them
        // and deleted after the server.
        Routes(*server, *state);
        // Binding happens before the thread starts, so the port is known here and Url() can use it
        // without waiting for the listener.
        port = server->bind_to_any_port("127.0.0.1");
        listener = new std::thread([] { server->listen_after_bind(); });
        WaitFor([] { return server->is_running(); });
    }
    static void TearDownTestSuite() {
        // Handlers still waiting at a gate are let go first; otherwise shutting down could take
        // until their 20 second limit.
        state->halfway.Open();
        state->held.Open();
        server->stop();
        // The listener thread uses the server and the handlers use the state, so both are deleted
        // only after the join.
        listener->join();
        delete listener;
        delete server;
        delete state;
    }

    static void Routes(httplib::Server& s, ServerState& st) {
        s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello world", "text/plain");
        });
        s.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
            // 1 << 20 is 1 MiB. Tests call BinaryBody again with the same size to get the bytes to
            // compare with.
            res.set_content(BinaryBody(1 << 20), "application/octet-stream");
        });
        // The status is taken from the path: /status/404 answers 404. The body is the same for
        // each status, so tests can see whether it is kept.
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("status body", "text/plain");
        });
        s.Get("/port", [&st](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(st.mutex);
            // The client's source port stands for its connection: requests on one kept connection
            // show the same port, and connections open at the same time show different ones.
            st.clientPorts.push_back(req.remote_port);
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        // The answer counts the requests since clientPorts was cleared.
        s.Get("/order", [&st](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(st.mutex);
            st.clientPorts.push_back(req.remote_port);
            // The push and the count happen under one lock, so each request gets its own number,
            // starting at "1" after a clear.
            res.set_content(std::to_string(st.clientPorts.size()), "text/plain");
        });
        s.Post("/form", [&st](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(st.mutex);
            // The raw body shows how the client escaped the fields, while get_param_value below
            // gives the decoded value. The test checks both sides.
            st.formBody = req.body;
            st.formContentType = req.get_header_value("Content-Type");
            st.spaced = req.get_param_value("spaced");
            res.set_content("{\"update\":1}", "application/json");
        });
        // 64 KiB announced; the second half waits for the test.
        s.Get("/halfway", [&st](const httplib::Request&, httplib::Response& res) {
            // The fixed length is announced as Content-Length, from which the client can work out
            // its progress. The provider is called again until 65536 bytes are written: first at
            // offset 0, then at 32768, where it waits at the gate.
            res.set_content_provider(65536, "application/octet-stream",
                                     [&st](size_t offset, size_t, httplib::DataSink& sink) {
                                         // A false return ends the transfer early, so if the gate
                                         // is never opened the client gets a short body and not an
                                         // endless wait.
                                         if (offset == 32768 && !st.halfway.Wait()) return false;
                                         std::string half(32768, 'h');
                                         return sink.write(half.data(), half.size());
                                     });
        });
        // Endless, a little at a time, until the client goes away.
        s.Get("/slow", [&st](const httplib::Request&, httplib::Response& res) {
            // Chunked, so no length is announced and the body has no end of its own. The only way
            // out of this handler is a failed write.
            res.set_chunked_content_provider("application/octet-stream", [&st](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::string chunk(1024, 's');
                // A write can still succeed for a moment after the client has gone, because the
                // socket buffers take it. Tests therefore poll slowAborted and do not read it just
                // once.
                if (!sink.write(chunk.data(), chunk.size())) {
                    st.slowAborted = true;
                    return false;
                }
                return true;
            });
        });
        // Waits at the gate; counts the requests waiting together.
        s.Get("/held", [&st](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers only the bookkeeping and is released before the gate. Held
                // across the wait, it would stop a second request from being counted, and heldMost
                // could never pass 1.
                std::lock_guard<std::mutex> lock(st.mutex);
                // This is the order in which the handlers got the lock. Requests running at the
                // same time may be recorded in another order than they were sent.
                st.heldOrder.push_back(std::stoi(req.get_param_value("id")));
                st.clientPorts.push_back(req.remote_port);
                // The increment comes before the comparison, so the request counts itself. Three
                // waiting together give 1, 2, 3; if one leaves and another arrives, heldNow goes
                // to 2 and back to 3 while heldMost stays 3.
                st.heldMost = std::max(st.heldMost, ++st.heldNow);
            }
            // The result is not used: after 20 seconds at a shut gate the request is answered all
            // the same.
            st.held.Wait();
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                --st.heldNow;
            }
            res.set_content("held", "text/plain");
        });
        // The query as the server got it.
        s.Get("/echo-query", [](const httplib::Request& req, httplib::Response& res) {
            std::string out;
            // httplib keeps the parsed parameters sorted by key, so the answer is in key order
            // whatever their order in the address. A key without a value is written without '=',
            // so the query "2" comes back as "2".
            for (const auto& [key, value] : req.params) out += (out.empty() ? "" : "&") + key + (value.empty() ? "" : "=" + value);
            res.set_content(out, "text/plain");
        });
        s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/text"); });
        s.Get("/redirect-to", [](const httplib::Request& req, httplib::Response& res) {
            // The target is used as given, so a test can point the client at any scheme, including
            // file.
            res.set_redirect(req.get_param_value("to"));
        });
        s.Get("/redirect-loop", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/redirect-loop");
        });
    }

    static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Static because the suite's set-up and tear-down are static and every test shares one server.
    // The lambdas can also use these members without capturing them.
    static inline ServerState* state = nullptr;
    static inline httplib::Server* server = nullptr;
    static inline std::thread* listener = nullptr;
    static inline int port = 0;
};

TEST_F(WebRequestServerTest, GetDeliversTextAndBytes) {
    auto text = WebRequest::Get(Url("/text"));
    auto binary = WebRequest::Get(Url("/binary"));
    ASSERT_TRUE(WaitDone(*text));
    ASSERT_TRUE(WaitDone(*binary));

    EXPECT_EQ(text->result(), Result::Success);
    EXPECT_EQ(text->responseCode(), 200);
    EXPECT_EQ(text->error(), std::nullopt);
    EXPECT_EQ(text->text(), "hello world");

    ASSERT_EQ(binary->result(), Result::Success);
    const std::string expected = BinaryBody(1 << 20);
    ASSERT_EQ(binary->bytes().size(), expected.size());
    // Both sides are compared as unsigned bytes. Where char is signed, a 0xff would be promoted to
    // -1 on one side and 255 on the other and never match.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), binary->bytes().begin(),
                           [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
    // Reserved once from Content-Length, so the buffer never grew by doubling.
    EXPECT_EQ(binary->text().capacity(), expected.size());
    EXPECT_FLOAT_EQ(binary->downloadProgress(), 1.0f);
}

TEST_F(WebRequestServerTest, ProgressFollowsTheAnnouncedLength) {
    // Must come before the request is made; with the gate open the transfer could finish before
    // the checks below see it running.
    state->halfway.Close();
    auto request = WebRequest::Get(Url("/halfway"));
    // The server holds back the second half, so progress stops at one half.
    ASSERT_TRUE(WaitFor([&] { return request->downloadProgress() >= 0.5f; }));
    EXPECT_FALSE(request->isDone());
    EXPECT_EQ(request->result(), Result::InProgress);
    EXPECT_EQ(request->error(), std::nullopt);
    EXPECT_TRUE(request->text().empty()) << "a running body is the transport's";
    EXPECT_EQ(request->responseCode(), 200);
    // Exactly one half: 32768 of the 65536 announced bytes have arrived, and the server sends no
    // more until the gate opens.
    EXPECT_FLOAT_EQ(request->downloadProgress(), 0.5f);

    state->halfway.Open();
    ASSERT_TRUE(WaitDone(*request));
    EXPECT_EQ(request->result(), Result::Success);
    EXPECT_EQ(request->text().size(), 65536u);
    EXPECT_FLOAT_EQ(request->downloadProgress(), 1.0f);
}

// The error text is the server's status line as it was sent. The body stays readable, so a caller
// must look at the result and not take a non-empty body for success.
TEST_F(WebRequestServerTest, ErrorStatusesAreProtocolErrorsWithTheStatusLine) {
    struct Case {
        int status;
        const char* error;
    };
    const Case cases[] = {
        {404, "HTTP/1.1 404 Not Found"},
        {403, "HTTP/1.1 403 Forbidden"},
        {500, "HTTP/1.1 500 Internal Server Error"},
        {503, "HTTP/1.1 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto request = WebRequest::Get(Url("/status/" + std::to_string(c.status)));
        ASSERT_TRUE(WaitDone(*request));
        EXPECT_EQ(request->result(), Result::ProtocolError);
        EXPECT_EQ(request->responseCode(), c.status);
        EXPECT_EQ(request->error(), std::optional<std::string>(c.error));
        EXPECT_EQ(request->text(), "status body") << "the body of an error answer is kept";
    }
    // No route matches, so httplib itself answers 404; the error reads the same as for the route
    // that sets the status.
    auto unrouted = WebRequest::Get(Url("/no/such/file.bytes"));
    ASSERT_TRUE(WaitDone(*unrouted));
    EXPECT_EQ(unrouted->error(), std::optional<std::string>("HTTP/1.1 404 Not Found"));

    // Success covers more than 200: a 201 is not an error either.
    auto fine = WebRequest::Get(Url("/status/201"));
    ASSERT_TRUE(WaitDone(*fine));
    EXPECT_EQ(fine->result(), Result::Success);
    EXPECT_EQ(fine->error(), std::nullopt);
    EXPECT_EQ(fine->text(), "status body");
}

TEST_F(WebRequestServerTest, PostFormSendsFieldsInOrder) {
    auto request = WebRequest::PostForm(Url("/form"), {{"pfid", "kya"},
                                                       {"chid", "2"},
                                                       {"version", "-1"},
                                                       {"spaced", "a b&c=d+e"},
                                                       {"gameVersion", "版本"}});
    ASSERT_TRUE(WaitDone(*request));
    EXPECT_EQ(request->result(), Result::Success) << request->error().value_or("");
    EXPECT_EQ(request->text(), "{\"update\":1}");
    std::lock_guard<std::mutex> lock(state->mutex);
    // A space becomes %20, and a real plus sign becomes %2B because a form decoder reads a bare
    // '+' as a space. '&' and '=' inside a value are escaped so that they do not split the field.
    // The two Chinese characters are sent as their UTF-8 bytes, three each.
    EXPECT_EQ(state->formBody, "pfid=kya&chid=2&version=-1&spaced=a%20b%26c%3Dd%2Be&gameVersion=%E7%89%88%E6%9C%AC");
    EXPECT_EQ(state->formContentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(state->spaced, "a b&c=d+e");
}

TEST_F(WebRequestServerTest, RedirectsFollowOnlyToHttp) {
    auto followed = WebRequest::Get(Url("/redirect"));
    ASSERT_TRUE(WaitDone(*followed));
    EXPECT_EQ(followed->result(), Result::Success);
    EXPECT_EQ(followed->text(), "hello world");

    // This redirect leads back to itself, so the request ends only because the client gives up.
    // The number of hops and the kind of error are left open.
    auto loop = WebRequest::Get(Url("/redirect-loop"));
    ASSERT_TRUE(WaitDone(*loop));
    EXPECT_NE(loop->result(), Result::Success);
    EXPECT_TRUE(loop->error().has_value());
}

// A file url is readable when the caller asks for it directly, but a server must not be able to
// send the client to one. The file really exists, so a failure here means the redirect was refused
// and not that the file was missing.
TEST_F(WebRequestServerTest, RedirectToALocalFileIsRefused) {
    TempDir dir;
    auto secret = dir.Write("secret.txt", "local secret");
    auto request = WebRequest::Get(Url("/redirect-to?to=file://" + secret.string()));
    ASSERT_TRUE(WaitDone(*request));
    EXPECT_NE(request->result(), Result::Success);
    EXPECT_TRUE(request->error().has_value());
    EXPECT_EQ(request->text().find("local secret"), std::string::npos);
}

TEST_F(WebRequestServerTest, DisposeAbortsARunningTransfer) {
    // The flag is shared with the other test that uses /slow, so it is cleared before the request
    // is made.
    state->slowAborted = false;
    auto request = WebRequest::Get(Url("/slow"));
    // A 200 shows that the headers have arrived, and the body never ends, so the transfer is
    // surely under way when it is disposed.
    ASSERT_TRUE(WaitFor([&] { return request->responseCode() == 200; }));
    ASSERT_FALSE(request->isDone());

    request->Dispose();
    // Checked right after Dispose without waiting: the request counts as done as soon as the call
    // returns.
    EXPECT_TRUE(request->isDone());
    EXPECT_EQ(request->result(), Result::ConnectionError);
    EXPECT_EQ(request->error(), std::optional<std::string>("Request aborted"));
    EXPECT_TRUE(request->text().empty());
    // The connection is really closed: the server's writes start failing.
    EXPECT_TRUE(WaitFor([] { return state->slowAborted.load(); }));
}

TEST_F(WebRequestServerTest, DroppingTheLastHandleAbortsToo) {
    state->slowAborted = false;
    {
        auto request = WebRequest::Get(Url("/slow"));
        // The handle goes out of scope just after this line. From then on there is no request left
        // to ask, so the server's flag is the only sign of the abort.
        ASSERT_TRUE(WaitFor([&] { return request->responseCode() == 200; }));
    }
    EXPECT_TRUE(WaitFor([] { return state->slowAborted.load(); }));
}

TEST_F(WebRequestServerTest, ParallelRequestsReuseConnections) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->clientPorts.clear();
    }
    constexpr int kWaves = 4, kParallel = 8;
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::shared_ptr<WebRequest>> requests;
        for (int i = 0; i < kParallel; ++i) requests.push_back(WebRequest::Get(Url("/port")));
        // Each wave is finished before the next begins, so its connections are idle and can be
        // taken again.
        for (auto& r : requests) {
            ASSERT_TRUE(WaitDone(*r));
            ASSERT_EQ(r->result(), Result::Success) << r->error().value_or("");
        }
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_EQ(state->clientPorts.size(), std::size_t(kWaves * kParallel));
    std::set<int> connections(state->clientPorts.begin(), state->clientPorts.end());
    // Every wave after the first runs on connections the first one opened.
    EXPECT_LE(connections.size(), std::size_t(kParallel + 1));
}

// [SECTION] body files and lanes

TEST_F(WebRequestServerTest, ABodyFileTakesTheBodyWhateverTheStatus) {
    TempDir dir;
    // The three requests differ in how they end: a good answer, an error status, and a file that
    // cannot be opened because its folder does not exist.
    auto binary = WebRequest::Get(Url("/binary"), {.bodyFile = (dir.path() / "binary.part").string()});
    auto missing = WebRequest::Get(Url("/status/404"), {.bodyFile = (dir.path() / "404.part").string()});
    auto nowhere = WebRequest::Get(Url("/text"), {.bodyFile = (dir.path() / "no/such/folder.part").string()});
    for (auto* r : {&binary, &missing, &nowhere}) ASSERT_TRUE(WaitDone(**r));

    ASSERT_EQ(binary->result(), Result::Success) << binary->error().value_or("");
    EXPECT_TRUE(binary->text().empty()) << "the body was also held in memory";
    EXPECT_EQ(ReadWholeFile(dir.path() / "binary.part"), BinaryBody(1 << 20));
    EXPECT_FLOAT_EQ(binary->downloadProgress(), 1.0f);

    EXPECT_EQ(missing->result(), Result::ProtocolError);
    EXPECT_EQ(missing->error(), std::optional<std::string>("HTTP/1.1 404 Not Found"));
    // The text of an error answer lands in the file too, so the file's existence alone does not
    // mean that the download is good; the result must be checked first.
    EXPECT_EQ(ReadWholeFile(dir.path() / "404.part"), "status body");

    // The server answered properly and only the local write failed, so this is neither a
    // connection nor a protocol error.
    EXPECT_EQ(nowhere->result(), Result::DataProcessingError);
    EXPECT_NE(nowhere->error().value_or("").find("cannot open"), std::string::npos) << nowhere->error().value_or("");
}

// A lane holds its requests back until the one before has ended, then runs
// them in order on the connection it keeps; other requests pass beside it,
// and one disposed while it waits never reaches the server.
TEST_F(WebRequestServerTest, ALaneRunsItsRequestsOneAfterAnotherOnOneConnection) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->clientPorts.clear();
    }
    // Each test uses a lane number of its own, so requests held back in one test cannot delay
    // those of another.
    constexpr std::uint32_t kLane = 7;
    state->halfway.Close();
    // The shut gate keeps this request running, and it occupies the lane. No concurrency is given,
    // and the checks below show that the lane then runs one request at a time.
    auto head = WebRequest::Get(Url("/halfway"), {.lane = kLane});
    std::vector<std::shared_ptr<WebRequest>> behind;
    for (int i = 0; i < 4; ++i) behind.push_back(WebRequest::Get(Url("/order"), {.lane = kLane}));
    // Made last and without a lane, yet it finishes while the lane is blocked.
    auto beside = WebRequest::Get(Url("/text"));

    ASSERT_TRUE(WaitDone(*beside));
    EXPECT_EQ(beside->result(), Result::Success);
    ASSERT_TRUE(WaitFor([&] { return head->started(); }));
    EXPECT_FALSE(head->isDone());
    for (auto& r : behind) {
        EXPECT_FALSE(r->started());
        EXPECT_FALSE(r->isDone());
    }
    // One from the middle is disposed before it starts, so the test also shows that those behind
    // it move up.
    behind[1]->Dispose();
    EXPECT_EQ(behind[1]->error(), std::optional<std::string>("Request aborted"));

    state->halfway.Open();
    ASSERT_TRUE(WaitDone(*head));
    EXPECT_EQ(head->result(), Result::Success);
    for (int i : {0, 2, 3}) {
        ASSERT_TRUE(WaitDone(*behind[i]));
        ASSERT_EQ(behind[i]->result(), Result::Success) << behind[i]->error().value_or("");
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    // /halfway does not record its port, so the three entries are the three remaining /order
    // requests.
    ASSERT_EQ(state->clientPorts.size(), 3u) << "the disposed request reached the server";
    EXPECT_EQ(std::set<int>(state->clientPorts.begin(), state->clientPorts.end()).size(), 1u)
        << "the lane opened more than one connection";
    // In the order they were made.
    EXPECT_EQ(behind[0]->text(), "1");
    // The server counts arrivals, so the third request made gets "2": the disposed one was never
    // counted.
    EXPECT_EQ(behind[2]->text(), "2");
    EXPECT_EQ(behind[3]->text(), "3");
}

// The query of a request that waits on its lane is made when its turn
// comes: the stamp it carries is the one of that moment.
TEST_F(WebRequestServerTest, AQueryAtStartIsTakenWhenTheTransferStarts) {
    constexpr std::uint32_t kLane = 8;
    state->halfway.Close();
    // The function owns a share of the stamp, so it can be called at any time until the transfer
    // starts. The atomic allows that call to come from another thread than this one.
    auto stamp = std::make_shared<std::atomic<int>>(1);
    auto makeQuery = [stamp] { return std::to_string(stamp->load()); };
    auto head = WebRequest::Get(Url("/halfway"), {.lane = kLane});
    auto behind = WebRequest::Get(Url("/echo-query"), {.lane = kLane, .queryAtStart = makeQuery});
    auto withQuery = WebRequest::Get(Url("/echo-query?name=a"), {.lane = kLane, .queryAtStart = makeQuery});
    // Without a lane to wait on it starts while the stamp is still 1, which its answer confirms.
    auto beside = WebRequest::Get(Url("/echo-query"), {.queryAtStart = makeQuery});
    ASSERT_TRUE(WaitDone(*beside));
    EXPECT_EQ(beside->text(), "1");

    // The stamp may change only once the head holds the lane: then the two behind it have not
    // started, and they must see 2.
    ASSERT_TRUE(WaitFor([&] { return head->started(); }));
    stamp->store(2);
    state->halfway.Open();
    ASSERT_TRUE(WaitDone(*behind));
    ASSERT_TRUE(WaitDone(*withQuery));
    EXPECT_EQ(behind->text(), "2") << "the query was taken when the request was made";
    // The address had a query already, and both parts arrive. The order here comes from the route,
    // which answers in key order with "2" before "name"; it does not tell where the stamp was put
    // in the address.
    EXPECT_EQ(withQuery->text(), "2&name=a");
    EXPECT_EQ(behind->url(), Url("/echo-query")) << "the address as made stays what url() reads";
}

TEST_F(WebRequestServerTest, ShutdownEndsRunningTransfersAndLaterRequests) {
    // In this style the child process runs the test binary anew. A bare fork would copy only the
    // calling thread and leave the server's and the transport's threads behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Shutdown affects the whole process and later requests are refused, so it runs in a child and
    // the other tests keep a working transport. The child reports through its exit code: 0 only if
    // the transfer had started, was aborted, and the later request was refused at once.
    EXPECT_EXIT(
        {
            auto running = WebRequest::Get(Url("/slow"));
            bool started = WaitFor([&] { return running->responseCode() == 200; });
            WebRequest::Shutdown();
            bool aborted = WaitDone(*running, 10) && running->result() == Result::ConnectionError;
            auto later = WebRequest::Get(Url("/text"));
            bool refused = later->isDone() && later->error() == std::optional<std::string>("Request aborted");
            std::exit(started && aborted && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// [SECTION] lanes of several, waiting for completions

// A lane of three: the first three start at once, the others wait and start
// in the order made as room comes, never more than three at the server, on
// no more than three connections.
TEST_F(WebRequestServerTest, ALaneRunsAtMostItsConcurrencyInTheOrderMade) {
    {
        // Earlier tests use the same records. heldNow is not cleared, because it returns to 0 by
        // itself as the handlers finish.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->clientPorts.clear();
        state->heldOrder.clear();
        state->heldMost = 0;
    }
    state->held.Close();
    constexpr std::uint32_t kLane = 9;
    std::vector<std::shared_ptr<WebRequest>> requests;
    for (int i = 0; i < 8; ++i) {
        requests.push_back(WebRequest::Get(Url("/held?id=" + std::to_string(i)), {.lane = kLane, .laneConcurrency = 3}));
    }
    // Waits for three arrivals at the server, so the checks below look at a full lane and not at
    // one that is still starting.
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->heldOrder.size() == 3;
    }));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(requests[i]->started(), i < 3) << i;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Compared as a set, since the first three run at the same time and may be recorded in any
        // order.
        EXPECT_EQ(std::set<int>(state->heldOrder.begin(), state->heldOrder.end()), (std::set<int>{0, 1, 2}));
    }
    state->held.Open();
    for (auto& r : requests) {
        ASSERT_TRUE(WaitDone(*r));
        EXPECT_EQ(r->result(), Result::Success) << r->error().value_or("");
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    // Exactly 3: the lane was filled to its limit and never went over it while the remaining five
    // moved up.
    EXPECT_EQ(state->heldMost, 3);
    EXPECT_EQ(state->heldOrder.size(), 8u);
    EXPECT_LE(std::set<int>(state->clientPorts.begin(), state->clientPorts.end()).size(), 3u);
}

// A request made with laneFront waits ahead of those its lane already holds
// back (a retry is not queued behind the window); the others keep their order.
TEST_F(WebRequestServerTest, ALaneFrontRequestStartsBeforeTheQueuedOnes) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->heldOrder.clear();
    }
    state->held.Close();
    constexpr std::uint32_t kLane = 10;
    std::vector<std::shared_ptr<WebRequest>> requests;
    for (int i = 0; i < 4; ++i) {
        requests.push_back(WebRequest::Get(Url("/held?id=" + std::to_string(i)), {.lane = kLane}));
    }
    // Made last, with the first request running and three more waiting on the same lane.
    requests.push_back(WebRequest::Get(Url("/held?id=9"), {.lane = kLane, .laneFront = true}));
    // The request thread takes requests in the order made: once this one is done,
    // the front request has reached its lane.
    auto after = WebRequest::Get(Url("/text"));
    ASSERT_TRUE(WaitDone(*after));
    // Starts at 1 because request 0 holds the lane. The front request has not started either: it
    // passes those that wait, not the one that runs.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_FALSE(requests[i]->started()) << i;
    state->held.Open();
    for (auto& r : requests) {
        ASSERT_TRUE(WaitDone(*r));
        EXPECT_EQ(r->result(), Result::Success) << r->error().value_or("");
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    // Here the exact order can be compared, because the lane runs one request at a time. Request 0
    // was already running, 9 went ahead of the queue, and 1, 2 and 3 follow as they were made.
    EXPECT_EQ(state->heldOrder, (std::vector<int>{0, 9, 1, 2, 3}));
}

TEST_F(WebRequestServerTest, WaitForCompletionWakesWhenARequestEnds) {
    state->halfway.Close();
    // Read before the request is made, so that its completion is counted after this value however
    // soon it comes.
    const auto seen = WebRequest::CompletionCount();
    auto request = WebRequest::Get(Url("/halfway"));
    // Nothing ends while the gate is shut, so this wait runs into its limit and returns false.
    EXPECT_FALSE(WebRequest::WaitForCompletion(seen, std::chrono::milliseconds(50)));
    EXPECT_FALSE(request->isDone());
    // The gate is opened from a second thread after a pause, because this thread is to be inside
    // the wait when the request ends.
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state->halfway.Open();
    });
    EXPECT_TRUE(WebRequest::WaitForCompletion(seen, std::chrono::seconds(10)));
    opener.join();
    EXPECT_TRUE(request->isDone()) << "woken before the request it counted was done";
    EXPECT_GT(WebRequest::CompletionCount(), seen);
    // A completion before the wait is not missed.
    EXPECT_TRUE(WebRequest::WaitForCompletion(seen, std::chrono::seconds(0)));
}

// [SECTION] TLS

namespace {

// A self-signed certificate for 127.0.0.1 and its key, as PEM files: the
// certificate is its own CA.
struct Certificate {
    std::string certFile, keyFile;
};

Certificate MakeCertificate(const std::filesystem::path& folder) {
    Certificate out{(folder / "cert.pem").string(), (folder / "key.pem").string()};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The stored number is one less than the version: 2 means X.509 version 3, the version that
    // has extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago, so that a small clock difference does not make it not yet valid,
    // and for one hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate and is not freed separately. Using the same name as issuer
    // below makes the certificate its own issuer.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is given both as issuer and as subject, in line with signing itself.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    // The address has to be in the alternative names as an IP entry, since clients match an IP
    // host against those. CA:TRUE lets the same certificate act as the CA that is handed to the
    // client.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // Signing comes after the names, dates, key and extensions, because the signature covers them
    // all; a later change would make it invalid.
    X509_sign(cert, key, EVP_sha256());
    FILE* file = std::fopen(out.certFile.c_str(), "w");
    PEM_write_X509(file, cert);
    std::fclose(file);
    file = std::fopen(out.keyFile.c_str(), "w");
    // No cipher and no password are given, so the key is written unencrypted and the server can
    // load it without asking.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    X509_free(cert);
    // The certificate holds a reference of its own to the key, so both are released here.
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

// A server with a certificate of its own is reached through a CA file (the
// request's or the default); without it the certificate is refused.
TEST(WebRequestTlsTest, ACaFileLetsTheRequestTrustTheServersOwnCertificate) {
    TempDir dir;
    const Certificate certificate = MakeCertificate(dir.path());
    httplib::SSLServer server(certificate.certFile.c_str(), certificate.keyFile.c_str());
    // Checks that the certificate and key files were loaded before anything tries to listen with
    // them.
    ASSERT_TRUE(server.is_valid());
    server.set_keep_alive_timeout(1);  // stop() waits for idle kept connections
    server.Get("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("over tls", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/text";

    // Two requests to the same url at the same time, of which only one has the CA file: trust
    // given to one request must not spread to the other.
    auto untrusted = WebRequest::Get(url);
    auto trusted = WebRequest::Get(url, {.caFile = certificate.certFile});
    ASSERT_TRUE(WaitDone(*untrusted));
    ASSERT_TRUE(WaitDone(*trusted));
    EXPECT_EQ(untrusted->result(), Result::ConnectionError);
    EXPECT_NE(untrusted->error().value_or("").find("certificate"), std::string::npos) << untrusted->error().value_or("");
    ASSERT_EQ(trusted->result(), Result::Success) << trusted->error().value_or("");
    EXPECT_EQ(trusted->text(), "over tls");
    // This server offers no HTTP/2 by ALPN: the request falls back to 1.1.
    EXPECT_EQ(trusted->httpVersion(), 11);

    // Applies to requests that name no CA file of their own. It is set back as soon as the request
    // is done, because it would otherwise hold for the tests that follow.
    WebRequest::SetDefaultTransport({.caFile = certificate.certFile});
    auto byDefault = WebRequest::Get(url);
    ASSERT_TRUE(WaitDone(*byDefault));
    WebRequest::SetDefaultTransport({});
    EXPECT_EQ(byDefault->result(), Result::Success) << byDefault->error().value_or("");

    server.stop();
    listener.join();
}

// [SECTION] HTTP/2

// Against a real HTTP/2 server (nginx, started by scripts/check-http2, which
// also checks in its log that the requests shared one connection): over TLS
// the server is chosen by ALPN, over cleartext with prior knowledge. The
// addresses come from the environment; without them the test is skipped.
TEST(WebRequestHttp2Test, ALanesRequestsToAnHttp2ServerSpeakHttp2) {
    const char* tls = std::getenv("HOTSTART_H2_TLS_URL");
    const char* caFile = std::getenv("HOTSTART_H2_CA_FILE");
    const char* cleartext = std::getenv("HOTSTART_H2_CLEARTEXT_URL");
    // All three settings are needed, as both cases always run; with one missing the whole test is
    // skipped.
    if (!tls || !caFile || !cleartext) GTEST_SKIP() << "no HTTP/2 server given (scripts/check-http2 starts one)";
    struct Case {
        const char* what;
        std::string base;
        WebRequest::Options options;
    };
    // The cases have different lanes, so their connections are kept apart. Eight at once out of
    // sixteen requests gives the lane both parallel streams and a queue.
    const Case cases[] = {
        {"TLS, ALPN", tls, {.lane = 21, .laneConcurrency = 8, .caFile = caFile}},
        {"cleartext, prior knowledge", cleartext, {.lane = 22, .laneConcurrency = 8, .http2PriorKnowledge = true}},
    };
    // The server folder holds f0.txt ... f15.txt, each with its number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<WebRequest>> requests;
        // All sixteen are made before the first wait, so that they really overlap.
        for (int i = 0; i < 16; ++i) requests.push_back(WebRequest::Get(c.base + "/f" + std::to_string(i) + ".txt", c.options));
        for (int i = 0; i < 16; ++i) {
            ASSERT_TRUE(WaitDone(*requests[i]));
            ASSERT_EQ(requests[i]->result(), Result::Success) << requests[i]->error().value_or("");
            // Each file holds its own number and nothing else, so a body delivered to the wrong
            // request shows up here.
            EXPECT_EQ(requests[i]->text(), std::to_string(i));
            EXPECT_EQ(requests[i]->httpVersion(), 20);
        }
    }
}
