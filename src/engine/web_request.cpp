#include "hotstart/engine/web_request.h"

// Index:
//   [SECTION] transfer state     what the I/O thread and a handle share
//   [SECTION] urls and forms     plain paths to file URLs, form encoding, reason phrases
//   [SECTION] curl callbacks     body, resume, digest, status line and headers, on the I/O thread
//   [SECTION] I/O thread         one curl multi handle, lanes, time limits, completion
//   [SECTION] WebRequest         the main thread's handle

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "hotstart/engine/application.h"

namespace hotstart {

namespace engine {

namespace {
// A body is held whole in memory; anything announced or grown past this is
// refused instead of exhausting memory.
constexpr std::size_t kMaxBodyBytes = std::size_t(1) << 30;
constexpr long kMaxRedirects = 32;
constexpr const char* kAborted = "Request aborted";
// Receive buffer of a transfer into a file: fewer, larger writes.
constexpr long kFileBufferBytes = 512 * 1024;
// The I/O thread looks at least this often for stalled transfers and commands.
constexpr std::chrono::milliseconds kLongestPoll{1000};

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;
struct DigestDeleter {
    void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;
}  // namespace

// [SECTION] transfer state

namespace detail {
struct Transfer {
    // Fixed before the I/O thread sees the transfer (curlUrl takes its
    // query there, when it starts).
    std::string curlUrl;
    bool post = false;
    std::string form;
    std::string bodyFile;
    std::uint32_t lane = 0;
    std::uint32_t laneConcurrency = 1;
    bool laneFront = false;
    std::uint64_t maxBytes = 0;
    std::function<std::string()> queryAtStart;
    double connectTimeoutSeconds = 0;
    double stallSeconds = 0;
    bool resume = false;
    std::string ifRange;
    bool md5 = false;
    std::string caFile;
    bool http2PriorKnowledge = false;

    // Readable on the main thread at any time.
    std::atomic<std::uint64_t> received{0};  // this transfer's body bytes
    std::atomic<std::uint64_t> kept{0};      // a resumed file's bytes before them
    std::atomic<std::int64_t> expected{-1};  // the whole body, once announced
    std::atomic<long> responseCode{0};
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};

    // Written by the I/O thread before it sets `done` (release); read by the
    // main thread only after it has seen `done` (acquire).
    WebRequest::Result result = WebRequest::Result::InProgress;
    std::optional<std::string> error;
    std::shared_ptr<const std::string> body;
    std::optional<std::string> etag, lastModified;  // of the final answer
    int httpVersion = 0;
    std::uint64_t resumedFrom = 0;
    std::optional<std::string> md5Hex;
    std::uint64_t bodyLength = 0;

