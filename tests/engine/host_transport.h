#pragma once
// A host's own HTTP stack under the web requests, as a phone's host plugs in
// its platform's: cpp-httplib's client, one thread per exchange. The engine
// keeps lanes, time limits, body files, resume, digests and byte limits; this
// stack only connects, sends, follows redirects, decodes and reports.
//
//   auto transport = std::make_shared<HostTransport>();
//   engine::WebRequest::UseTransport(transport);
//   ... transport->started() counts the exchanges it was given
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hotstart/engine/web_transport.h"

namespace web_request_test {

class HostTransport : public hotstart::engine::WebTransport {
public:
    ~HostTransport() override {
        std::list<std::shared_ptr<Call>> calls;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls.swap(calls_);
        }
        for (auto& call : calls) {
            call->Cancel();
            if (!call->thread.joinable()) continue;
            // The last request may let go of the transport on a call's own thread.
            if (call->thread.get_id() == std::this_thread::get_id()) {
                call->thread.detach();
            } else {
                call->thread.join();
            }
        }
    }

    std::shared_ptr<hotstart::engine::WebExchange> Start(
        hotstart::engine::WebExchangeRequest request,
        std::shared_ptr<hotstart::engine::WebExchangeSink> sink) override {
        ++started_;
        auto call = std::make_shared<Call>(std::move(request), std::move(sink));
        std::lock_guard<std::mutex> lock(mutex_);
        // Finished calls go as new ones come.
        calls_.remove_if([](const std::shared_ptr<Call>& c) {
            if (!c->finished) return false;
            c->thread.join();
            return true;
        });
        call->thread = std::thread([call] { call->Run(); });
        calls_.push_back(call);
        return call;
    }

    int started() const { return started_; }

private:
    struct Call : hotstart::engine::WebExchange {
        Call(hotstart::engine::WebExchangeRequest r, std::shared_ptr<hotstart::engine::WebExchangeSink> s)
            : request(std::move(r)), sink(std::move(s)) {}

        void Cancel() override {
            cancelled = true;
            std::lock_guard<std::mutex> lock(clientMutex);
            if (client) client->stop();
        }

        void Run() {
            using namespace hotstart::engine;
            const auto slash = request.url.find('/', request.url.find("://") + 3);
            const std::string origin = request.url.substr(0, slash);
            const std::string target = slash == std::string::npos ? "/" : request.url.substr(slash);
            {
                std::lock_guard<std::mutex> lock(clientMutex);
                client = std::make_unique<httplib::Client>(origin);
                const double connect = request.connectTimeoutSeconds;
                client->set_connection_timeout(time_t(connect), time_t(std::fmod(connect, 1.0) * 1e6));
                // The engine ends a stalled exchange; this only frees the
                // thread of one the engine gave up.
                client->set_read_timeout(60);
                client->set_follow_location(request.maxRedirects > 0);
                client->set_decompress(request.decompress);
                if (!request.caFile.empty()) client->set_ca_cert_path(request.caFile.c_str());
            }
            httplib::Request req;
            req.method = request.method;
            req.path = target;
            req.body = request.body;
            for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
            if (request.decompress) req.headers.emplace("Accept-Encoding", "gzip");
            if (request.method == "POST" && !req.has_header("Content-Length")) {
                req.headers.emplace("Content-Length", std::to_string(req.body.size()));
            }
            req.response_handler = [this](const httplib::Response& res) {
                WebAnswerHead head;
                head.status = res.status;
                head.reason = res.reason;
                head.httpVersion = res.version == "HTTP/1.0" ? 10 : 11;
                if (res.has_header("Content-Length")) head.contentLength = std::stoll(res.get_header_value("Content-Length"));
                for (const auto& [name, value] : res.headers) head.headers.emplace_back(name, value);
                return !cancelled && sink->OnHead(head);
            };
            req.content_receiver = [this](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
                return !cancelled && sink->OnBody({reinterpret_cast<const std::uint8_t*>(data), n});
            };
            httplib::Response res;
            httplib::Error error = httplib::Error::Success;
            const bool sent = client->send(req, res, error);
            if (!cancelled) {
                if (sent) {
                    // An answer without a body never reached the handler.
                    sink->OnEnd(std::nullopt);
                } else {
                    sink->OnEnd(WebExchangeFailure{WebExchangeFailure::Kind::Connection, httplib::to_string(error)});
                }
            }
            sink.reset();
            finished = true;
        }

        hotstart::engine::WebExchangeRequest request;
        std::shared_ptr<hotstart::engine::WebExchangeSink> sink;
        std::mutex clientMutex;
        std::unique_ptr<httplib::Client> client;
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
        std::thread thread;
    };

    std::mutex mutex_;
    std::list<std::shared_ptr<Call>> calls_;
    std::atomic<int> started_{0};
};

}  // namespace web_request_test
