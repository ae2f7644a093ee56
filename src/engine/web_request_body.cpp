// The engine's side of an exchange, whatever transport moves it: the final
// answer's head, the body into memory or a file within its limit, a resumed
// file and the range answers that meet it, and the digest as bytes arrive.
// The transport calls in on its own threads, one call at a time per
// exchange; the sink's gate lets the request thread end an exchange (abort,
// stall) without a call still writing.
//
// [SECTION] digest and file
// [SECTION] the answer's head
// [SECTION] the body
// [SECTION] the sink

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <new>
#include <vector>

#include "engine/web_request_internal.h"

namespace hotstart {

namespace engine {

namespace detail {

// [SECTION] digest and file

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

bool StartFileOver(Transfer* t) {
    t->kept.store(0, std::memory_order_relaxed);
    ResetDigest(t);
    if (ftruncate(t->fd, 0) != 0 || lseek(t->fd, 0, SEEK_SET) != 0) {
        t->fileErrno = errno;
        return false;
    }
    return true;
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

namespace {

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

// [SECTION] the answer's head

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

// The phrase may reach a log line: printable ASCII only, trimmed.
std::string CleanReason(std::string_view phrase) {
    std::string reason;
    for (char c : phrase) {
        if (c >= 0x20 && c < 0x7f) reason += c;
    }
    auto first = reason.find_first_not_of(' ');
    reason = first == std::string::npos ? "" : reason.substr(first);
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    return reason;
}

// The final answer's head: its length is known now. False when the body is
// refused (the reason is set) before anything is taken in.
bool TakeHead(Transfer* t, const WebAnswerHead& head) {
    t->begun = true;
    t->responseCode.store(head.status, std::memory_order_relaxed);
    t->httpVersion = head.httpVersion;
    t->reason = CleanReason(head.reason);
    t->etag.reset();
    t->lastModified.reset();
    t->contentRange.reset();
    t->contentEncoding = false;
    for (const auto& [name, value] : head.headers) {
        if (NameIs(name, "etag")) t->etag = HeaderValue(value);
        if (NameIs(name, "last-modified")) t->lastModified = HeaderValue(value);
        if (NameIs(name, "content-range")) t->contentRange = HeaderValue(value);
        if (NameIs(name, "content-encoding")) {
            auto coding = HeaderValue(value);
            t->contentEncoding = coding && !NameIs(*coding, "identity");
        }
    }
    if (t->fd >= 0 && t->kept.load(std::memory_order_relaxed) > 0 && !MeetAnswerOfResume(t)) return false;
    if (t->discard) return true;
    // Asked for compressed, the answer is decoded by the transport: its
    // length is the compressed one, and the decoded bytes are counted as
    // they come.
    const bool encoded = t->compressed && t->contentEncoding;
    t->encoded.store(encoded, std::memory_order_relaxed);
    if (head.contentLength < 0) return true;
    const std::uint64_t whole = t->kept.load(std::memory_order_relaxed) + std::uint64_t(head.contentLength);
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
        t->buffer.reserve(std::size_t(head.contentLength));
    } catch (const std::bad_alloc&) {
        t->tooLarge = true;
        return false;
    }
    return true;
}

// [SECTION] the body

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

// False ends the exchange; the reason is in the transfer's flags.
bool TakeBody(Transfer* t, const char* data, std::size_t n) {
    if (t->discard) return true;
    // Checked before anything is written: a body file never grows past it.
    if (t->kept.load(std::memory_order_relaxed) + t->bodyBytes + n > t->maxBytes) {
        t->tooLarge = true;
        return false;
    }
    if (!(t->fd >= 0 ? WriteToFile(t, data, n) : AppendToBuffer(t, data, n))) return false;
    if (t->digest) EVP_DigestUpdate(t->digest.get(), data, n);
    t->bodyBytes += n;
    t->received.store(t->bodyBytes, std::memory_order_relaxed);
    return true;
}

void Touch(Transfer* t) { t->lastActivity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

}  // namespace

// [SECTION] the sink

bool ExchangeSink::OnActivity(std::uint64_t wireBodyBytes) {
    std::lock_guard<std::mutex> lock(gate_);
    Transfer* t = transfer_.get();
    if (!t) return false;
    Touch(t);
    // Bytes of a compressed answer as they arrive, before they are decoded:
    // for the progress, and to end an answer whose compressed bytes decode
    // to nothing (which OnBody would never see) once they pass the wire
    // limit. An answer that is not compressed meets maxBytes in OnBody
    // first.
    if (!t->compressed || wireBodyBytes == 0) return true;
    t->wire.store(wireBodyBytes, std::memory_order_relaxed);
    if (wireBodyBytes > WireLimit(t->maxBytes)) {
        t->tooLarge = true;
        return false;
    }
    return true;
}

bool ExchangeSink::OnHead(const WebAnswerHead& head) {
    std::lock_guard<std::mutex> lock(gate_);
    Transfer* t = transfer_.get();
    if (!t || t->begun) return false;
    Touch(t);
    return TakeHead(t, head);
}

bool ExchangeSink::OnBody(std::span<const std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(gate_);
    Transfer* t = transfer_.get();
    // A body without a head is not an answer the engine can place.
    if (!t || !t->begun) return false;
    Touch(t);
    return TakeBody(t, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void ExchangeSink::OnEnd(std::optional<WebExchangeFailure> failure) {
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard<std::mutex> lock(gate_);
        if (!transfer_) return;
        t = std::move(transfer_);
        t->failure = std::move(failure);
    }
    Ended(std::move(t), this);
}

void ExchangeSink::Close() {
    std::lock_guard<std::mutex> lock(gate_);
    transfer_.reset();
}

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