    // The I/O thread's alone while the transfer runs.
    EasyHandle easy;
    HeaderList headers;
    Digest digest;
    std::string buffer;
    std::string reason;
    std::optional<std::string> contentRange;
    char curlError[CURL_ERROR_SIZE] = {};
    bool begun = false;    // the final answer's body has begun
    bool discard = false;  // its bytes are not the file's (see Options::resume)
    bool restarted = false;
    bool tooLarge = false;
    std::string rangeError;
    int fd = -1;
    int fileErrno = 0;
    std::uint64_t bodyBytes = 0;  // of this answer
    // When the transfer started or last received a byte.
    Clock::time_point lastActivity;
};
}  // namespace detail

using detail::Transfer;

namespace {

// [SECTION] urls and forms

bool HasScheme(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    return std::all_of(url.begin(), url.begin() + colon, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

void AppendEscaped(std::string& out, std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

// A plain path becomes a file URL so that files and servers share one code
// path (progress, errors, the I/O thread). Resolved here, on the main thread,
// because the application's folders are main-thread state.
std::string ToCurlUrl(const std::string& url) {
    if (url.empty() || HasScheme(url)) return url;
    std::filesystem::path path(url);
    if (path.is_relative()) path = std::filesystem::path(Application::streamingAssetsPath()) / path;
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    std::string out = "file://";
    AppendEscaped(out, (absolute.empty() ? path : absolute).lexically_normal().string(), true);
    return out;
}

std::string EncodeForm(const WebRequest::FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        AppendEscaped(out, name, false);
        out += '=';
        AppendEscaped(out, value, false);
    }
    return out;
}

const char* StandardReasonPhrase(long code) {
    switch (code) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// The standard phrase where there is one, so the text does not depend on the
// server; otherwise the server's own (HTTP/2 sends none).
std::string StatusError(long code, const std::string& serverReason) {
    const char* standard = StandardReasonPhrase(code);
    std::string reason = standard ? standard : serverReason.empty() ? "Unknown Error" : serverReason;
    return "HTTP/1.1 " + std::to_string(code) + " " + reason;
}

WebRequest::Result Classify(CURLcode code) {
    switch (code) {
        case CURLE_WRITE_ERROR:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
            return WebRequest::Result::DataProcessingError;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return WebRequest::Result::ProtocolError;
        default:
            return WebRequest::Result::ConnectionError;
    }
}

// [SECTION] curl callbacks

bool ResetDigest(Transfer* t) {
    return !t->digest || EVP_DigestInit_ex(t->digest.get(), EVP_md5(), nullptr) == 1;
}

std::string HexDigest(EVP_MD_CTX* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest, value, &length) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[value[i] >> 4];
        out += kHex[value[i] & 15];
    }
    return out;
}

// The body file holds nothing of an earlier answer from here on.
bool StartFileOver(Transfer* t) {
    t->kept.store(0, std::memory_order_relaxed);
    ResetDigest(t);
    if (ftruncate(t->fd, 0) != 0 || lseek(t->fd, 0, SEEK_SET) != 0) {
        t->fileErrno = errno;
        return false;
    }
    return true;
}

// A resumed file's bytes go into the digest before the new ones.
bool HashKeptBytes(Transfer* t) {
    if (!t->digest) return true;
    thread_local std::vector<char> buffer(256 * 1024);
    const std::uint64_t kept = t->kept.load(std::memory_order_relaxed);
    for (std::uint64_t at = 0; at < kept;) {
        ssize_t n = pread(t->fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), kept - at), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            t->fileErrno = n < 0 ? errno : EIO;
            return false;
        }
        EVP_DigestUpdate(t->digest.get(), buffer.data(), std::size_t(n));
        at += std::uint64_t(n);
    }
    return true;
}

// "bytes 100-199/200": 100.
std::optional<std::uint64_t> RangeStart(const std::optional<std::string>& contentRange) {
    if (!contentRange || contentRange->rfind("bytes ", 0) != 0) return std::nullopt;
    std::uint64_t value = 0;
    auto begin = contentRange->data() + 6, end = contentRange->data() + contentRange->size();
    auto [stop, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || stop == begin || stop == end || *stop != '-') return std::nullopt;
    return value;
}

// A resumed file meets the final answer: what its body means for the file.
// False when the body is not to be taken (the reason is set).
bool MeetAnswerOfResume(Transfer* t) {
    const std::uint64_t kept = t->kept.load(std::memory_order_relaxed);
    const long status = t->responseCode.load(std::memory_order_relaxed);
    if (status == 206) {
        auto start = RangeStart(t->contentRange);
        if (start != kept) {
            t->rangeError = fmt::format("range answer from byte {}, asked for {}",
                                        start ? std::to_string(*start) : "?", kept);
            StartFileOver(t);
            return false;
        }
        return HashKeptBytes(t);
    }
    if (status == 416 || status >= 400) {
        // 416: sent again without a range once this answer ends. An error
        // leaves the file as it was, for a later try.
        t->discard = true;
        return true;
    }
    return StartFileOver(t);
}

// The first bytes of the final answer: its length is known now. False when
// the body is refused (the reason is set) before anything is taken in.
bool BeginBody(Transfer* t) {
    t->begun = true;
    if (t->fd >= 0 && t->kept.load(std::memory_order_relaxed) > 0 && !MeetAnswerOfResume(t)) return false;
    if (t->discard) return true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return true;
    const std::uint64_t whole = t->kept.load(std::memory_order_relaxed) + std::uint64_t(length);
    t->expected.store(std::int64_t(whole), std::memory_order_relaxed);
    if (whole > t->maxBytes) {
        t->tooLarge = true;
        return false;
    }
    if (t->fd >= 0) return true;
    // One allocation for the whole body.
    try {
        t->buffer.reserve(std::size_t(length));
    } catch (const std::bad_alloc&) {
        t->tooLarge = true;
        return false;
    }
    return true;
}

bool WriteToFile(Transfer* t, const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = write(t->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t->fileErrno = w < 0 ? errno : ENOSPC;
            return false;
        }
        done += std::size_t(w);
    }
    return true;
}

bool AppendToBuffer(Transfer* t, const char* data, std::size_t n) {
    try {
        t->buffer.append(data, n);
    } catch (const std::bad_alloc&) {
        t->tooLarge = true;
        return false;
    }
    return true;
}

// Returning less than n ends the transfer (CURLE_WRITE_ERROR); the reason is
// in the transfer's flags.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->lastActivity = Clock::now();
    if (!t->begun && !BeginBody(t)) return 0;
    if (t->discard) return n;
    // Checked before anything is written: a body file never grows past it.
    if (t->kept.load(std::memory_order_relaxed) + t->bodyBytes + n > t->maxBytes) {
        t->tooLarge = true;
        return 0;
    }
    if (!(t->fd >= 0 ? WriteToFile(t, data, n) : AppendToBuffer(t, data, n))) return 0;
    if (t->digest) EVP_DigestUpdate(t->digest.get(), data, n);
    t->bodyBytes += n;
    t->received.store(t->bodyBytes, std::memory_order_relaxed);
    return n;
}

