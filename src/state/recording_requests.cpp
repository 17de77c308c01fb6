/*
 * Carries requests from blocked callers to one serving side through a locked queue, with a promise
 * and its future bringing each answer back. `ask` takes the future before the request moves into
 * the queue; `take` moves the request out, and its `answer`, or failing that its destructor,
 * completes the promise.
 */
#include "state/recording_requests.hpp"

namespace korvalen::state {

namespace {

// The answer to a request whose owner dropped it: no recording was started or ended by it.
constexpr const char* kDropped = "the recording request was not served";

}  // namespace

RecordingRequests::Request::Request(Kind kind) : kind_(kind) {}

// A move copies `answered_` but empties the promise, so the shell left behind also gets here
// unanswered; its set_value throws, and the catch absorbs that.
RecordingRequests::Request::~Request() {
    if (answered_) return;
    try {
        promise_.set_value(Answer{core::BackendError::backend(kDropped), std::nullopt, false});
    } catch (const std::future_error&) {
        // moved from: the promise has no state to answer
    }
}

void RecordingRequests::Request::answer(Answer a) {
    if (std::exchange(answered_, true)) return;
    promise_.set_value(std::move(a));
}

RecordingRequests::Answer RecordingRequests::closed_answer(Kind kind, const std::string& why) {
    switch (kind) {
        case Kind::StartManual:
            return {core::BackendError::backend(why), std::nullopt, false};
        case Kind::Stop:
            return {core::BackendError::backend("not recording"), std::nullopt, false};
        case Kind::StopForExit:
            break;
    }
    return {};
}

RecordingRequests::Answer RecordingRequests::ask(Kind kind) {
    Request request(kind);
    std::future<Answer> answer = request.future();
    std::function<void()> wake;
    {
        // The closed check and the push share one lock hold, so `close` cannot drain the queue
        // between them and leave this caller waiting forever.
        std::lock_guard lk(mu_);
        if (closed_) return closed_answer(kind, *closed_);
        queue_.push_back(std::move(request));
        arrival_.request_stop();
        // Copied so that it runs after the lock is released; a wake that called back into this
        // class would otherwise deadlock.
        wake = wake_;
    }
    if (wake) wake();
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return {core::BackendError::backend(kDropped), std::nullopt, false};
    }
}

std::optional<RecordingRequests::Request> RecordingRequests::take() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return std::nullopt;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

std::size_t RecordingRequests::waiting() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

std::stop_token RecordingRequests::arrival() {
    std::lock_guard lk(mu_);
    // A stopped source cannot be reset, so a fresh one replaces it, but only once no request
    // waits.
    if (queue_.empty() && arrival_.stop_requested()) arrival_ = std::stop_source();
    return arrival_.get_token();
}

void RecordingRequests::set_wake(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
}

void RecordingRequests::close(const std::string& why) {
    std::deque<Request> left;
    {
        std::lock_guard lk(mu_);
        if (!closed_) closed_ = why;
        left.swap(queue_);
        wake_ = {};
    }
    for (auto& r : left) r.answer(closed_answer(r.kind(), why));
}

bool RecordingRequests::closed() const {
    std::lock_guard lk(mu_);
    return closed_.has_value();
}

}  // namespace korvalen::state
