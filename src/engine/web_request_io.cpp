// The request thread: it starts transfers (body file, digest, the query at
// start) and hands each exchange to its transport, holds lane requests back
// until their lane has room, ends those that stall or are aborted, sends a
// resumed request again whole when the server has nothing to continue, and
// publishes the transfers that end. It never calls into the engine, and
// never moves a byte itself: the transports do, into the exchange's sink.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// The request thread looks at least this often for stalled transfers.
constexpr std::chrono::milliseconds kLongestWait{1000};

class RequestThread {
public:
    static RequestThread& Instance();
    static RequestThread* Existing() { return existing_; }

    void Submit(std::shared_ptr<Transfer> transfer);
    void Abort(std::shared_ptr<Transfer> transfer);
    void Ended(std::shared_ptr<Transfer> transfer, const ExchangeSink* sink);
    void Stop();

private:
    RequestThread();
    void Run();
    // Waits for commands or the next stall; false once stopping.
    bool TakeCommands(Clock::duration wait);
    // A new request: at once, or behind the others of its lane.
    void Start(const std::shared_ptr<Transfer>& transfer);
    // Opens the body file, makes the query and hands the exchange to the
    // transport; false when it ended at once (published).
    bool StartNow(const std::shared_ptr<Transfer>& transfer);
    // A new exchange for the transfer; false when it ended at once
    // (published). Also sends a resumed request again.
    bool Hand(const std::shared_ptr<Transfer>& transfer);
    // A running request of the lane ended: the waiting ones start while
    // there is room.
    void LaneSlotFreed(std::uint32_t lane);
    void StartWaiting(std::uint32_t lane);
    void Cancel(const std::shared_ptr<Transfer>& transfer);
    // Ends every transfer that has received nothing for its stall limit;
    // returns how long the thread may wait before the next one could stall.
    Clock::duration EndStalled();
    // Ends a running transfer before its exchange did: the sink is closed,
    // the exchange cancelled, the outcome published; the next of its lane
    // starts.
    void End(const std::shared_ptr<Transfer>& transfer, WebRequest::Result result, std::string error);
    // An exchange the transport ended: published, or sent again.
    void Finish(const std::shared_ptr<Transfer>& transfer);
    // A resumed request the server answered 416: sent again from the start.
    bool SendAgainWhole(const std::shared_ptr<Transfer>& transfer);

    static inline RequestThread* existing_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Transfer>> toStart_, toAbort_;  // guarded by mutex_
    struct EndedExchange {
        std::shared_ptr<Transfer> transfer;
        const ExchangeSink* sink;
    };
    std::vector<EndedExchange> ended_;  // guarded by mutex_
    bool stopping_ = false;             // guarded by mutex_

    std::thread thread_;
    // The request thread's alone: transfers with an exchange running.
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
RequestThread& RequestThread::Instance() {
    static RequestThread* instance = [] {
        // libcurl (and the TLS library) first, so that the exit handler below
        // runs before their own.
        CurlTransport();
        auto* thread = new RequestThread();
        existing_ = thread;
        std::atexit([] { detail::Shutdown(); });
        return thread;
    }();
    return *instance;
}

RequestThread::RequestThread() {
    thread_ = std::thread([this] { Run(); });
}

void RequestThread::Submit(std::shared_ptr<Transfer> transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        Publish(*transfer, WebRequest::Result::ConnectionError, kAborted);
        return;
    }
    toStart_.push_back(std::move(transfer));
    wake_.notify_one();
}

void RequestThread::Abort(std::shared_ptr<Transfer> transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    toAbort_.push_back(std::move(transfer));
    wake_.notify_one();
}

void RequestThread::Ended(std::shared_ptr<Transfer> transfer, const ExchangeSink* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    ended_.push_back({std::move(transfer), sink});
    wake_.notify_one();
}

void RequestThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void RequestThread::Run() {
    Clock::duration wait = kLongestWait;
    while (TakeCommands(wait)) wait = EndStalled();
    std::vector<std::shared_ptr<Transfer>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(toStart_);
        toAbort_.clear();
        ended_.clear();
    }
    // The lanes go first, so that ending the running transfers starts none.
    for (auto& [id, lane] : lanes_) {
        for (auto& t : lane.waiting) left.push_back(t);
    }
    lanes_.clear();
    for (auto& t : left) Publish(*t, WebRequest::Result::ConnectionError, kAborted);
    while (!active_.empty()) End(active_.begin()->second, WebRequest::Result::ConnectionError, kAborted);
}