// A header's value as a validator may carry it: printable ASCII, short, or
// nothing (it may reach a log line or a later request).
std::optional<std::string> HeaderValue(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    if (value.empty() || value.size() > 256) return std::nullopt;
    for (char c : value) {
        if (c < 0x20 || c >= 0x7f) return std::nullopt;
    }
    return std::string(value);
}

bool NameIs(std::string_view name, std::string_view expected) {
    return name.size() == expected.size() &&
           std::equal(name.begin(), name.end(), expected.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Status lines ("HTTP/1.1 404 Not Found") and the headers the caller reads;
// the last status line is the final answer's (after "100 Continue" and
// redirects), and each one forgets the headers before it.
void OnStatusLine(Transfer* t, std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return;
    line.remove_prefix(space + 1);
    long code = 0;
    std::size_t i = 0;
    for (; i < line.size() && i < 3 && std::isdigit(static_cast<unsigned char>(line[i])); ++i) code = code * 10 + (line[i] - '0');
    t->responseCode.store(code, std::memory_order_relaxed);
    t->reason.clear();
    for (char c : line.substr(i)) {
        // The phrase may reach a log line: printable ASCII only.
        if (c >= 0x20 && c < 0x7f) t->reason += c;
    }
    auto first = t->reason.find_first_not_of(' ');
    t->reason = first == std::string::npos ? "" : t->reason.substr(first);
    while (!t->reason.empty() && t->reason.back() == ' ') t->reason.pop_back();
    t->etag.reset();
    t->lastModified.reset();
    t->contentRange.reset();
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->lastActivity = Clock::now();
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        OnStatusLine(t, line);
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    if (NameIs(name, "etag")) t->etag = HeaderValue(value);
    if (NameIs(name, "last-modified")) t->lastModified = HeaderValue(value);
    if (NameIs(name, "content-range")) t->contentRange = HeaderValue(value);
    return n;
}

// [SECTION] I/O thread

// Requests that have become done, for a main thread that sleeps until one
// does. Never destroyed: the I/O thread may publish while exit runs.
struct Completions {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;  // guarded by mutex

    static Completions& Instance() {
        static auto* completions = new Completions();
        return *completions;
    }
};

class IoThread {
public:
    static IoThread& Instance();
    static IoThread* Existing() { return existing_; }

    void Submit(std::shared_ptr<Transfer> transfer);
    void Abort(std::shared_ptr<Transfer> transfer);
    void Stop();

private:
    IoThread();
    void Run();
    bool TakeCommands();
    // A new request: at once, or behind the others of its lane.
    void Start(const std::shared_ptr<Transfer>& transfer);
    // Opens the body file, makes the query and hands the transfer to curl;
    // false when it ended at once (published).
    bool StartNow(const std::shared_ptr<Transfer>& transfer);
    // A new easy handle for the transfer, added to curl; false when it ended
    // at once (published). Also sends a resumed request again.
    bool Hand(const std::shared_ptr<Transfer>& transfer);
    // A running request of the lane ended: the waiting ones start while
    // there is room.
    void LaneSlotFreed(std::uint32_t lane);
    void StartWaiting(std::uint32_t lane);
    void Cancel(const std::shared_ptr<Transfer>& transfer);
    // Ends every transfer that has received nothing for its stall limit;
    // returns how long the thread may wait before the next one could stall.
    std::chrono::milliseconds EndStalled();
    // Takes a running transfer off curl and publishes the outcome; the next
    // of its lane starts.
    void End(const std::shared_ptr<Transfer>& transfer, WebRequest::Result result, std::string error);
    void CollectFinished();
    // A resumed request the server answered 416: sent again from the start.
    bool SendAgainWhole(const std::shared_ptr<Transfer>& transfer);
    void Complete(Transfer& transfer, CURLcode code);
    static void Publish(Transfer& transfer, WebRequest::Result result, std::optional<std::string> error);

    static inline IoThread* existing_ = nullptr;

    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> toStart_, toAbort_;  // guarded by mutex_
    bool stopping_ = false;                                     // guarded by mutex_

    CURLM* multi_ = nullptr;
    std::thread thread_;
    // The I/O thread's alone: transfers handed to curl, by their raw address
    // (what CURLOPT_PRIVATE gives back).
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
    // Lanes with requests running, and those that wait for room, in order.
    struct Lane {
        std::uint32_t running = 0;
        std::uint32_t limit = 1;
        std::deque<std::shared_ptr<Transfer>> waiting;
    };
    std::unordered_map<std::uint32_t, Lane> lanes_;
};

// Never destroyed: handles held by other statics may be disposed after exit
// began; they find the thread stopped instead of a destroyed object.
IoThread& IoThread::Instance() {
    static IoThread* instance = [] {
        auto* io = new IoThread();
        existing_ = io;
        // Registered after curl (and the TLS library) initialised, so it runs
        // before their own exit handlers.
        std::atexit([] { existing_->Stop(); });
        return io;
    }();
    return *instance;
}

IoThread::IoThread() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Keep enough idle connections that a burst of parallel requests can be
    // followed by another without reconnecting.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    // Requests to an HTTP/2 server share its connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // Streams of one connection: as many as the server announces, up to
    // this (libcurl's own default is 100); a lane's concurrency bounds them
    // below it.
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, long(WebRequest::kMaxStreams));
    thread_ = std::thread([this] { Run(); });
}

