// Process-wide logging: one line per message, "<UTC time>Z <LEVEL> <target>: <text>", to the
// console (coloured unless NO_COLOR) and to a daily file app.log.YYYY-MM-DD (UTC date) written
// by a background thread. Every module logs through a logger named after its target, declared
// once at the top of its file (inside its namespace) and called where it logs:
//   constexpr log::ModuleLogger<"korvalen::recorder::wgc"> lg;
//   lg()->info("WGC recording started");
// The logger is made on its first call, never while files are initialised, so no file depends
// on the order in which they are; later calls cost a load.
//
// This header is light on purpose (fmt's core only): the logging library behind it is parsed
// only in log.cpp, where the outputs are configured.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::log {

enum class Level { trace, debug, info, warn, err, critical, off };

// One module's logger. The format string is checked at compile time; a message below the
// logger's level (INFO unless set) costs a comparison.
class Logger {
public:
    explicit Logger(std::shared_ptr<void> impl) : impl_(std::move(impl)) {}

    template <class... A>
    void trace(fmt::format_string<A...> f, A&&... a) {
        log(Level::trace, f, std::forward<A>(a)...);
    }
    template <class... A>
    void debug(fmt::format_string<A...> f, A&&... a) {
        log(Level::debug, f, std::forward<A>(a)...);
    }
    template <class... A>
    void info(fmt::format_string<A...> f, A&&... a) {
        log(Level::info, f, std::forward<A>(a)...);
    }
    template <class... A>
    void warn(fmt::format_string<A...> f, A&&... a) {
        log(Level::warn, f, std::forward<A>(a)...);
    }
    template <class... A>
    void error(fmt::format_string<A...> f, A&&... a) {
        log(Level::err, f, std::forward<A>(a)...);
    }
    template <class... A>
    void critical(fmt::format_string<A...> f, A&&... a) {
        log(Level::critical, f, std::forward<A>(a)...);
    }

    template <class... A>
    void log(Level level, fmt::format_string<A...> f, A&&... a) {
        if (should_log(level)) write(level, fmt::vformat(f, fmt::make_format_args(a...)));
    }
    bool should_log(Level level) const;
    void set_level(Level level);
    void write(Level level, std::string_view text);

private:
    std::shared_ptr<void> impl_;  // the logging library's logger
};

// Returns the logger of `target`, creating it on first use. Loggers share one set of outputs,
// so a logger created before `init` writes to the file once `init` has run.
std::shared_ptr<Logger> get(std::string_view target);

// A logger's target as a template argument ("korvalen::recorder::wgc").
template <std::size_t N>
struct Target {
    char text[N]{};
    constexpr Target(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The logger of one module (see the head of this file): a constant without state whose call
// returns the logger of `T`, made on the first call.
template <Target T>
struct ModuleLogger {
    const std::shared_ptr<Logger>& operator()() const {
        static const std::shared_ptr<Logger> logger = get(T.view());
        return logger;
    }
};

// Keeps the file writer alive; destroying it drains the queue and stops the writer thread.
class Guard {
public:
    virtual ~Guard() = default;
};

struct InitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Creates `log_dir` if needed and installs console + daily file output at level INFO.
// Throws InitError when the file cannot be opened (also after creating the folder again) or the
// writer thread cannot start. `queue_lines` bounds the writer queue; lines beyond it are dropped.
std::unique_ptr<Guard> init(const std::filesystem::path& log_dir, std::size_t queue_lines = 128000);

// True when the console gets colour codes: NO_COLOR unset, empty or not valid UTF-8.
bool console_colour_enabled();

// The file name of the log for the UTC day containing `t` (app.log.YYYY-MM-DD).
std::string file_name_for(std::chrono::system_clock::time_point t);

// Formats one log line without colour (the file form), ending in '\n'.
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view text);

// Writes `message` to standard error and ends the process with exit code 101.
[[noreturn]] void fatal_stop(std::string_view message);

// Test helper: records every line logged while it lives (file form, without '\n').
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvalen::log
