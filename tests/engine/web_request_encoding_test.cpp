// Compressed answers: which requests ask for them, that they decode to the
// body the server meant, and that a body decoding past its limit (or a
// stream that decodes to nothing, without end) stops at the limit, against
// a real HTTP server on 127.0.0.1.
#include "hotstart/engine/web_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"

using namespace hotstart;

using engine::WebRequest;
using Result = engine::WebRequest::Result;

namespace {

bool WaitDone(const WebRequest& request, int polls = 5000) {
    for (int i = 0; i < polls && !request.isDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return request.isDone();
}

std::string Gzip(const std::string& text) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, uLong(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A gzip stream of `blocks` empty stored blocks: valid, as long on the wire
// as one likes, and decoding to nothing at all.
std::string EmptyBlocksGzip(std::size_t blocks) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    out.reserve(out.size() + blocks * 5 + 13);
    for (std::size_t i = 0; i < blocks; ++i) out.append("\x00\x00\x00\xff\xff", 5);
    out.append("\x01\x00\x00\xff\xff", 5);       // the last block, empty too
    out.append(std::string(8, '\0'));            // CRC-32 and length of nothing
    return out;
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[value[i] >> 4];
        hex += kHex[value[i] & 15];
    }
    return hex;
}

}  // namespace

class WebRequestEncodingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manifest = new std::string();
        for (int i = 0; i < 4000; ++i) {
            *manifest += "\"ui/file" + std::to_string(i) + ".assetbundle\":{\"md5\":\"0123456789abcdef\",\"lenth\":" +
                         std::to_string(i) + "},";
        }
        gzipped = new std::string(Gzip(*manifest));
        // 64 MiB of zeros in about 64 KiB.
        bomb = new std::string(Gzip(std::string(std::size_t(64) << 20, '\0')));
        nothing = new std::string(EmptyBlocksGzip(400000));
        server = new httplib::Server();
        server->Get("/manifest", [](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            // Compressed only for a client that asks, as nginx's gzip_static does.
            if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
                res.set_header("Content-Encoding", "gzip");
                res.set_content(*gzipped, "application/octet-stream");
            } else {
                res.set_content(*manifest, "application/octet-stream");
            }
        });
        server->Get("/bomb", [](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_header("Content-Encoding", "gzip");
            res.set_content(*bomb, "application/octet-stream");
        });
        server->Get("/nothing", [](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_header("Content-Encoding", "gzip");
            res.set_content(*nothing, "application/octet-stream");
        });
        server->Get("/broken", [](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_header("Content-Encoding", "gzip");
            res.set_content(std::string("not gzip at all"), "application/octet-stream");
        });
        port = server->bind_to_any_port("127.0.0.1");
        listener = new std::thread([] { server->listen_after_bind(); });
        for (int i = 0; i < 500 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    static void TearDownTestSuite() {
        server->stop();
        listener->join();
        delete listener;
        delete server;
        delete manifest;
        delete gzipped;
        delete bomb;
        delete nothing;
    }

    static void Record(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex);
        lastAcceptEncoding = req.has_header("Accept-Encoding") ? req.get_header_value("Accept-Encoding") : "(none)";
        lastRange = req.has_header("Range") ? req.get_header_value("Range") : "(none)";
    }
    static std::string LastAcceptEncoding() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastAcceptEncoding;
    }
    static std::string LastRange() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastRange;
    }

    static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    static inline httplib::Server* server = nullptr;
    static inline std::thread* listener = nullptr;
    static inline int port = 0;
    static inline std::string *manifest = nullptr, *gzipped = nullptr, *bomb = nullptr, *nothing = nullptr;
    static inline std::mutex mutex;
    static inline std::string lastAcceptEncoding, lastRange;
    TempDir dir;
};

