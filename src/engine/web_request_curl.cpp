// libcurl per transfer: addresses and forms, the easy handle's options, and
// the callbacks that take in the body, resume a file, digest it and read the
// status line and headers. The callbacks run on the I/O thread.
//
// [SECTION] urls and forms
// [SECTION] callbacks
// [SECTION] the easy handle

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <vector>

#include "engine/web_request_internal.h"
#include "hotstart/engine/application.h"

namespace hotstart {

namespace engine {

namespace detail {

namespace {
constexpr long kMaxRedirects = 32;
// Receive buffer of a transfer into a file: fewer, larger writes.
constexpr long kFileBufferBytes = 512 * 1024;
}  // namespace

// [SECTION] urls and forms

namespace {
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

}  // namespace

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

// [SECTION] callbacks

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

// The most bytes a compressed answer may take on the wire: its decoded
// limit, and the framing gzip or zstd add to a text that does not compress.
std::uint64_t WireLimit(std::uint64_t maxBytes) {
    const std::uint64_t slack = maxBytes / 1024 + 1024;
    return maxBytes > std::numeric_limits<std::uint64_t>::max() - slack ? maxBytes : maxBytes + slack;
}

// Bytes of a compressed answer as they arrive, before curl decodes them:
// for the progress, and to end an answer whose compressed bytes decode to
// nothing (which OnBody would never see) once they pass the wire limit.
int OnWireProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->contentEncoding || now <= 0) return 0;
    t->wire.store(std::uint64_t(now), std::memory_order_relaxed);
    if (std::uint64_t(now) > WireLimit(t->maxBytes)) {
        t->tooLarge = true;
        return 1;
    }
    return 0;
}

// The first bytes of the final answer: its length is known now. False when
// the body is refused (the reason is set) before anything is taken in.
bool BeginBody(Transfer* t) {
    t->begun = true;
    if (t->fd >= 0 && t->kept.load(std::memory_order_relaxed) > 0 && !MeetAnswerOfResume(t)) return false;
    if (t->discard) return true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Asked for compressed, the answer is decoded by curl: its length is
    // the compressed one, and the decoded bytes are counted as they come.
    const bool encoded = t->compressed && t->contentEncoding;
    t->encoded.store(encoded, std::memory_order_relaxed);
    if (length < 0) return true;
    const std::uint64_t whole = t->kept.load(std::memory_order_relaxed) + std::uint64_t(length);
    t->expected.store(std::int64_t(whole), std::memory_order_relaxed);
    if (encoded) {
        t->tooLarge = whole > WireLimit(t->maxBytes);
        return !t->tooLarge;
    }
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
    t->contentEncoding = false;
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
    if (NameIs(name, "content-encoding")) {
        auto coding = HeaderValue(value);
        t->contentEncoding = coding && !NameIs(*coding, "identity");
    }
    return n;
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

// [SECTION] the easy handle

namespace {

bool ReusesPriorKnowledgeConnections() {
    static const bool reuses = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    return reuses;
}

// What a compressed request accepts: gzip, which every server offers, and
// zstd where this libcurl decodes it.
const char* AcceptedEncodings() {
    static const bool zstd = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ZSTD) != 0;
    return zstd ? "gzip, zstd" : "gzip";
}

}  // namespace

CURLcode SetUpEasy(Transfer& t) {
    CURL* e = t.easy.get();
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
    } else if (t.compressed && (cleartext || t.curlUrl.rfind("https://", 0) == 0)) {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, AcceptedEncodings());
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnWireProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    t.headers.reset(list);
    if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    // Set last: a malformed URL fails here with curl's own text.
    return curl_easy_setopt(e, CURLOPT_URL, t.curlUrl.c_str());
}

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
