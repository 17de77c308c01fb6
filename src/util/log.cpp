/*
 * Sends every logger's lines through one shared set of outputs: the console from the start, the
 * daily file once init has run, and any live captures. Console lines are written in the calling
 * thread, while file lines are formatted there and then queued for a single writer thread. Init
 * succeeds once per process, and the guard it returns must outlive the logging that should reach
 * the file, since destroying it drains the queue and ends the writer. Loggers may be fetched and
 * used before init; their lines then miss the file.
 */
#include "util/log.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

#include <pthread.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace korvalen::log {
namespace {

using Clock = std::chrono::system_clock;

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::err:
            return spdlog::level::err;
        case Level::critical:
            return spdlog::level::critical;
        case Level::off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
            return Level::trace;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::warn:
            return Level::warn;
        case spdlog::level::err:
            return Level::err;
        case spdlog::level::critical:
            return Level::critical;
        default:
            return Level::off;
    }
}

// Labels are padded to five characters so that the columns after them line up. Critical shares the
// label of err, so the two cannot be told apart in the output.
const char* level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return " INFO";
        case spdlog::level::warn:
            return " WARN";
        case spdlog::level::err:
        case spdlog::level::critical:
            return "ERROR";
        default:
            return "  OFF";
    }
}

const char* level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "\x1b[35m";
        case spdlog::level::debug:
            return "\x1b[34m";
        case spdlog::level::info:
            return "\x1b[32m";
        case spdlog::level::warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

// UTC with microseconds; 1.5 seconds after the epoch gives `1970-01-01T00:00:01.500000Z`. gmtime_r
// fills a local struct, so threads can format at the same time.
std::string timestamp(Clock::time_point t) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::time_t tt = Clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// The result is strictly later than `t`: 10:00 on 1 May gives 00:00 on 2 May, and exactly 00:00 on
// 2 May gives 00:00 on 3 May.
Clock::time_point next_utc_midnight(Clock::time_point t) {
    auto days = std::chrono::floor<std::chrono::days>(t);
    return days + std::chrono::days(1);
}

// Writes straight to standard output: a console line never waits behind the file queue.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(bool colour) : colour_(colour) {}

protected:
    // base_sink holds its mutex during this call, so lines from different threads do not mix. The
    // line may stay in the stdout buffer until a flush, which get() arranges from warn upwards.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string_view text(msg.payload.data(), msg.payload.size());
        std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        std::string line;
        if (colour_) {
            line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", timestamp(msg.time),
                               level_colour(msg.level), level_text(msg.level), target, text);
        } else {
            line = format_line(msg.time, from_spdlog(msg.level), target, text);
        }
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    void flush_() override { std::fflush(stdout); }

private:
    bool colour_;
};

// Formats in the caller's thread and hands the line to one writer thread through a bounded
// queue; when the queue is full the line is dropped so that logging never blocks.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens the file before starting the thread, so a bad folder fails in the caller as an
    // InitError with no thread to clean up. The folder is created only after a first open has
    // failed.
    DailyFileSink(std::filesystem::path dir, std::size_t capacity) : dir_(std::move(dir)), capacity_(capacity) {
        auto now = Clock::now();
        if (!open_for(now)) {
            std::error_code ec;
            std::filesystem::create_directories(dir_, ec);
            if (!open_for(now))
                throw InitError(fmt::format("initialising the rolling log file {} failed: {}",
                                            (dir_ / file_name_for(now)).string(), std::strerror(errno)));
        }
        try {
            writer_ = util::start_thread("log-writer", [this] { run(); });
        } catch (const std::exception& e) {
            throw InitError(fmt::format("starting the log writer thread failed: {}", e.what()));
        }
    }

    ~DailyFileSink() override { stop(); }

    // Lets the writer finish what is queued, then joins it. The flag is set under the queue mutex
    // so that the writer cannot miss the wake-up between its test and its wait. Later calls return
    // at once, which lets both the guard and the destructor call this.
    void stop() {
        {
            std::lock_guard lk(qmu_);
            if (stopping_) return;
            stopping_ = true;
        }
        qcv_.notify_all();
        if (writer_.joinable()) writer_.join();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Formatted before the queue mutex is taken, so the writer is held up only for the push.
        Item item{msg.time, format_line(msg.time, from_spdlog(msg.level),
                                        std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                        std::string_view(msg.payload.data(), msg.payload.size()))};
        {
            std::lock_guard lk(qmu_);
            // Lines are dropped without notice when the queue is full or after stop(); a capacity
            // of 0 would drop every line.
            if (stopping_ || queue_.size() >= capacity_) return;
            queue_.push_back(std::move(item));
        }
        qcv_.notify_one();
    }
    // Does nothing, because the writer flushes after each batch. A flush request therefore does
    // not mean that the line has reached the file.
    void flush_() override {}

