#pragma once
// `hotstart serve`: a development server for a server folder, on 127.0.0.1
// only: static GET (and HEAD) of its files, and a JSON answer to
// POST /check_version.
//
//   DevServer server({.root = "site", .port = 0});   // bound; throws ServeError
//   std::thread thread([&] { server.Run(); });        // serves until Stop
//   ... server.url() ...                              // "http://127.0.0.1:PORT"
//   server.Stop();                                    // from any thread
//   thread.join();
//
// States: bound (after the constructor: the port is taken, nothing is
// answered yet), running (inside Run), stopped (Run has returned). Requests
// are answered on the server's own threads; the request log is called on
// them too, one line per request, never two at once.
//
// Confinement: a request path is taken as a path relative to the root and
// refused with 404 when it is not a safe relative path (PathGuard: no "..",
// "." or empty names, no backslash or NUL, nothing absolute) or when the
// file it names, links resolved, lies outside the root. Only regular files
// are served; a folder is 404. The query is ignored, as a CDN that serves
// the folder ignores the clients' time stamps.
//
// Load: each connection is served by one worker of a fixed pool (`workers`)
// for as long as it is kept alive; a connection beyond the pool waits for a
// free worker. A connection is closed after `keepAliveSeconds` without a
// request and after `maxRequestsPerConnection` answers (so kept connections
// take turns), and a read that waits `readTimeoutSeconds` for a byte, or a
// write that waits as long to be taken, ends it: a client that stops
// sending holds a worker for that long at most, and a client that trickles
// its headers holds one worker, never the others.
//
// Ranges: one range of a file is answered 206 with Content-Range, its end
// cut at the file's end ("bytes=0-99999999" of a 10-byte file is bytes 0-9);
// a range that starts at or past the end (or a suffix of 0 bytes) is 416
// with "Content-Range: bytes */SIZE" and no body; several ranges get the
// whole file (200), as a server may answer.
//
// Version bases: /v/N/res_version.bytes is the file N/res_version.bytes and
// /v/N/PATH is PATH, so an answer whose address is <this server>/v/N sends a
// client to version N whatever the base version file says (a staged
// release; tools/serve_rules.h).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_error.h"

namespace hotstart::tool {

enum class ServeFailure : int {
    Failure = 1,  // the server could not start (port in use) or stopped listening
    Usage = 2,    // bad command line, root folder or answer
};

using ServeError = ToolError<ServeFailure>;

struct ServeOptions {
    std::filesystem::path root;
    int port = 0;  // 0: a free port
    // The body of the answer to POST /check_version; must be a JSON object.
    // Unset: {"url": "http://127.0.0.1:PORT", "update": true, "report":
    // "http://127.0.0.1:PORT/report"}, this server (its reports too).
    std::optional<std::string> answer;
    // The rules that choose the answer by the request's "chid", "pfid" and
    // "resversion" (tools/serve_rules.h); the answer above when none holds.
    std::optional<std::string> rules;
    // "METHOD PATH STATUS BYTES", control characters of the path as \xNN.
    std::function<void(const std::string& line)> log;
    // Enough for the players of a load test at ten connections each. Each
    // worker is a thread with a stack of its own: a 32-bit process has room
    // for far fewer of them (512 stacks of 8 MiB are its whole address space).
    int workers = sizeof(void*) >= 8 ? 512 : 64;
    double readTimeoutSeconds = 5;
    double keepAliveSeconds = 5;
    int maxRequestsPerConnection = 100;
};

class DevServer {
public:
    // Binds 127.0.0.1:port. Throws ServeError for a missing root, a port in
    // use, or an answer that is not a JSON object.
    explicit DevServer(ServeOptions options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    int port() const;
    std::string url() const;
    const std::string& answer() const;

    // Serves until Stop; false when listening failed.
    bool Run();
    // Makes Run return; safe before Run, during it, and more than once.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The answer's text checked: a JSON object, else ServeError.
std::string CheckAnswer(std::string_view text, std::string_view where);

}  // namespace hotstart::tool
