// RecordingRequests: how the rest of the program asks the owner of every recording (the
// auto-recording orchestrator, on its own thread) to start a manual recording, to stop the
// recording in progress, or to end it because the program quits. The owner starts, names and
// finishes automatic and manual recordings alike and is the only writer of the recording slot
// and of the recording rows, so two callers can never end the same recording or leave a row
// behind; a request simply waits its turn.
//
//   auto a = requests.ask(RecordingRequests::Kind::StartManual);   // a command's task
//   if (a.error) return *a.error;
//
//   while (auto r = requests.take()) r->answer(serve(*r));          // the owner's thread
//
// Threads: `ask` blocks its caller until the owner answers (the owner answers each request
// once; a request it drops unanswered is answered with an error). Once the owner has closed the
// queue (it ended, or the program quits), every request is answered at once. Everything here is
// safe from any thread.
#pragma once

#include "core/backend_error.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace korvalen::state {

class RecordingRequests {
public:
    enum class Kind {
        StartManual = 1,  // a recording started by the user ("Manuelle Aufnahme")
        Stop,             // the user's stop: ends the recording in progress, manual or automatic
        StopForExit,      // the program quits: ends the recording in progress and closes its row
    };
    struct Answer {
        std::optional<core::BackendError> error;  // the request failed; its text goes to the page
        std::optional<std::string> video;         // the video of the recording that was ended
        bool stopped = false;                     // a recording was ended
    };

    // One request as the owner holds it: answered exactly once (an unanswered one is answered
    // with an error when it is dropped).
    class Request {
    public:
        explicit Request(Kind kind);
        Request(Request&&) noexcept = default;
        Request& operator=(Request&&) noexcept = default;
        ~Request();
        Kind kind() const { return kind_; }
        void answer(Answer a);
        std::future<Answer> future() { return promise_.get_future(); }

    private:
        Kind kind_;
        std::promise<Answer> promise_;
        bool answered_ = false;
    };

    // Caller side: queues the request and waits for its answer.
    Answer ask(Kind kind);

    // Owner side.
    std::optional<Request> take();
    std::size_t waiting() const;
    // A token that is stopped as soon as a request waits (at once when one waits already): the
    // owner's pauses (a recording's overrun) end early for it.
    std::stop_token arrival();
    // Called after each new request, outside the lock: wakes the owner when it waits for
    // something else. Empty: nothing is called.
    void set_wake(std::function<void()> wake);
    // The owner is gone (or the program quits): the requests still waiting and every later one
    // are answered at once, a start with `why`, a stop with "not recording".
    void close(const std::string& why);
    bool closed() const;

private:
    static Answer closed_answer(Kind kind, const std::string& why);

    mutable std::mutex mu_;
    std::deque<Request> queue_;          // guarded by mu_
    std::stop_source arrival_;           // guarded by mu_
    std::function<void()> wake_;         // guarded by mu_
    std::optional<std::string> closed_;  // guarded by mu_: why, once closed
};

}  // namespace korvalen::state
