#pragma once
// A real HTTP server on 127.0.0.1 for tests: serves a folder as static files,
// answers POST /check_version with a set JSON text, and injects faults into
// the answers for chosen paths.
//
//   FaultServer server(folder);                     // listening on a free port
//   server.SetCheckVersionAnswer(R"({"url":"..."})");
//   server.InjectFault("/7/ui/a.assetbundle", Fault::CutMidBody, 2);   // the next two answers
//   server.SetDelay("/7/", std::chrono::milliseconds(40));           // every file under /7/ takes 40 ms
//   server.InjectRedirect("/7/a.bin", "http://127.0.0.1:9/a.bin");     // 302 to there
//   ... server.url() ...  server.RequestCount("/7/ui/a.assetbundle")  server.BytesSent("/7/a.bin")
//
// Paths are matched without the query. Every request is recorded. Faults
// set for "/check_version" apply to the version-check answer.
//
// Files are served like a static server does: each answer carries an ETag
// (from the content) and a Last-Modified (from the file's time), and a
// "Range: bytes=N-" or "bytes=N-M" request is answered 206 with that part, or
// 416 when it starts past the end; an If-Range that matches neither the ETag
// nor the Last-Modified gets the whole file with 200.
//
// The stalling faults hold their connection until the server is destroyed
// (at most a minute), so a test that stalls a client still ends, and the
// destructor never waits for a stalled answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class Fault {
    NotFound,             // 404
    ServerError,          // 500
    CutMidBody,           // the connection closes after half the body
    Truncated,            // a shorter body with a matching Content-Length
    WrongBytes,           // the right length, one byte changed
    Slow,                 // the body in small pieces with pauses (still correct)
    Stall,                // the request is read and never answered
    StallMidBody,         // the headers and half the body, then nothing
    EndlessBody,          // a body without a length that never ends (stops
                          // after 512 MiB or when the client goes away)
    Oversized,            // the file followed by 256 MiB of filler, with a
                          // Content-Length that announces all of it
    IgnoreRange,          // a Range request gets the whole file with 200
    RangeNotSatisfiable,  // a Range request gets 416
};

class FaultServer {
public:
    explicit FaultServer(std::string folder);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"

    void SetCheckVersionAnswer(std::string body, int status = 200);
    // The next `times` answers for the path get the fault (-1: all of them).
    void InjectFault(const std::string& path, Fault fault, int times = -1);
    // The next `times` answers for the path are "302 Found" to `location`
    // (-1: all of them). A fault set for the path is replaced.
    void InjectRedirect(const std::string& path, std::string location, int times = -1);
    void ClearFaults();
    // Every later answer for a path that begins with the prefix takes about
    // `delay`: the headers go at once, then each half of the body after half
    // of the delay, so that a client stopped meanwhile is stopped mid-file.
    // A zero delay removes the rule.
    void SetDelay(const std::string& pathPrefix, std::chrono::milliseconds delay);

    int RequestCount(const std::string& path) const;
    std::vector<std::string> RequestedPaths() const;
    // The Range header of each request for the path, in order ("" for none).
    std::vector<std::string> RangeHeaders(const std::string& path) const;
    // Body bytes handed to the connections for the path, over all answers.
    std::uint64_t BytesSent(const std::string& path) const;
    // Forgets the requests, their Range headers and the byte counts.
    void ClearRequests();
    // Form fields of the last POST /check_version, in order.
    std::vector<std::pair<std::string, std::string>> LastCheckVersionForm() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
