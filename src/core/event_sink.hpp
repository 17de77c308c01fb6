// Events from the native side to the front end ("library-changed", "mic-level", ...).
// Producers hold an EventSink; the shell's UI bridge implements it, tests use RecordingEventSink.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::core {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is the event's payload as JSON text ("null" when it has none).
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Drops every event; for code paths that run without a front end.
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

// Keeps every event, for tests.
class RecordingEventSink final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace korvalen::core
