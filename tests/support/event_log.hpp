// The tests' event sink: keeps every event the code under test emits, in order, and lets a test
// wait for one (woken by the emit itself, bounded so a broken test ends) or act when one comes.
//
//   auto events = std::make_shared<test::EventLog>();
//   register_things(registry, events);
//   ASSERT_TRUE(events->wait_for_payload(R"("status":"paused")"));
//   EXPECT_EQ(events->count("library-changed"), 1u);
#pragma once

#include "core/event_sink.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::test {

class EventLog final : public core::EventSink {
public:
    using Events = std::vector<std::pair<std::string, std::string>>;  // name, payload JSON
    using Hook = std::function<void(std::string_view event, const std::string& payload)>;

    void emit(std::string_view event, std::string payload_json) override {
        Hook hook;
        {
            std::lock_guard lk(mu_);
            events_.emplace_back(std::string(event), payload_json);
            hook = on_event_;
        }
        cv_.notify_all();
        if (hook) hook(event, payload_json);
    }

    Events events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::size_t count(std::string_view event) const {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.first == event;
        return n;
    }

    // Runs `hook` on the emitting thread after each event is kept (nullptr: none).
    void on_event(Hook hook) {
        std::lock_guard lk(mu_);
        on_event_ = std::move(hook);
    }

    // Waits until `done(events)` holds; false when it still does not after `timeout`.
    template <class Pred>
    bool wait_for(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return done(static_cast<const Events&>(events_)); });
    }
    // Waits until `n` events named `event` have come.
    bool wait_for_count(std::string_view event, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return wait_for(
            [&](const Events& all) {
                std::size_t seen = 0;
                for (const auto& e : all) seen += e.first == event;
                return seen >= n;
            },
            timeout);
    }
    // Waits until an event's payload contains `text`.
    bool wait_for_payload(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return wait_for(
            [&](const Events& all) {
                for (const auto& e : all)
                    if (e.second.find(text) != std::string::npos) return true;
                return false;
            },
            timeout);
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Events events_;  // guarded by mu_
    Hook on_event_;  // guarded by mu_
};

}  // namespace korvalen::test
