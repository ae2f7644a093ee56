#pragma once
// A multicast event: handlers are called in subscription order.
//
//   Event<int> changed;
//   auto id = changed.Subscribe([](int v) {});
//   changed.Invoke(3);
//   changed.Unsubscribe(id);
//
// Handlers may subscribe or unsubscribe while the event is being invoked; a
// handler added during an invocation is first called by the next one.

#include <cstdint>
#include <functional>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {

template <class... Args>
class HOTSTART_API Event {
public:
    using Handler = std::function<void(Args...)>;
    using Id = std::uint64_t;

    Id Subscribe(Handler handler) {
        Id id = ++lastId_;
        handlers_.push_back({id, std::move(handler)});
        return id;
    }

    void Unsubscribe(Id id) {
        for (auto& entry : handlers_) {
            if (entry.id == id) entry.handler = nullptr;
        }
        if (depth_ == 0) Compact();
    }

    void Invoke(Args... args) {
        ++depth_;
        struct Leave {
            Event* self;
            ~Leave() {
                if (--self->depth_ == 0) self->Compact();
            }
        } leave{this};
        const std::size_t count = handlers_.size();
        for (std::size_t i = 0; i < count; ++i) {
            // Copy: the handler may unsubscribe itself while it runs.
            if (handlers_[i].handler) {
                auto handler = handlers_[i].handler;
                handler(args...);
            }
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (auto& entry : handlers_) n += entry.handler ? 1 : 0;
        return n;
    }

    void Clear() {
        for (auto& entry : handlers_) entry.handler = nullptr;
        if (depth_ == 0) Compact();
    }

private:
    struct Entry {
        Id id;
        Handler handler;
    };

    void Compact() {
        std::erase_if(handlers_, [](const Entry& e) { return !e.handler; });
    }

    std::vector<Entry> handlers_;
    Id lastId_ = 0;
    int depth_ = 0;
};

}  // namespace engine

}  // namespace hotstart
