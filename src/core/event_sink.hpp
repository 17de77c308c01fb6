// Events from the native side to the front end ("library-changed", "mic-level", ...).
// Producers hold an EventSink; the shell's UI bridge implements it.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace korvalen::core