void IoThread::Submit(std::shared_ptr<Transfer> transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        Publish(*transfer, WebRequest::Result::ConnectionError, kAborted);
        return;
    }
    toStart_.push_back(std::move(transfer));
    curl_multi_wakeup(multi_);
}

void IoThread::Abort(std::shared_ptr<Transfer> transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    toAbort_.push_back(std::move(transfer));
    curl_multi_wakeup(multi_);
}

void IoThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    curl_global_cleanup();
}

void IoThread::Run() {
    while (TakeCommands()) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        CollectFinished();
        auto wait = EndStalled();
        // Returns early on socket activity, curl's own timers or a wakeup.
        curl_multi_poll(multi_, nullptr, 0, int(wait.count()), nullptr);
    }
    std::vector<std::shared_ptr<Transfer>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(toStart_);
        toAbort_.clear();
    }
    // The lanes go first, so that ending the running transfers starts none.
    for (auto& [id, lane] : lanes_) {
        for (auto& t : lane.waiting) left.push_back(t);
    }
    lanes_.clear();
    for (auto& t : left) Publish(*t, WebRequest::Result::ConnectionError, kAborted);
    while (!active_.empty()) Cancel(active_.begin()->second);
}

bool IoThread::TakeCommands() {
    std::vector<std::shared_ptr<Transfer>> starts, aborts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        starts.swap(toStart_);
        aborts.swap(toAbort_);
    }
    // A request disposed before the thread took it never starts (and never
    // creates its body file).
    for (auto& t : aborts) {
        auto queued = std::find(starts.begin(), starts.end(), t);
        if (queued == starts.end()) continue;
        starts.erase(queued);
        Publish(*t, WebRequest::Result::ConnectionError, kAborted);
    }
    for (auto& t : starts) Start(t);
    for (auto& t : aborts) Cancel(t);
    return true;
}

void IoThread::Start(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->lane == 0) {
        StartNow(transfer);
        return;
    }
    Lane& lane = lanes_[transfer->lane];
    lane.limit = std::max<std::uint32_t>(1, transfer->laneConcurrency);
    if (transfer->laneFront) {
        lane.waiting.push_front(transfer);
    } else {
        lane.waiting.push_back(transfer);
    }
    StartWaiting(transfer->lane);
}

void IoThread::LaneSlotFreed(std::uint32_t id) {
    auto found = lanes_.find(id);
    if (found == lanes_.end()) return;
    --found->second.running;
    StartWaiting(id);
}

void IoThread::StartWaiting(std::uint32_t id) {
    auto found = lanes_.find(id);
    if (found == lanes_.end()) return;
    Lane& lane = found->second;
    while (lane.running < lane.limit && !lane.waiting.empty()) {
        auto next = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        ++lane.running;
        if (!StartNow(next)) --lane.running;
    }
    if (lane.running == 0 && lane.waiting.empty()) lanes_.erase(found);
}

