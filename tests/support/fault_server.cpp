/*
 * Serves a folder of files and a version-check answer over HTTP on the loopback interface, and
 * spoils or delays answers as a test asks. A request is first logged and matched with a fault,
 * then the file is read and cut to the requested range, and Answer chooses how the body goes out.
 * The test's thread and the server's workers share one State, whose settings and logs are guarded
 * by its mutex. Body callbacks run after their handler has returned, so they own their data
 * jointly, and the destructor must release stalled answers before it joins the server's thread.
 */
#include "support/fault_server.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "support/temp_dir.h"



namespace {
// A stalled answer is held at most this long, whatever the test does.
constexpr std::chrono::seconds kLongestStall{60};
// Bounds the endless body at 512 MiB, so that a client without a limit of its own still comes to
// an end.
constexpr std::size_t kEndlessBound = std::size_t(512) << 20;
// 256 MiB of filler sent after the real body.
constexpr std::size_t kOversizedFiller = std::size_t(256) << 20;
// Filler is made in pieces of 64 KiB, so the large bodies never sit in memory whole.
constexpr std::size_t kFillerPiece = 64 * 1024;

struct Injected {
    Fault fault = Fault::NotFound;
    // When set, HandleGet redirects and ignores the fault above.
    std::string location;  // a redirect's, or empty
    // A positive number is counted down by TakeFault, which drops the entry at zero. Zero or a
    // negative number lasts until the fault is cleared or replaced.
    int times = -1;
};

struct Record {
    std::string path;
    // Empty if the request had no Range header.
    std::string range;
};

// A file as a static server shows it.
struct Served {
    std::string content;
    std::string etag;
    // Stays empty if stat fails, and the header is then left out.
    std::string lastModified;
};

// Reads the file anew for each request, so a test may change it between two requests and see a new
// tag. A missing path or a directory gives nullopt; the error code keeps the check from throwing.
std::optional<Served> Serve(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    Served out;
    out.content = ReadWholeFile(path);
    // FNV-1a over the content: another content, another tag, even within
    // the same second of modification.
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : out.content) hash = (hash ^ c) * 1099511628211ull;
    char tag[64];
    // The quotes belong to the tag, as HTTP requires, and If-Range is compared with them included.
    // The length stands in front of the hash.
    std::snprintf(tag, sizeof tag, "\"%zx-%016llx\"", out.content.size(), static_cast<unsigned long long>(hash));
    out.etag = tag;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        std::tm utc{};
        // The reentrant form is needed because several workers may be here at once.
        gmtime_r(&info.st_mtime, &utc);
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        out.lastModified = date;
    }
    return out;
}

