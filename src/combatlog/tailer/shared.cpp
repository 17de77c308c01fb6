/*
 * Carries log lines from several threads to one consumer through a mutex-guarded queue, and
 * collects numbered flush requests for a polling thread. send waits for room, receive waits for a
 * line, and close wakes both sides. FlushRequests keeps an atomic flag beside its queue so that an
 * idle poll takes no lock.
 */
#include "combatlog/tailer/shared.hpp"

#include <utility>

namespace korvalen::combatlog {

LogEventChannel::LogEventChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool LogEventChannel::send(LogLine line, std::stop_token stop) {
    std::unique_lock lk(mu_);
    ++waiting_senders_;
    // A stop request also ends the wait, possibly with the queue still full, so the condition is
    // tested again below.
    not_full_.wait(lk, stop, [&] { return closed_ || queue_.size() < capacity_; });
    --waiting_senders_;
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
    lk.unlock();
    not_empty_.notify_one();
    return true;
}

bool LogEventChannel::post(LogLine line) {
    {
        std::lock_guard lk(mu_);
        if (closed_) return false;
        // This may pass the limit: at capacity 128 a full queue grows to 129, and send then waits
        // for two removals.
        queue_.push_back(std::move(line));
    }
    not_empty_.notify_one();
    return true;
}

std::optional<LogLine> LogEventChannel::receive() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    // Empty after the wait means closed, so lines queued before close are still delivered.
    if (queue_.empty()) return std::nullopt;
    LogLine l = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return l;
}

std::optional<LogLine> LogEventChannel::receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, timeout, [&] { return closed_ || !queue_.empty(); })) return std::nullopt;
    if (queue_.empty()) return std::nullopt;
    LogLine l = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return l;
}

std::optional<LogLine> LogEventChannel::try_receive() { return receive_for(std::chrono::milliseconds(0)); }

void LogEventChannel::close() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock so that a waiter cannot test the old value and then sleep through the
        // notification.
        closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
}

bool LogEventChannel::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

std::size_t LogEventChannel::size() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

std::size_t LogEventChannel::waiting_senders() const {
    std::lock_guard lk(mu_);
    return waiting_senders_;
}

std::uint64_t FlushRequests::request(std::uint64_t slice_seq) {
    std::lock_guard lk(mu_);
    const std::uint64_t ticket = ++last_ticket_;
    queue_.push_back(Request{ticket, slice_seq});
    pending_.store(true, std::memory_order_release);
    return ticket;
}

std::vector<FlushRequests::Request> FlushRequests::take() {
    if (!pending_.load(std::memory_order_acquire)) return {};
    std::lock_guard lk(mu_);
    // Cleared under the lock that guards the queue, so a request cannot slip in between and lose
    // its flag.
    pending_.store(false, std::memory_order_release);
    return std::exchange(queue_, {});
}

}  // namespace korvalen::combatlog