bool ReusesPriorKnowledgeConnections() {
    static const bool reuses = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    return reuses;
}

bool OpenBodyFile(Transfer& t) {
    if (t.bodyFile.empty()) return true;
    const bool resume = t.resume;
    // Read and written: a resumed file's bytes are hashed before new ones.
    t.fd = open(t.bodyFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0644);
    if (t.fd < 0) return false;
    if (!resume) return true;
    struct stat info {};
    if (fstat(t.fd, &info) != 0) return false;
    const auto length = std::uint64_t(info.st_size);
    if (length > 0 && length <= t.maxBytes) {
        if (lseek(t.fd, 0, SEEK_END) < 0) return false;
        t.kept.store(length, std::memory_order_relaxed);
        return true;
    }
    return length == 0 || ftruncate(t.fd, 0) == 0;
}

bool IoThread::StartNow(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    t.started.store(true, std::memory_order_relaxed);
    if (!OpenBodyFile(t)) {
        Publish(t, WebRequest::Result::DataProcessingError, "cannot open " + t.bodyFile + ": " + std::strerror(errno));
        return false;
    }
    if (t.md5) {
        t.digest.reset(EVP_MD_CTX_new());
        if (!t.digest || !ResetDigest(&t)) {
            Publish(t, WebRequest::Result::DataProcessingError, "MD5 is not available");
            return false;
        }
    }
    if (t.queryAtStart) {
        std::string query;
        try {
            query = t.queryAtStart();
        } catch (const std::exception& e) {
            Publish(t, WebRequest::Result::DataProcessingError, std::string("the query could not be made: ") + e.what());
            return false;
        }
        t.curlUrl += t.curlUrl.find('?') == std::string::npos ? '?' : '&';
        t.curlUrl += query;
        // Nothing of the caller's is kept past the start.
        t.queryAtStart = nullptr;
    }
    return Hand(transfer);
}

bool IoThread::Hand(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    t.easy.reset(curl_easy_init());
    if (!t.easy) {
        Publish(t, WebRequest::Result::ConnectionError, "curl_easy_init failed");
        return false;
    }
    CURL* e = t.easy.get();
    t.lastActivity = Clock::now();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::ceil(t.connectTimeoutSeconds * 1000)));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.curlError);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, "hotstart");
    if (t.fd >= 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kFileBufferBytes);
    const bool cleartext = t.curlUrl.rfind("http://", 0) == 0;
    const bool priorKnowledge = t.http2PriorKnowledge && cleartext;
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     long(priorKnowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS));
    if (priorKnowledge && !ReusesPriorKnowledgeConnections()) {
        // WARNING: libcurl before 8.0 breaks a reused prior-knowledge
        // connection ("Error in the HTTP2 framing layer"): each such request
        // gets a connection of its own, slower but whole.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    } else if (priorKnowledge || !cleartext) {
        // Where a connection may carry several requests, wait for it instead
        // of opening one more beside it.
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    }
    if (!t.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t.caFile.c_str());

    curl_slist* list = nullptr;
    if (t.post) {
        list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
        // No "Expect: 100-continue" round trip before the form.
        list = curl_slist_append(list, "Expect:");
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.form.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.form.size()));
    }
    if (const std::uint64_t kept = t.kept.load(std::memory_order_relaxed); kept > 0) {
        curl_easy_setopt(e, CURLOPT_RANGE, (std::to_string(kept) + "-").c_str());
        if (!t.ifRange.empty()) list = curl_slist_append(list, ("If-Range: " + t.ifRange).c_str());
    }
    t.headers.reset(list);
    if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    // Set last: a malformed URL fails here with curl's own text.
    CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, t.curlUrl.c_str());
    if (rc != CURLE_OK) {
        Complete(t, rc);
        return false;
    }
    CURLMcode added = curl_multi_add_handle(multi_, e);
    if (added != CURLM_OK) {
        t.easy.reset();
        Publish(t, WebRequest::Result::ConnectionError, curl_multi_strerror(added));
        return false;
    }
    active_.insert_or_assign(&t, transfer);
    return true;
}

void IoThread::Cancel(const std::shared_ptr<Transfer>& transfer) {
    auto it = active_.find(transfer.get());
    if (it == active_.end()) {
        // Still waiting for its lane, or finished before the abort arrived.
        auto lane = lanes_.find(transfer->lane);
        if (transfer->lane == 0 || lane == lanes_.end()) return;
        auto& waiting = lane->second.waiting;
        auto queued = std::find(waiting.begin(), waiting.end(), transfer);
        if (queued == waiting.end()) return;
        waiting.erase(queued);
        Publish(*transfer, WebRequest::Result::ConnectionError, kAborted);
        return;
    }
    End(it->second, WebRequest::Result::ConnectionError, kAborted);
}