// "bytes=N-" or "bytes=N-M"; nullopt for anything else (answered whole).
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> ParseRange(const std::string& header) {
    if (header.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string bounds = header.substr(6);
    auto dash = bounds.find('-');
    // A dash in first place would be a suffix range such as "bytes=-500", and a comma means
    // several ranges; neither is supported.
    if (dash == std::string::npos || dash == 0 || bounds.find(',') != std::string::npos) return std::nullopt;
    try {
        // Both bounds are inclusive: "bytes=100-" gives 100 with no end, "bytes=0-99" gives 0 and
        // 99. A bound that is not a number or is too large makes stoull throw, which also ends in
        // nullopt.
        std::size_t first = std::stoull(bounds.substr(0, dash));
        if (dash + 1 == bounds.size()) return std::make_pair(first, std::optional<std::size_t>());
        return std::make_pair(first, std::optional<std::size_t>(std::stoull(bounds.substr(dash + 1))));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

// Lives on the heap behind a unique_ptr, so the routes and body callbacks can keep its plain
// address. The destructor joins the server's thread before this is freed.
struct FaultServer::State {
    std::string folder;
    httplib::Server server;
    std::thread thread;
    // Written once, before the server's thread starts, and therefore read without the mutex.
    int port = 0;
    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;  // guarded by mutex
    std::string checkAnswer = R"({"url":""})";
    int checkStatus = 200;
    // Keyed by the exact path, with its leading slash; redirects are kept here too.
    std::map<std::string, Injected> faults;
    std::map<std::string, std::chrono::milliseconds> delays;  // by path prefix
    std::vector<Record> requests;
    // Summed over all requests for a path. Streamed bodies add what was written, plain ones their
    // full size in advance.
    std::map<std::string, std::uint64_t> bytesSent;
    std::vector<std::pair<std::string, std::string>> lastForm;

    // Logging and picking the fault share one lock, so concurrent requests each use up one count.
    // The copy returned is unaffected by later changes to the map.
    std::optional<Injected> TakeFault(const std::string& path, const std::string& range) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back({path, range});
        auto it = faults.find(path);
        if (it == faults.end()) return std::nullopt;
        Injected injected = it->second;
        // With times = 2 the first request leaves 1, the second reaches 0 and erases the entry,
        // and the third finds no fault.
        if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
        return injected;
    }

    std::chrono::milliseconds DelayFor(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::chrono::milliseconds delay{0};
        // The longest delay wins, not the longest prefix: with 100 ms for "/a" and 50 ms for
        // "/a/b", a request for "/a/b/c" waits 100 ms.
        for (const auto& [prefix, value] : delays) {
            if (path.compare(0, prefix.size(), prefix) == 0) delay = std::max(delay, value);
        }
        return delay;
    }

    void CountSent(const std::string& path, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        bytesSent[path] += n;
    }

    // Holds a stalled answer until the server stops.
    void WaitForStop() {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait gives up the mutex, so other requests go on meanwhile. The predicate makes it
        // return at once if the stop came first and ignores spurious wakeups.
        stopped.wait_for(lock, kLongestStall, [this] { return stopping; });
    }

    // Writes and counts; false once the client has gone.
    bool Send(httplib::DataSink& sink, const std::string& path, const char* data, std::size_t n) {
        // The write happens outside the mutex, so a slow client doesn't block the other workers.
        if (!sink.write(data, n)) return false;
        CountSent(path, n);
        return true;
    }

    void HandleGet(const httplib::Request& req, httplib::Response& res);
    void HandleCheckVersion(const httplib::Request& req, httplib::Response& res);
    void Answer(httplib::Response& res, const std::string& path, std::shared_ptr<std::string> body,
                std::optional<Fault> fault, const char* type);
};

void FaultServer::State::HandleGet(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path;
    const std::string rangeHeader = req.get_header_value("Range");
    // Ranges are answered here (If-Range, the range faults); the library's
    // own range handling would cut every answer a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Comes before every check, so refused and missing paths are logged as well and use up a
    // fault's count.
    auto injected = TakeFault(path, rangeHeader);
    if (path.find("..") != std::string::npos) {
        res.status = 400;
        return;
    }
    std::optional<Fault> fault;
    // Must come before the fault is looked at, since a redirect is stored with NotFound as its
    // fault and would end as a 404.
    if (injected && !injected->location.empty()) {
        res.set_redirect(injected->location);
        return;
    }
    if (injected) fault = injected->fault;
    if (fault == Fault::Stall) {
        WaitForStop();
        res.status = 503;
        return;
    }
    // The leading slash has to go: joined with an absolute path, the folder would be discarded.
    auto served = Serve(std::filesystem::path(folder) / path.substr(1));
    // A missing file is a 404 even when another fault, such as ServerError, is set for its path.
    if (fault == Fault::NotFound || !served) {
        res.status = 404;
        return;
    }
    if (fault == Fault::ServerError) {
        res.status = 500;
        res.set_content("server error", "text/plain");
        return;
    }
    res.set_header("ETag", served->etag);
    if (!served->lastModified.empty()) res.set_header("Last-Modified", served->lastModified);
    res.set_header("Accept-Ranges", "bytes");

    // Shared, because the body callbacks set in Answer read it after this function has returned.
    auto body = std::make_shared<std::string>(std::move(served->content));
    auto range = ParseRange(rangeHeader);
    const std::string ifRange = req.get_header_value("If-Range");
    // If-Range asks for the part only if the file is unchanged. A value that matches neither the
    // tag nor the date drops the range, and the whole file goes out.
    if (range && !ifRange.empty() && ifRange != served->etag && ifRange != served->lastModified) range.reset();
    if (range && fault == Fault::IgnoreRange) range.reset();
    // For an empty file every range ends here, so total - 1 below can't wrap around. Without a
    // usable range, RangeNotSatisfiable has no effect and the file is sent whole.
    if (range && (fault == Fault::RangeNotSatisfiable || range->first >= body->size())) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
        return;
    }
    if (range) {
        const std::size_t total = body->size();
        // An open or overlong end is cut to the last byte: of 100 bytes, both "bytes=90-" and
        // "bytes=90-500" give 90 to 99, ten bytes.
        std::size_t last = std::min(range->second.value_or(total - 1), total - 1);
        *body = body->substr(range->first, last + 1 - range->first);
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" + std::to_string(total));
    }

    // From here on the body is just the requested part, so the faults halve or alter that part,
    // not the whole file.
    Answer(res, path, std::move(body), fault, "application/octet-stream");
}

// The version-check answer takes the faults of a body too; a stall holds it
// before anything is answered.
void FaultServer::State::HandleCheckVersion(const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    if (auto injected = TakeFault("/check_version", "")) fault = injected->fault;
    std::shared_ptr<std::string> answer;
    {
        // One lock covers the form, the status and the answer, so status and body come from the
        // same SetCheckVersionAnswer call.
        std::lock_guard<std::mutex> lock(mutex);
        lastForm.clear();
        // The body keeps the client's order; params is a multimap.
        const std::string& body = req.body;
        std::size_t start = 0;
        // Splits at "&", then at the first "=": "a=1&b" gives ("a", "1") and ("b", ""). A trailing
        // "&" adds no pair, because start then equals the size and the loop ends.
        while (start < body.size()) {
            std::size_t amp = body.find('&', start);
            std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            std::size_t eq = pair.find('=');
            // The flag also turns "+" into a space, as form encoding needs.
            lastForm.push_back({httplib::detail::decode_url(pair.substr(0, eq), true),
                                eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true)});
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
        res.status = checkStatus;
        // A copy, since Answer may shorten or alter the body it is given.
        answer = std::make_shared<std::string>(checkAnswer);
    }
    // The form is already stored, so a test can read it while this answer is held.
    if (fault == Fault::Stall) {
        WaitForStop();
        res.status = 503;
        return;
    }
    if (fault == Fault::NotFound || fault == Fault::ServerError) {
        res.status = fault == Fault::NotFound ? 404 : 500;
        return;
    }
    Answer(res, "/check_version", std::move(answer), fault, "application/json");
}

// The body goes out as the fault says (none: whole, or delayed by the rule).
void FaultServer::State::Answer(httplib::Response& res, const std::string& path, std::shared_ptr<std::string> body,
                                std::optional<Fault> fault, const char* type) {
    // Both changes are made before the length is announced, so the answer looks complete.
    // Truncated keeps 5 of 10 bytes; WrongBytes keeps the size and changes the middle byte.
    // Neither returns here, so a delay rule can still apply.
    if (fault == Fault::Truncated) {
        body->resize(body->size() / 2);
    } else if (fault == Fault::WrongBytes && !body->empty()) {
        (*body)[body->size() / 2] ^= 0x5a;
    }
    if (fault == Fault::CutMidBody) {
        // The full size is announced but only half is sent, so the client can tell that bytes are
        // missing.
        res.set_content_provider(body->size(), type,
                                 [this, body, path](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0 && body->size() > 1) Send(sink, path, body->data(), body->size() / 2);
                                     return false;  // the connection closes mid-body
                                 });
        return;
    }
    if (fault == Fault::StallMidBody) {
        res.set_content_provider(body->size(), type,
                                 [this, body, path](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0 && body->size() > 1) Send(sink, path, body->data(), body->size() / 2);
                                     // The client has half of the body and an open connection. The
                                     // worker stays here until the server stops or the longest
                                     // stall has passed.
                                     WaitForStop();
                                     return false;
                                 });
        return;
    }
    if (fault == Fault::EndlessBody) {
        // Chunked, so no total length is announced and the client can't refuse the body by its
        // size in advance.
        res.set_chunked_content_provider(type,
                                         [this, body, path](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset >= kEndlessBound) {
                                                 // Closes the chunked body properly, so a client that
                                                 // read this far sees a normal end.
                                                 sink.done();
                                                 return true;
                                             }
                                             std::string piece(kFillerPiece, 'e');
                                             return Send(sink, path, piece.data(), piece.size());
                                         });
        return;
    }
    if (fault == Fault::Oversized) {
        // Unlike the endless body, this one announces its excess size at the start.
        const std::size_t total = body->size() + kOversizedFiller;
        res.set_content_provider(total, type,
                                 [this, body, path](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // The real content goes first, so the excess shows only past
                                     // the expected end.
                                     if (offset < body->size()) {
                                         return Send(sink, path, body->data() + offset, body->size() - offset);
                                     }
                                     // The length passed in is what remains of the announced
                                     // total, so the last piece must not exceed it.
                                     std::string piece(std::min(length, kFillerPiece), 'o');
                                     return Send(sink, path, piece.data(), piece.size());
                                 });
        return;
    }
    if (fault == Fault::Slow) {
        res.set_content_provider(body->size(), type,
                                 [this, body, path](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     // 4096 bytes every 20 ms is at most about 200 KB a second: 1
                                     // MiB takes 256 calls, a little over 5 s.
                                     std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
                                     return Send(sink, path, body->data() + offset, n);
                                 });
        return;
    }
    if (auto delay = DelayFor(path); delay.count() > 0) {
        const std::size_t half = body->size() / 2;
        res.set_content_provider(body->size(), type,
                                 [this, body, half, delay, path](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(delay / 2);
                                     // Each half follows half of the delay: 10 bytes with 100 ms
                                     // go out as 5 after 50 ms and 5 after another 50 ms. A body
                                     // of one byte has an empty first half, so it goes out in one
                                     // call after a single half delay.
                                     std::size_t end = offset < half ? half : body->size();
                                     return Send(sink, path, body->data() + offset, end - offset);
                                 });
        return;
    }
    // A plain answer doesn't report its progress, so the full size is counted now, even if the
    // client leaves early.
    CountSent(path, body->size());
    res.set_content(*body, type);
}