bool RequestThread::TakeCommands(Clock::duration wait) {
    std::vector<std::shared_ptr<Transfer>> starts, aborts;
    std::vector<EndedExchange> ended;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, wait, [&] { return stopping_ || !toStart_.empty() || !toAbort_.empty() || !ended_.empty(); });
        if (stopping_) return false;
        starts.swap(toStart_);
        aborts.swap(toAbort_);
        ended.swap(ended_);
    }
    // Exchanges that ended first: an abort that came after them finds them
    // done, and their lanes' next requests start at once.
    for (auto& [transfer, sink] : ended) {
        // One this thread ended already (an abort, a stall), or an exchange
        // replaced since, is not this transfer's any more.
        if (active_.count(transfer.get()) == 0 || transfer->sink.get() != sink) continue;
        Finish(transfer);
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

void RequestThread::Start(const std::shared_ptr<Transfer>& transfer) {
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

void RequestThread::LaneSlotFreed(std::uint32_t id) {
    auto found = lanes_.find(id);
    if (found == lanes_.end()) return;
    --found->second.running;
    StartWaiting(id);
}

void RequestThread::StartWaiting(std::uint32_t id) {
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

bool RequestThread::StartNow(const std::shared_ptr<Transfer>& transfer) {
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
        t.url += t.url.find('?') == std::string::npos ? '?' : '&';
        t.url += query;
        // Nothing of the caller's is kept past the start.
        t.queryAtStart = nullptr;
    }
    return Hand(transfer);
}

namespace {

WebExchangeRequest ExchangeRequestOf(const Transfer& t) {
    WebExchangeRequest request;
    request.url = t.url;
    request.connectTimeoutSeconds = t.connectTimeoutSeconds;
    request.caFile = t.caFile;
    request.http2PriorKnowledge = t.http2PriorKnowledge;
    request.large = t.fd >= 0;
    if (t.post) {
        request.method = "POST";
        request.body = t.form;
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    if (const std::uint64_t kept = t.kept.load(std::memory_order_relaxed); kept > 0) {
        request.headers.emplace_back("Range", fmt::format("bytes={}-", kept));
        if (!t.ifRange.empty()) request.headers.emplace_back("If-Range", t.ifRange);
    } else {
        // Not while a file is resumed: a range would count compressed bytes.
        request.decompress = t.compressed && IsHttpUrl(t.url);
    }
    return request;
}

}  // namespace

bool RequestThread::Hand(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    t.sink = std::make_shared<ExchangeSink>(transfer);
    t.lastActivity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::string refused;
    try {
        t.exchange = t.transport->Start(ExchangeRequestOf(t), t.sink);
        if (!t.exchange) refused = "the transport refused the request";
    } catch (const std::exception& e) {
        refused = std::string("the transport refused the request: ") + e.what();
    }
    if (!refused.empty()) {
        t.sink->Close();
        Publish(t, WebRequest::Result::ConnectionError, std::move(refused));
        return false;
    }
    active_.insert_or_assign(&t, transfer);
    return true;
}

void RequestThread::Cancel(const std::shared_ptr<Transfer>& transfer) {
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

void RequestThread::End(const std::shared_ptr<Transfer>& transfer, WebRequest::Result result, std::string error) {
    auto keep = transfer;
    active_.erase(keep.get());
    // Closed before anything of the transfer is read: a call of the
    // transport still running is waited for, later ones are refused.
    keep->sink->Close();
    keep->exchange->Cancel();
    std::string().swap(keep->buffer);
    Publish(*keep, result, std::move(error));
    if (keep->lane != 0) LaneSlotFreed(keep->lane);
}

Clock::duration RequestThread::EndStalled() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Transfer>> stalled;
    Clock::duration wait = kLongestWait;
    for (const auto& [raw, transfer] : active_) {
        auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(raw->stallSeconds));
        auto last = Clock::time_point(Clock::duration(raw->lastActivity.load(std::memory_order_relaxed)));
        auto left = last + limit - now;
        if (left <= Clock::duration::zero()) {
            stalled.push_back(transfer);
        } else {
            wait = std::min(wait, left);
        }
    }
    for (const auto& t : stalled) {
        End(t, WebRequest::Result::ConnectionError, fmt::format("no data for {:g} s", t->stallSeconds));
    }
    return wait;
}

void RequestThread::Finish(const std::shared_ptr<Transfer>& transfer) {
    auto keep = transfer;
    active_.erase(keep.get());
    const long status = keep->responseCode.load(std::memory_order_relaxed);
    if (!keep->failure && status == 416 && keep->kept.load(std::memory_order_relaxed) > 0 && !keep->restarted) {
        if (SendAgainWhole(keep)) return;
    } else {
        Complete(*keep);
    }
    // At once, so the connection goes on to the next request of the lane.
    if (keep->lane != 0) LaneSlotFreed(keep->lane);
}

bool RequestThread::SendAgainWhole(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    t.restarted = true;
    t.begun = t.discard = false;
    t.bodyBytes = 0;
    t.failure.reset();
    t.received.store(0, std::memory_order_relaxed);
    t.expected.store(-1, std::memory_order_relaxed);
    t.responseCode.store(0, std::memory_order_relaxed);
    if (!StartFileOver(&t)) {
        Complete(t);
        return false;
    }
    return Hand(transfer);
}

}  // namespace

void Submit(std::shared_ptr<Transfer> transfer) { RequestThread::Instance().Submit(std::move(transfer)); }

void Abort(std::shared_ptr<Transfer> transfer) { RequestThread::Instance().Abort(std::move(transfer)); }

void Ended(std::shared_ptr<Transfer> transfer, const ExchangeSink* sink) {
    if (auto* thread = RequestThread::Existing()) thread->Ended(std::move(transfer), sink);
}

void Shutdown() {
    if (auto* thread = RequestThread::Existing()) thread->Stop();
    StopCurlTransport();
}

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
