#include "tools/serve.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/reports.h"
#include "tools/serve_rules.h"
#include "tools/tool_files.h"
#include "util/PathGuard.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHost = "127.0.0.1";

// Whether the request's Accept-Encoding names gzip without "q=0".
bool AcceptsGzip(const httplib::Request& request) {
    const std::string header = request.get_header_value("Accept-Encoding");
    std::string_view accepted = header;
    while (!accepted.empty()) {
        std::size_t comma = accepted.find(',');
        std::string_view item = accepted.substr(0, comma);
        accepted = comma == std::string_view::npos ? std::string_view() : accepted.substr(comma + 1);
        std::size_t semicolon = item.find(';');
        std::string_view name = item.substr(0, semicolon);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (name != "gzip") continue;
        std::string_view params = semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
        params.remove_prefix(std::min(params.find_first_not_of(' '), params.size()));
        return !(params.starts_with("q=0") && params.find_first_not_of("0.", 2) == std::string_view::npos);
    }
    return false;
}

const char* ContentType(const fs::path& file) {
    std::string extension = file.extension().string();
    if (extension == ".json") return "application/json";
    if (extension == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// The bytes of a file an answer sends: all of it (status 200) or one range
// (206); 416 when the range is not in the file.
struct Slice {
    int status = 200;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// `ranges` as httplib parsed the header: (first, last), -1 for a side that
// is left out ("500-": (500, -1); "-500", the last 500: (-1, 500)).
Slice SliceOf(const httplib::Ranges& ranges, std::uint64_t size) {
    if (ranges.size() != 1) return Slice{200, 0, size};
    auto [first, last] = ranges.front();
    std::uint64_t begin = 0, end = 0;  // [begin, end)
    if (first < 0) {
        const auto suffix = static_cast<std::uint64_t>(std::max<ssize_t>(last, 0));
        if (suffix == 0 || size == 0) return Slice{416, 0, 0};
        begin = size - std::min(suffix, size);
        end = size;
    } else {
        begin = static_cast<std::uint64_t>(first);
        if (begin >= size) return Slice{416, 0, 0};
        end = last < 0 ? size : std::min(size, static_cast<std::uint64_t>(last) + 1);
        if (end <= begin) return Slice{416, 0, 0};
    }
    return Slice{206, begin, end - begin};
}

std::chrono::microseconds Micros(double seconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

}  // namespace

std::string CheckAnswer(std::string_view text, std::string_view where) {
    // With exceptions switched off, malformed text gives a discarded value, which the next line
    // turns into ServeError. The caller gets its own text back, so spacing and key order stay as
    // written.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw ServeError(ServeFailure::Usage, fmt::format("{} is not a JSON object", where));
    }
    return std::string(text);
}

struct DevServer::State {
    ServeOptions options;
    fs::path root;  // normal, links resolved
    httplib::Server server;
    int port = 0;
    std::string answer;
    ReportCounts reports;
    std::optional<AnswerRules> rules;
    std::mutex logMutex;
    // Stop and Run each set their flag and then read the other's, so one of
    // them always sees the other: Stop never misses a Run that is starting.
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    // Ends the wait in Stop when Run finishes without the server being seen as listening.
    std::atomic<bool> returned{false};

    // The file a request path names, or nullopt for 404.
    std::optional<fs::path> Resolve(const std::string& requestPath) const {
        if (!requestPath.starts_with('/')) return std::nullopt;
        std::string_view relative = std::string_view(requestPath).substr(1);
        // The version base is taken off before the path check, so the check sees what is really
        // looked up: /v/7/../a is tested as ../a and refused.
        if (auto below = BelowVersionBase(relative)) relative = *below;
        if (!PathGuard::IsSafeRelative(relative)) return std::nullopt;
        std::error_code error;
        // canonical fails for a missing file and resolves links, so Within compares two real
        // locations; root was resolved the same way in the constructor.
        fs::path file = fs::canonical(root / fs::path(relative), error);
        if (error || !Within(root, file) || !fs::is_regular_file(file, error)) return std::nullopt;
        return file;
    }

    // "v/N/res_version.bytes" is "N/res_version.bytes"; "v/N/PATH" is "PATH".
    static std::optional<std::string_view> BelowVersionBase(std::string_view relative) {
        std::string_view prefix = kVersionBasePrefix.substr(1);
        if (!relative.starts_with(prefix)) return std::nullopt;
        std::string_view rest = relative.substr(prefix.size());
        std::size_t slash = rest.find('/');
        std::string_view number = rest.substr(0, slash);
        // Anything but one to ten digits followed by a slash is no version base: v/7 and v/x/a
        // stay ordinary paths.
        if (slash == std::string_view::npos || number.empty() || number.size() > 10 ||
            number.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view path = rest.substr(slash + 1);
        if (path == "res_version.bytes") return rest;
        return path;
    }

    std::string AnswerFor(const httplib::Request& request) const {
        if (!rules) return answer;
        std::map<std::string, std::string> fields;
        // A field sent twice keeps its first value, because emplace does not overwrite.
        for (const auto& [name, value] : request.params) fields.emplace(name, value);
        return rules->AnswerFor(fields, answer, fmt::format("http://{}:{}", kHost, port));
    }

    void ServeFile(const httplib::Request& request, httplib::Response& response) const {
        std::optional<fs::path> file = Resolve(request.path);
        if (!file) {
            response.status = 404;
            response.set_content("not found\n", "text/plain");
            return;
        }
        const std::string type = ContentType(*file);
        // A manifest's precompressed copy, as nginx's gzip_static sends it.
        if (file->filename() == "diffJson.json") {
            response.set_header("Vary", "Accept-Encoding");
            if (AcceptsGzip(request)) {
                if (auto gz = Resolve(request.path + ".gz")) {
                    response.set_header("Content-Encoding", "gzip");
                    file = gz;
                }
            }
        }
        auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
        std::error_code error;
        std::uintmax_t size = fs::file_size(*file, error);
        if (!*in || error) {
            response.status = 500;
            response.set_content("cannot read the file\n", "text/plain");
            return;
        }
        // The range is answered here, checked against the file; httplib's own
        // range handling would send an end past the file as it was asked.
        const Slice slice = SliceOf(request.ranges, size);
        const_cast<httplib::Request&>(request).ranges.clear();
        response.status = slice.status;
        if (slice.status == 416) {
            response.set_header("Content-Range", fmt::format("bytes */{}", size));
            return;
        }
        if (slice.status == 206) {
            response.set_header("Content-Range",
                                fmt::format("bytes {}-{}/{}", slice.offset, slice.offset + slice.length - 1, size));
        }
        response.set_header("Accept-Ranges", "bytes");
        response.set_content_provider(
            static_cast<std::size_t>(slice.length), type,
            [in, base = slice.offset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buffer[64 * 1024];
                in->seekg(static_cast<std::streamoff>(base + offset));
                in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                if (in->gcount() <= 0) return false;
                return sink.write(buffer, static_cast<std::size_t>(in->gcount()));
            });
    }

    void Log(const httplib::Request& request, const httplib::Response& response) {
        if (!options.log) return;
        std::size_t bytes = 0;
        // A file answer has no body string, only the length announced to httplib; a HEAD answer
        // carries no body bytes at all.
        if (request.method != "HEAD") bytes = response.body.empty() ? response.content_length_ : response.body.size();
        std::string line =
            fmt::format("{} {} {} {}", Printable(request.method), Printable(request.path), response.status, bytes);
        std::lock_guard<std::mutex> lock(logMutex);
        options.log(line);
    }
};

DevServer::DevServer(ServeOptions options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    std::error_code error;
    s.root = fs::canonical(s.options.root, error);
    if (error || !fs::is_directory(s.root)) {
        throw ServeError(ServeFailure::Usage, fmt::format("the server folder {} is not a folder", s.options.root.string()));
    }
    if (s.options.port < 0 || s.options.port > 65535) {
        throw ServeError(ServeFailure::Usage, fmt::format("the port {} is not 0 to 65535", s.options.port));
    }
    if (s.options.answer) s.answer = CheckAnswer(*s.options.answer, "the check_version answer");
    if (s.options.rules) s.rules = AnswerRules::Parse(*s.options.rules);

    AddReportRoutes(s.server, s.reports);
    s.server.Get(R"(/.*)", [&s](const httplib::Request& request, httplib::Response& response) {
        s.ServeFile(request, response);
    });
    s.server.Post("/check_version", [&s](const httplib::Request& request, httplib::Response& response) {
        response.set_content(s.AnswerFor(request), "application/json");
    });
    // Headers and body go out in separate writes: without this, each answer
    // on a kept connection waits for the client's delayed acknowledgement.
    s.server.set_tcp_nodelay(true);
    if (s.options.workers < 1 || s.options.readTimeoutSeconds <= 0 || s.options.keepAliveSeconds <= 0 ||
        s.options.maxRequestsPerConnection < 1) {
        throw ServeError(ServeFailure::Usage, "workers, time-outs and requests per connection must be above zero");
    }
    s.server.new_task_queue = [workers = static_cast<std::size_t>(s.options.workers)] {
        return new httplib::ThreadPool(workers);
    };
    s.server.set_read_timeout(Micros(s.options.readTimeoutSeconds));
    s.server.set_write_timeout(Micros(s.options.readTimeoutSeconds));
    // httplib takes whole seconds here.
    s.server.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(s.options.keepAliveSeconds + 0.5)));
    s.server.set_keep_alive_max_count(static_cast<std::size_t>(s.options.maxRequestsPerConnection));
    s.server.set_payload_max_length(64 * 1024);
    s.server.set_logger([&s](const httplib::Request& request, const httplib::Response& response) {
        s.Log(request, response);
    });

    // httplib's default adds SO_REUSEPORT, with which a second server on a
    // taken port binds too and silently shares its connections; a port in
    // use must fail instead. SO_REUSEADDR alone lets a restart reuse a port
    // whose old connections are still closing.
    s.server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (s.options.port == 0) {
        s.port = s.server.bind_to_any_port(kHost);
    } else {
        s.port = s.server.bind_to_port(kHost, s.options.port) ? s.options.port : -1;
    }
    if (s.port <= 0) {
        throw ServeError(ServeFailure::Failure,
                         s.options.port == 0 ? std::string("cannot bind a port on 127.0.0.1")
                                             : fmt::format("cannot bind 127.0.0.1:{}; is it in use?", s.options.port));
    }
    if (!s.options.answer) {
        s.answer = fmt::format(R"({{"url": "{0}", "update": true, "report": "{0}/report"}})", url());
    }
}

// Stop does not wait for Run to return, and Run still writes to the State afterwards, so a thread
// inside Run must be joined before the object is destroyed.
DevServer::~DevServer() { Stop(); }

int DevServer::port() const { return state_->port; }

std::string DevServer::url() const { return fmt::format("http://{}:{}", kHost, state_->port); }

const std::string& DevServer::answer() const { return state_->answer; }

bool DevServer::Run() {
    State& s = *state_;
    s.running = true;
    bool listened = true;
    // Blocks until Stop. After an earlier Stop it is skipped and Run returns true, since being
    // stopped is not a failure.
    if (!s.stopping) listened = s.server.listen_after_bind();
    s.returned = true;
    return listened;
}

void DevServer::Stop() {
    State& s = *state_;
    s.stopping = true;
    if (!s.running) return;  // Run sees `stopping` and does not listen
    // Run may be between its check and the start of listening; stop() only
    // reaches a server that is listening.
    while (!s.server.is_running() && !s.returned) std::this_thread::yield();
    s.server.stop();
}

}  // namespace hotstart::tool