private:
    struct Item {
        Clock::time_point time;
        std::string line;
    };

    // Appends, so a restart on the same day continues that day's file. The stream is opened in a
    // local first: on failure `file_` and `rollover_at_` keep their values, which write() relies
    // on.
    bool open_for(Clock::time_point t) {
        std::ofstream f(dir_ / file_name_for(t), std::ios::app | std::ios::binary);
        if (!f) return false;
        file_ = std::move(f);
        rollover_at_ = next_utc_midnight(t);
        return true;
    }

    // Takes the whole queue in one swap and writes it unlocked, so callers can go on queueing
    // during slow disk writes. While the thread runs, only it touches `file_`, which therefore
    // needs no lock.
    void run() {
        std::unique_lock lk(qmu_);
        for (;;) {
            qcv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone is not enough to leave: lines accepted before stop() are still
            // written.
            if (queue_.empty() && stopping_) break;
            std::deque<Item> batch;
            batch.swap(queue_);
            lk.unlock();
            for (auto& item : batch) write(item);
            file_.flush();
            lk.lock();
        }
    }

    void write(const Item& item) {
        // The file is chosen by the time of writing, not the time in the line, so a line stamped
        // just before midnight may land in the next day's file.
        auto now = Clock::now();
        // After a failed switch `rollover_at_` stays in the past, so without the second test each
        // line would retry the open and print the message again. A failure on 2 May is next
        // retried on 3 May.
        if (now >= rollover_at_ && !failed_day_tried(now)) {
            // Kept aside so that logging can go on in the previous file if the new one cannot be
            // opened.
            std::ofstream old = std::move(file_);
            if (!open_for(now)) {
                std::error_code ec;
                std::filesystem::create_directories(dir_, ec);
                if (!open_for(now)) {
                    std::fprintf(stderr, "log: cannot open %s, writing on in the previous file\n",
                                 (dir_ / file_name_for(now)).string().c_str());
                    file_ = std::move(old);
                    failed_day_ = std::chrono::floor<std::chrono::days>(now);
                }
            }
        }
        file_.write(item.line.data(), static_cast<std::streamsize>(item.line.size()));
    }

    bool failed_day_tried(Clock::time_point now) const {
        return failed_day_ && *failed_day_ == std::chrono::floor<std::chrono::days>(now);
    }

    std::filesystem::path dir_;
    std::size_t capacity_;
    std::ofstream file_;
    Clock::time_point rollover_at_;
    std::optional<std::chrono::sys_days> failed_day_;
    // Guards `queue_` and `stopping_`. It is separate from the mutex of base_sink, which callers
    // hold while they log.
    std::mutex qmu_;
    std::condition_variable qcv_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

// Stops the sink explicitly because the shared outputs also own it and are never destroyed, so its
// destructor would not run at exit. Afterwards console logging continues and file lines are
// dropped.
class GuardHandle final : public Guard {
public:
    explicit GuardHandle(std::shared_ptr<DailyFileSink> sink) : sink_(std::move(sink)) {}
    ~GuardHandle() override { sink_->stop(); }

private:
    std::shared_ptr<DailyFileSink> sink_;
};

struct Registry {
    // Guards `loggers` and `initialised`; `outputs` has its own lock, so captures attach without
    // this one.
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> console;
    bool initialised = false;
    std::map<std::string, std::shared_ptr<Logger>> loggers;

