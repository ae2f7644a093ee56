#pragma once
// A real HTTP server on 127.0.0.1 for tests: serves a folder as static files,
// answers POST /check_version with a set JSON text, and injects faults into
// the answers for chosen paths.
//
//   FaultServer server(folder);                     // listening on a free port
//   server.SetCheckVersionAnswer(R"({"url":"..."})");
//   server.InjectFault("/7/ui/a.assetbundle", Fault::CutMidBody, 2);   // the next two answers
//   server.SetDelay("/7/", std::chrono::milliseconds(40));           // every file under /7/ takes 40 ms
//   ... server.url() ...  server.RequestCount("/7/ui/a.assetbundle")
//
// Paths are matched without the query. Every request is recorded.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

enum class Fault {
    NotFound,      // 404
    ServerError,   // 500
    CutMidBody,    // the connection closes after half the body
    Truncated,     // a shorter body with a matching Content-Length
    WrongBytes,    // the right length, one byte changed
    Slow,          // the body in small pieces with pauses (still correct)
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
    void ClearFaults();
    // Every later answer for a path that begins with the prefix takes about
    // `delay`: the headers go at once, then each half of the body after half
    // of the delay, so that a client stopped meanwhile is stopped mid-file.
    // A zero delay removes the rule.
    void SetDelay(const std::string& pathPrefix, std::chrono::milliseconds delay);

    int RequestCount(const std::string& path) const;
    std::vector<std::string> RequestedPaths() const;
    void ClearRequests();
    // Form fields of the last POST /check_version, in order.
    std::vector<std::pair<std::string, std::string>> LastCheckVersionForm() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
