/*
 * Serves the files of a folder over HTTP on a local port and can keep chosen answers back until
 * the test lets them go. Each request is counted and then waits on a condition variable while its
 * path is held; only afterwards is the file read. Handlers and the test's calls share State under
 * one mutex, and whatever ends a hold changes State first and then notifies.
 */
#include "gate_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bundle_content.h"



struct GateServer::State {
    std::string folder;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> held;
    bool holdAll = false;
    bool stopping = false;
    int waiting = 0;
    std::map<std::string, int> requests;

    bool IsHeld(const std::string& path) const { return !stopping && (holdAll || held.contains(path)); }
};

namespace {
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return ReadBytes(path);
}
}  // namespace

GateServer::GateServer(std::string folder) : state_(std::make_unique<State>()) {
    State* s = state_.get();
    s->folder = std::move(folder);
    // Held answers each keep a server thread busy.
    s->server.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // One request per connection: stop() would otherwise wait out the
    // keep-alive time of every connection the client keeps open.
    s->server.set_keep_alive_max_count(1);
    s->server.set_tcp_nodelay(true);
    s->server.Get(R"(/(.*))", [s](const httplib::Request& request, httplib::Response& response) {
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            ++s->requests[request.path];
            ++s->waiting;
            // An unheld request passes here without giving up the lock, so WaitingCount never sees
            // it. The request is counted before the wait, so RequestCount includes held ones.
            s->released.wait(lock, [&] { return !s->IsHeld(request.path); });
            --s->waiting;
        }
        // The file is looked up after the release, so a test may change it while the answer is
        // held.
        auto content = request.path.find("..") == std::string::npos
                           ? ReadFile(std::filesystem::path(s->folder) / request.path.substr(1))
                           : std::nullopt;
        if (!content) {
            response.status = 404;
            return;
        }
        response.set_content(*content, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known when the constructor returns.
    s->port = s->server.bind_to_any_port("127.0.0.1");
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // Waits at most about one second (500 times 2 ms) for the server to run.
    for (int i = 0; i < 500 && !s->server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

GateServer::~GateServer() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Makes IsHeld false for every path. Held handlers must wake before the server stops, or
        // the join would wait for them forever.
        state_->stopping = true;
    }
    state_->released.notify_all();
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string GateServer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
int GateServer::port() const { return state_->port; }

void GateServer::Hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->held.insert(path);
}

void GateServer::Release(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Lifts only the hold on this path; after HoldAll it stays held until ReleaseAll.
        state_->held.erase(path);
    }
    state_->released.notify_all();
}

void GateServer::HoldAll() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->holdAll = true;
}

void GateServer::ReleaseAll() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->holdAll = false;
        state_->held.clear();
    }
    state_->released.notify_all();
}

int GateServer::RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto found = state_->requests.find(path);
    return found == state_->requests.end() ? 0 : found->second;
}

int GateServer::WaitingCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiting;
}
