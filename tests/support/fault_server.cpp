#include "support/fault_server.h"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

struct FaultServer::State {
    std::string folder;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::string checkAnswer = R"({"url":""})";
    int checkStatus = 200;
    std::map<std::string, std::pair<Fault, int>> faults;
    std::map<std::string, std::chrono::milliseconds> delays;  // by path prefix
    std::vector<std::string> requests;
    std::vector<std::pair<std::string, std::string>> lastForm;

    std::optional<Fault> TakeFault(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(path);
        auto it = faults.find(path);
        if (it == faults.end()) return std::nullopt;
        Fault fault = it->second.first;
        if (it->second.second > 0 && --it->second.second == 0) faults.erase(it);
        return fault;
    }

    std::chrono::milliseconds DelayFor(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::chrono::milliseconds delay{0};
        for (const auto& [prefix, value] : delays) {
            if (path.compare(0, prefix.size(), prefix) == 0) delay = std::max(delay, value);
        }
        return delay;
    }
};

namespace {
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
}  // namespace

FaultServer::FaultServer(std::string folder) : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
    State* s = state_.get();
    s->server.Post("/check_version", [s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->requests.push_back("/check_version");
        s->lastForm.clear();
        // The body keeps the client's order; params is a multimap.
        std::string body = req.body;
        std::size_t start = 0;
        while (start < body.size()) {
            std::size_t amp = body.find('&', start);
            std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            std::size_t eq = pair.find('=');
            s->lastForm.push_back({httplib::detail::decode_url(pair.substr(0, eq), true),
                                   eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true)});
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
        res.status = s->checkStatus;
        res.set_content(s->checkAnswer, "application/json");
    });
    s->server.Get(R"(/(.*))", [s](const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.path;
        auto fault = s->TakeFault(path);
        if (path.find("..") != std::string::npos) {
            res.status = 400;
            return;
        }
        auto content = ReadFile(std::filesystem::path(s->folder) / path.substr(1));
        if (fault == Fault::NotFound || !content) {
            res.status = 404;
            return;
        }
        if (fault == Fault::ServerError) {
            res.status = 500;
            res.set_content("server error", "text/plain");
            return;
        }
        auto body = std::make_shared<std::string>(std::move(*content));
        if (fault == Fault::Truncated) {
            body->resize(body->size() / 2);
        } else if (fault == Fault::WrongBytes && !body->empty()) {
            (*body)[body->size() / 2] ^= 0x5a;
        }
        if (fault == Fault::CutMidBody) {
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0 && body->size() > 1) sink.write(body->data(), body->size() / 2);
                                         return false;  // the connection closes mid-body
                                     });
            return;
        }
        if (fault == Fault::Slow) {
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
                                         sink.write(body->data() + offset, n);
                                         return true;
                                     });
            return;
        }
        if (auto delay = s->DelayFor(path); delay.count() > 0) {
            const std::size_t half = body->size() / 2;
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body, half, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(delay / 2);
                                         std::size_t end = offset < half ? half : body->size();
                                         sink.write(body->data() + offset, end - offset);
                                         return true;
                                     });
            return;
        }
        res.set_content(*body, "application/octet-stream");
    });
    // Answers on a kept connection go out at once, not after the client's
    // delayed acknowledgement.
    s->server.set_tcp_nodelay(true);
    s->port = s->server.bind_to_any_port("127.0.0.1");
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // bind_to_any_port already listens; accepting starts with the thread.
    for (int i = 0; i < 500 && !s->server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FaultServer::~FaultServer() {
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

int FaultServer::port() const { return state_->port; }
std::string FaultServer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FaultServer::SetCheckVersionAnswer(std::string body, int status) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->checkAnswer = std::move(body);
    state_->checkStatus = status;
}

void FaultServer::InjectFault(const std::string& path, Fault fault, int times) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults[path] = {fault, times};
}

void FaultServer::SetDelay(const std::string& pathPrefix, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (delay.count() > 0) {
        state_->delays[pathPrefix] = delay;
    } else {
        state_->delays.erase(pathPrefix);
    }
}

void FaultServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults.clear();
}

int FaultServer::RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int n = 0;
    for (auto& p : state_->requests) n += p == path;
    return n;
}

std::vector<std::string> FaultServer::RequestedPaths() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

void FaultServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.clear();
}

std::vector<std::pair<std::string, std::string>> FaultServer::LastCheckVersionForm() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastForm;
}