void IoThread::End(const std::shared_ptr<Transfer>& transfer, WebRequest::Result result, std::string error) {
    auto keep = transfer;
    active_.erase(keep.get());
    curl_multi_remove_handle(multi_, keep->easy.get());
    keep->easy.reset();
    keep->headers.reset();
    std::string().swap(keep->buffer);
    Publish(*keep, result, std::move(error));
    if (keep->lane != 0) LaneSlotFreed(keep->lane);
}

std::chrono::milliseconds IoThread::EndStalled() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Transfer>> stalled;
    auto wait = std::chrono::duration_cast<Clock::duration>(kLongestPoll);
    for (const auto& [raw, transfer] : active_) {
        auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(raw->stallSeconds));
        auto left = raw->lastActivity + limit - now;
        if (left <= Clock::duration::zero()) {
            stalled.push_back(transfer);
        } else {
            wait = std::min(wait, left);
        }
    }
    for (const auto& t : stalled) {
        End(t, WebRequest::Result::ConnectionError, fmt::format("no data for {:g} s", t->stallSeconds));
    }
    // Rounded up: a wait that ends just before the limit would only spin.
    return std::chrono::ceil<std::chrono::milliseconds>(wait);
}

void IoThread::CollectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        CURLcode code = message->data.result;
        auto it = active_.find(raw);
        if (it == active_.end()) continue;
        auto keep = it->second;
        curl_multi_remove_handle(multi_, keep->easy.get());
        long status = 0;
        curl_easy_getinfo(keep->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OK && status == 416 && keep->kept.load(std::memory_order_relaxed) > 0 && !keep->restarted) {
            if (SendAgainWhole(keep)) continue;
        } else {
            Complete(*keep, code);
        }
        active_.erase(raw);
        // At once, so the connection goes on to the next request of the lane.
        if (keep->lane != 0) LaneSlotFreed(keep->lane);
    }
}

bool IoThread::SendAgainWhole(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    t.restarted = true;
    t.begun = t.discard = false;
    t.bodyBytes = 0;
    t.received.store(0, std::memory_order_relaxed);
    t.expected.store(-1, std::memory_order_relaxed);
    t.responseCode.store(0, std::memory_order_relaxed);
    t.curlError[0] = '\0';
    if (!StartFileOver(&t)) {
        Complete(t, CURLE_WRITE_ERROR);
        return false;
    }
    return Hand(transfer);
}

int HttpVersionNumber(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0: return 10;
        case CURL_HTTP_VERSION_1_1: return 11;
        case CURL_HTTP_VERSION_2_0: return 20;
        case CURL_HTTP_VERSION_3: return 30;
        default: return 0;
    }
}

void IoThread::Complete(Transfer& t, CURLcode code) {
    long status = 0;
    long version = 0;
    if (t.easy) {
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_VERSION, &version);
    }
    t.responseCode.store(status, std::memory_order_relaxed);
    t.httpVersion = HttpVersionNumber(version);
    // An answer without a body byte still decides what a resumed file keeps.
    if (code == CURLE_OK && t.easy && !t.begun && t.fd >= 0 && t.kept.load(std::memory_order_relaxed) > 0 &&
        !BeginBody(&t)) {
        code = CURLE_WRITE_ERROR;
    }
    t.easy.reset();
    t.headers.reset();
    if (code == CURLE_OK && status >= 400) {
        Publish(t, WebRequest::Result::ProtocolError, StatusError(status, t.reason));
    } else if (code == CURLE_OK) {
        Publish(t, WebRequest::Result::Success, std::nullopt);
    } else if (t.fileErrno != 0) {
        Publish(t, WebRequest::Result::DataProcessingError,
                "cannot write " + t.bodyFile + ": " + std::strerror(t.fileErrno));
    } else if (t.tooLarge) {
        Publish(t, WebRequest::Result::DataProcessingError,
                "Response body larger than " + std::to_string(t.maxBytes) + " bytes");
    } else if (!t.rangeError.empty()) {
        Publish(t, WebRequest::Result::DataProcessingError, t.rangeError);
    } else {
        std::string text = t.curlError[0] ? std::string(t.curlError) : curl_easy_strerror(code);
        Publish(t, Classify(code), std::move(text));
    }
}

