#include "combatlog/tailer/shared.hpp"

namespace korvalen::combatlog {

LogEventChannel::LogEventChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool LogEventChannel::send(LogLine line, std::stop_token stop) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, stop, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
    lk.unlock();
    not_empty_.notify_one();
    return true;
}

std::optional<LogLine> LogEventChannel::receive() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    LogLine l = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return l;
}

std::optional<LogLine> LogEventChannel::receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, timeout, [&] { return closed_ || !queue_.empty(); }))
        return std::nullopt;
    if (queue_.empty()) return std::nullopt;
    LogLine l = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return l;
}

std::optional<LogLine> LogEventChannel::try_receive() {
    return receive_for(std::chrono::milliseconds(0));
}

void LogEventChannel::close() {
    {
        std::lock_guard lk(mu_);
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

}  // namespace korvalen::combatlog