    Registry() {
        console = std::make_shared<ConsoleSink>(console_colour_enabled());
        outputs->add_sink(console);
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
    return *r;
}

}  // namespace

// An unset or empty NO_COLOR leaves colour on, and so does a value that is not valid UTF-8;
// `NO_COLOR=1` turns it off. The console sink reads this once, when the registry is built.
bool console_colour_enabled() {
    const char* v = std::getenv("NO_COLOR");
    if (v == nullptr || *v == '\0') return true;
    return !util::valid_utf8(v);
}

// Uses the UTC date, matching the rollover at UTC midnight: any time on 1 May 2024 gives
// `app.log.2024-05-01`.
std::string file_name_for(Clock::time_point t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("app.log.{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Ends in exactly one added newline, which Capture strips again. An info line reads
// `2024-05-01T10:00:00.000000Z  INFO net: ready`, with two spaces from the padded label.
std::string format_line(Clock::time_point t, Level level, std::string_view target, std::string_view text) {
    return fmt::format("{} {} {}: {}\n", timestamp(t), level_text(to_spdlog(level)), target, text);
}

namespace {
// The cast holds only while the pointer refers to an spdlog::logger, which is what get() stores.
spdlog::logger& impl_of(const std::shared_ptr<void>& p) { return *static_cast<spdlog::logger*>(p.get()); }
}  // namespace

bool Logger::should_log(Level level) const { return impl_of(impl_).should_log(to_spdlog(level)); }
void Logger::set_level(Level level) { impl_of(impl_).set_level(to_spdlog(level)); }
// The text goes in as an argument, so braces in it are not read as format fields.
void Logger::write(Level level, std::string_view text) { impl_of(impl_).log(to_spdlog(level), "{}", text); }

// Callers with the same target share one Logger, so a level set through one holder applies to all.
// The lock spans lookup and insertion, so two threads cannot create the same name twice.
std::shared_ptr<Logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::string name(target);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.outputs);
    // Trace and debug lines stay off until set_level() is called.
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    auto wrapped = std::make_shared<Logger>(std::static_pointer_cast<void>(logger));
    r.loggers.emplace(name, wrapped);
    return wrapped;
}

// The sink is built before the lock is taken, so an InitError from it leaves `initialised` false
// and init can be tried again. A second call after a success throws, and the sink it built joins
// its own writer as it is destroyed.
std::unique_ptr<Guard> init(const std::filesystem::path& log_dir, std::size_t queue_lines) {
    auto& r = registry();
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);  // errors here are retried by the sink
    auto file = std::make_shared<DailyFileSink>(log_dir, queue_lines);
    std::lock_guard lk(r.mu);
    if (r.initialised) throw InitError("setting the process-wide default logger failed: already set");
    r.initialised = true;
    // Loggers handed out earlier share these outputs, so they reach the file from here on too.
    r.outputs->add_sink(file);
    spdlog::set_level(spdlog::level::info);
    return std::make_unique<GuardHandle>(std::move(file));
}

// Ends the process without running destructors, so lines still queued for the file are lost; the
// message goes straight to stderr instead. The precision argument is needed because a string_view
// may lack a terminating null.
[[noreturn]] void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

struct Capture::Impl : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    // Guards `lines` against a reader while another thread logs.
    std::mutex read_mu;
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto line = format_line(msg.time, from_spdlog(msg.level),
                                std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                std::string_view(msg.payload.data(), msg.payload.size()));
        line.pop_back();
        std::lock_guard lk(read_mu);
        lines.push_back(std::move(line));
    }
    void flush_() override {}
};

// Receives lines logged from now until destruction, provided they pass their logger's level.
Capture::Capture() : impl_(std::make_shared<Impl>()) { registry().outputs->add_sink(impl_); }
Capture::~Capture() { registry().outputs->remove_sink(impl_); }

// Returns a copy, so the caller can walk it while logging continues.
std::vector<std::string> Capture::lines() const {
    std::lock_guard lk(impl_->read_mu);
    return impl_->lines;
}

// Searches a snapshot of whole formatted lines, so the needle can also match a timestamp, level or
// target. An empty needle is found as soon as one line has been captured.
bool Capture::contains(std::string_view needle) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace korvalen::log