// Texts held in memory with a limit of their own ask for compression;
// bundles (no limit, or a body file) are fetched as they are unless the
// caller asks, and a resumed file never asks.
TEST_F(WebRequestEncodingTest, OnlyBoundedTextsAskForCompressionUnlessTold) {
    const bool zstd = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ZSTD) != 0;
    const std::string asked = zstd ? "gzip, zstd" : "gzip";
    const std::string part = (dir.path() / "manifest.part").string();
    struct Case {
        const char* what;
        WebRequest::Options options;
        std::string acceptEncoding;
    };
    const Case cases[] = {
        {"text in memory with a limit", {.maxBytes = 1 << 20}, asked},
        {"body in memory without a limit", {}, "(none)"},
        {"body file with a limit", {.bodyFile = part, .maxBytes = 1 << 20}, "(none)"},
        {"body file, asked", {.bodyFile = part, .maxBytes = 1 << 20, .compressed = true}, asked},
        {"text with a limit, told not to", {.maxBytes = 1 << 20, .compressed = false}, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = WebRequest::Get(Url("/manifest"), c.options);
        ASSERT_TRUE(WaitDone(*request));
        EXPECT_EQ(request->result(), Result::Success) << request->error().value_or("");
        EXPECT_EQ(LastAcceptEncoding(), c.acceptEncoding);
        // Whichever way it came, the body is the manifest itself.
        std::string body = request->text();
        if (!c.options.bodyFile.empty()) {
            std::ifstream in(c.options.bodyFile, std::ios::binary);
            body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_TRUE(body == *manifest) << body.size() << " bytes";
        EXPECT_EQ(request->bodyLength(), manifest->size());
    }

    // A resumed file sends a range of the plain file: no compression.
    {
        std::ofstream(part, std::ios::binary | std::ios::trunc) << manifest->substr(0, 1000);
        auto request = WebRequest::Get(
            Url("/manifest"), {.bodyFile = part, .maxBytes = 1 << 20, .resume = true, .compressed = true});
        ASSERT_TRUE(WaitDone(*request));
        EXPECT_EQ(LastAcceptEncoding(), "(none)");
        EXPECT_EQ(LastRange(), "bytes=1000-");
    }
}

TEST_F(WebRequestEncodingTest, ACompressedAnswerIsDecodedAndHashedAsItsText) {
    auto request = WebRequest::Get(Url("/manifest"), {.maxBytes = 1 << 20, .md5 = true});
    ASSERT_TRUE(WaitDone(*request));
    ASSERT_EQ(request->result(), Result::Success) << request->error().value_or("");
    EXPECT_EQ(request->text(), *manifest);
    EXPECT_EQ(request->md5(), Md5Hex(*manifest));
    EXPECT_EQ(request->receivedBytes(), manifest->size());
    EXPECT_FLOAT_EQ(request->downloadProgress(), 1.0f);
}

// The limit is of the decoded body: 64 KiB on the wire that decode to
// 64 MiB stop at the limit, in memory and in a file alike; a stream that
// decodes to nothing stops once its wire bytes pass the limit; a body that
// is not what its encoding says fails as a data error.
TEST_F(WebRequestEncodingTest, DecodingStopsAtTheLimitWhateverTheWireCarries) {
    constexpr std::uint64_t kLimit = 1 << 20;
    const std::string part = (dir.path() / "bomb.part").string();
    struct Case {
        const char* what;
        std::string path;
        WebRequest::Options options;
        std::string error;
    };
    const Case cases[] = {
        {"bomb into memory", "/bomb", {.maxBytes = kLimit}, "Response body larger than 1048576 bytes"},
        {"bomb into a file", "/bomb", {.bodyFile = part, .maxBytes = kLimit, .compressed = true},
         "Response body larger than 1048576 bytes"},
        {"bomb under the default limit of a body in memory", "/bomb", {.maxBytes = 0, .compressed = true}, ""},
        {"endless nothing", "/nothing", {.maxBytes = 64 * 1024}, "Response body larger than 65536 bytes"},
        {"broken encoding", "/broken", {.maxBytes = kLimit}, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = WebRequest::Get(Url(c.path), c.options);
        ASSERT_TRUE(WaitDone(*request));
        if (c.error.empty()) {
            // 64 MiB are under the 1 GiB a body in memory may have: taken whole.
            EXPECT_EQ(request->result(), Result::Success);
            EXPECT_EQ(request->text().size(), std::size_t(64) << 20);
            continue;
        }
        EXPECT_EQ(request->result(), Result::DataProcessingError);
        if (c.error != "?") EXPECT_EQ(request->error(), c.error);
        EXPECT_LE(request->text().size(), kLimit);
        if (!c.options.bodyFile.empty()) EXPECT_LE(std::filesystem::file_size(part), kLimit);
    }
}