void IoThread::Publish(Transfer& t, WebRequest::Result result, std::optional<std::string> error) {
    if (t.fd >= 0) {
        if (close(t.fd) != 0 && result == WebRequest::Result::Success) {
            result = WebRequest::Result::DataProcessingError;
            error = "cannot write " + t.bodyFile + ": " + std::strerror(errno);
        }
        t.fd = -1;
    }
    const std::uint64_t kept = t.kept.load(std::memory_order_relaxed);
    t.resumedFrom = t.discard ? 0 : kept;
    t.bodyLength = t.discard ? 0 : kept + t.bodyBytes;
    if (t.digest && result == WebRequest::Result::Success) t.md5Hex = HexDigest(t.digest.get());
    t.digest.reset();
    t.started.store(true, std::memory_order_relaxed);
    t.result = result;
    t.error = std::move(error);
    // Moved, never copied: the handle reads the very buffer curl filled.
    t.body = std::make_shared<const std::string>(std::move(t.buffer));
    t.done.store(true, std::memory_order_release);
    auto& completions = Completions::Instance();
    {
        std::lock_guard<std::mutex> lock(completions.mutex);
        ++completions.count;
    }
    completions.changed.notify_all();
}

}  // namespace

// [SECTION] WebRequest

WebRequest::WebRequest(Token, std::string url) : url_(std::move(url)) {}

WebRequest::~WebRequest() { Dispose(); }

std::shared_ptr<WebRequest> WebRequest::Get(std::string url) { return Send(std::move(url), false, {}, {}); }

std::shared_ptr<WebRequest> WebRequest::Get(std::string url, Options options) {
    return Send(std::move(url), false, {}, std::move(options));
}

std::shared_ptr<WebRequest> WebRequest::PostForm(std::string url, const FormFields& fields) {
    return Send(std::move(url), true, EncodeForm(fields), {});
}

std::shared_ptr<WebRequest> WebRequest::PostForm(std::string url, const FormFields& fields, Options options) {
    return Send(std::move(url), true, EncodeForm(fields), std::move(options));
}

namespace {
std::mutex gDefaultsMutex;
WebRequest::Limits gDefaultLimits;        // guarded by gDefaultsMutex
WebRequest::Transport gDefaultTransport;  // guarded by gDefaultsMutex

void AssertPositive(double seconds) {
    assert(std::isfinite(seconds) && seconds > 0 && "a web request time limit must be above zero");
    (void)seconds;
}
}  // namespace

void WebRequest::SetDefaultLimits(Limits limits) {
    AssertPositive(limits.connectTimeoutSeconds);
    AssertPositive(limits.stallSeconds);
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    gDefaultLimits = limits;
}

WebRequest::Limits WebRequest::DefaultLimits() {
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    return gDefaultLimits;
}

void WebRequest::SetDefaultTransport(Transport transport) {
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    gDefaultTransport = std::move(transport);
}

WebRequest::Transport WebRequest::DefaultTransport() {
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    return gDefaultTransport;
}

std::shared_ptr<WebRequest> WebRequest::Send(std::string url, bool post, std::string form, Options options) {
    auto request = std::make_shared<WebRequest>(Token{}, std::move(url));
    auto transfer = std::make_shared<Transfer>();
    Transfer& t = *transfer;
    t.curlUrl = ToCurlUrl(request->url_);
    t.post = post;
    t.form = std::move(form);
    t.bodyFile = std::move(options.bodyFile);
    t.lane = options.lane;
    t.laneConcurrency = options.laneConcurrency;
    t.laneFront = options.laneFront;
    t.queryAtStart = std::move(options.queryAtStart);
    // A body in memory is always bounded; one in a file only when asked.
    t.maxBytes = options.maxBytes > 0 ? options.maxBytes : std::numeric_limits<std::uint64_t>::max();
    if (t.bodyFile.empty()) t.maxBytes = std::min<std::uint64_t>(t.maxBytes, kMaxBodyBytes);
    const Limits limits = DefaultLimits();
    t.connectTimeoutSeconds = options.connectTimeoutSeconds.value_or(limits.connectTimeoutSeconds);
    t.stallSeconds = options.stallSeconds.value_or(limits.stallSeconds);
    AssertPositive(t.connectTimeoutSeconds);
    AssertPositive(t.stallSeconds);
    t.resume = options.resume && !t.bodyFile.empty();
    t.ifRange = std::move(options.ifRange);
    t.md5 = options.md5;
    const Transport transport = DefaultTransport();
    t.caFile = options.caFile.empty() ? transport.caFile : std::move(options.caFile);
    t.http2PriorKnowledge = options.http2PriorKnowledge.value_or(transport.http2PriorKnowledge);
    request->transfer_ = std::move(transfer);
    IoThread::Instance().Submit(request->transfer_);
    return request;
}