// Routes and options are set before the thread starts, since the workers read them without the
// mutex.
FaultServer::FaultServer(std::string folder) : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
    State* s = state_.get();
    s->server.Post("/check_version",
                   [s](const httplib::Request& req, httplib::Response& res) { s->HandleCheckVersion(req, res); });
    s->server.Get(R"(/(.*))", [s](const httplib::Request& req, httplib::Response& res) { s->HandleGet(req, res); });
    // Stalled answers hold a worker each; enough that the others still run.
    s->server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A worker serving an idle kept connection notices the stop only when its
    // keep-alive wait ends: one second bounds how long the destructor waits.
    s->server.set_keep_alive_timeout(1);
    // Answers on a kept connection go out at once, not after the client's
    // delayed acknowledgement.
    s->server.set_tcp_nodelay(true);
    // The system picks a free port, so several servers can run side by side.
    s->port = s->server.bind_to_any_port("127.0.0.1");
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // bind_to_any_port already listens; accepting starts with the thread.
    for (int i = 0; i < 500 && !s->server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FaultServer::~FaultServer() {
    {
        // Stalled answers end first, so the workers can be joined.
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Set under the mutex, so a worker between its check and its wait can't miss the wakeup.
        state_->stopping = true;
        state_->stopped.notify_all();
    }
    state_->server.stop();
    // The workers use State until the thread has ended, so it must be joined before state_ is
    // freed.
    if (state_->thread.joinable()) state_->thread.join();
}

int FaultServer::port() const { return state_->port; }
std::string FaultServer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Holds for every later check until it is set again; an answer already copied by a worker is
// unchanged.
void FaultServer::SetCheckVersionAnswer(std::string body, int status) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->checkAnswer = std::move(body);
    state_->checkStatus = status;
}

