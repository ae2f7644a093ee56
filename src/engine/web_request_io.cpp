// The I/O thread: one curl multi handle that moves every transfer's bytes,
// the lanes that hold requests back, the stall limits, and the transfers
// that end. It never calls into the engine.

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/web_request_internal.h"

namespace hotstart {

namespace engine {

namespace detail {

namespace {

// The I/O thread looks at least this often for stalled transfers and commands.
constexpr std::chrono::milliseconds kLongestPoll{1000};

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
    t.lastActivity = Clock::now();
    CURLcode rc = SetUpEasy(t);
    if (rc != CURLE_OK) {
        Complete(t, rc);
        return false;
    }
    CURLMcode added = curl_multi_add_handle(multi_, t.easy.get());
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

}  // namespace

void Submit(std::shared_ptr<Transfer> transfer) { IoThread::Instance().Submit(std::move(transfer)); }

void Abort(std::shared_ptr<Transfer> transfer) { IoThread::Instance().Abort(std::move(transfer)); }

void Shutdown() {
    if (auto* io = IoThread::Existing()) io->Stop();
}

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