void WebRequest::Shutdown() {
    if (auto* io = IoThread::Existing()) io->Stop();
}

const Transfer* WebRequest::finished() const {
    if (disposed_ || !transfer_->done.load(std::memory_order_acquire)) return nullptr;
    return transfer_.get();
}

bool WebRequest::isDone() const { return disposed_ || finished() != nullptr; }

bool WebRequest::started() const { return disposed_ || transfer_->started.load(std::memory_order_relaxed); }

float WebRequest::downloadProgress() const {
    if (isDone()) return 1.0f;
    auto expected = transfer_->expected.load(std::memory_order_relaxed);
    if (expected <= 0) return 0.0f;
    auto received = transfer_->kept.load(std::memory_order_relaxed) + transfer_->received.load(std::memory_order_relaxed);
    return std::min(1.0f, float(double(received) / double(expected)));
}

std::uint64_t WebRequest::receivedBytes() const {
    if (disposed_) return 0;
    return transfer_->received.load(std::memory_order_relaxed);
}

WebRequest::Result WebRequest::result() const {
    if (disposed_) return disposedResult_;
    const Transfer* t = finished();
    return t ? t->result : Result::InProgress;
}

long WebRequest::responseCode() const {
    if (disposed_) return disposedCode_;
    return transfer_->responseCode.load(std::memory_order_relaxed);
}

std::optional<std::string> WebRequest::error() const {
    if (disposed_) return disposedError_;
    const Transfer* t = finished();
    return t ? t->error : std::nullopt;
}

std::optional<std::string> WebRequest::etag() const {
    const Transfer* t = finished();
    return t ? t->etag : std::nullopt;
}

std::optional<std::string> WebRequest::lastModified() const {
    const Transfer* t = finished();
    return t ? t->lastModified : std::nullopt;
}

int WebRequest::httpVersion() const {
    const Transfer* t = finished();
    return t ? t->httpVersion : 0;
}

std::uint64_t WebRequest::resumedFrom() const {
    const Transfer* t = finished();
    return t ? t->resumedFrom : 0;
}

std::optional<std::string> WebRequest::md5() const {
    const Transfer* t = finished();
    return t ? t->md5Hex : std::nullopt;
}

std::uint64_t WebRequest::bodyLength() const {
    const Transfer* t = finished();
    return t ? t->bodyLength : 0;
}

std::uint64_t WebRequest::CompletionCount() {
    auto& completions = Completions::Instance();
    std::lock_guard<std::mutex> lock(completions.mutex);
    return completions.count;
}

bool WebRequest::WaitForCompletion(std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
    auto& completions = Completions::Instance();
    std::unique_lock<std::mutex> lock(completions.mutex);
    return completions.changed.wait_for(lock, timeout, [&] { return completions.count > seen; });
}

const std::string& WebRequest::text() const {
    static const std::string empty;
    const Transfer* t = finished();
    return t && t->body ? *t->body : empty;
}

std::span<const std::uint8_t> WebRequest::bytes() const {
    const std::string& body = text();
    return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

std::shared_ptr<const std::string> WebRequest::sharedBytes() const {
    const Transfer* t = finished();
    return t ? t->body : nullptr;
}

void WebRequest::Dispose() {
    if (disposed_ || !transfer_) return;
    if (const Transfer* t = finished()) {
        disposedResult_ = t->result;
        disposedError_ = t->error;
        disposedCode_ = t->responseCode.load(std::memory_order_relaxed);
    } else {
        disposedResult_ = Result::ConnectionError;
        disposedError_ = kAborted;
        disposedCode_ = transfer_->responseCode.load(std::memory_order_relaxed);
        IoThread::Instance().Abort(transfer_);
    }
    disposed_ = true;
    transfer_.reset();
}

const char* WebRequestResultName(WebRequest::Result result) {
    switch (result) {
        case WebRequest::Result::InProgress: return "InProgress";
        case WebRequest::Result::Success: return "Success";
        case WebRequest::Result::ConnectionError: return "ConnectionError";
        case WebRequest::Result::ProtocolError: return "ProtocolError";
        case WebRequest::Result::DataProcessingError: return "DataProcessingError";
    }
    return "Unknown";
}

}  // namespace engine

}  // namespace hotstart