void FaultServer::InjectFault(const std::string& path, Fault fault, int times) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Replaces an earlier fault or redirect for the path, together with what was left of its
    // count.
    state_->faults[path] = {fault, "", times};
}

void FaultServer::InjectRedirect(const std::string& path, std::string location, int times) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The location must not be empty, for it alone marks the entry as a redirect; with an empty
    // one the request would get the 404.
    state_->faults[path] = {Fault::NotFound, std::move(location), times};
}

void FaultServer::SetDelay(const std::string& pathPrefix, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A delay of zero or less removes the rule for exactly this prefix; rules for longer or
    // shorter prefixes stay.
    if (delay.count() > 0) {
        state_->delays[pathPrefix] = delay;
    } else {
        state_->delays.erase(pathPrefix);
    }
}

// Drops redirects too, but leaves the delays in place and doesn't release answers that are already
// stalled.
void FaultServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults.clear();
}

// Counts requests when they arrive, whatever their answer, so a stalled one is included.
int FaultServer::RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return int(std::count_if(state_->requests.begin(), state_->requests.end(),
                             [&](const Record& r) { return r.path == path; }));
}

std::vector<std::string> FaultServer::RequestedPaths() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& r : state_->requests) out.push_back(r.path);
    return out;
}

// Gives one entry per request in order of arrival, empty for those without the header, so the
// position tells which attempt it was.
std::vector<std::string> FaultServer::RangeHeaders(const std::string& path) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& r : state_->requests) {
        if (r.path == path) out.push_back(r.range);
    }
    return out;
}

std::uint64_t FaultServer::BytesSent(const std::string& path) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->bytesSent.find(path);
    return it == state_->bytesSent.end() ? 0 : it->second;
}

// Empties the log and the byte counts together, but keeps the faults, the delays and the last
// form.
void FaultServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.clear();
    state_->bytesSent.clear();
}

// Returns a copy, which a later check can't change; it is empty before the first one.
std::vector<std::pair<std::string, std::string>> FaultServer::LastCheckVersionForm() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastForm;
}
