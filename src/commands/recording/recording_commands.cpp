/*
 * Turns the page's calls about recording, preview, the abandon countdown and the settings lists
 * into calls on the application state, the recorder and the desktop. Registration puts one command
 * object into a shared pointer, and the handlers that need links forward to it; the window,
 * encoder, resolution and log folder lookups call the recorder's functions directly. The state is
 * fetched anew on each call that uses it, so commands registered before set-up has finished answer
 * an error at first and work once the state exists. Manual start and stop go through the request
 * queue, while the preview calls act on the recorder itself.
 */
#include "commands/recording/recording_commands.hpp"

#include "commands/registry/registry.hpp"
#include "core/backend_error.hpp"
#include "recorder/audio/devices.hpp"
#include "recorder/encoder_enum.hpp"
#include "recorder/wgc.hpp"
#include "time/server_time.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <cmath>
#include <utility>

namespace korvalen::commands {

namespace {

using core::BackendError;

constexpr log::ModuleLogger<"korvalen::commands"> lg;

struct OpenUrlArgs {
    std::string url;
};

}  // namespace
}  // namespace korvalen::commands

// Specialised at global scope because a specialisation cannot be declared inside an unrelated
// namespace. It has to stand before register_recording_commands, where add_typed first needs the
// record to read the arguments.
template <>
struct korvalen::strict_json::Record<korvalen::commands::OpenUrlArgs> {
    static constexpr std::string_view name = "OpenUrlArgs";
    static constexpr auto fields = std::make_tuple(field("url", &korvalen::commands::OpenUrlArgs::url, Need::Required));
};

// The entries of the settings page's encoder and resolution lists.
template <>
struct korvalen::strict_json::Record<korvalen::recorder::EncoderInfo> {
    using T = korvalen::recorder::EncoderInfo;
    static constexpr std::string_view name = "EncoderInfo";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name), field("hw", &T::hw));
};
template <>
struct korvalen::strict_json::Record<korvalen::recorder::DisplayResolution> {
    using T = korvalen::recorder::DisplayResolution;
    static constexpr std::string_view name = "DisplayResolution";
    static constexpr auto fields = std::make_tuple(field("width", &T::width), field("height", &T::height));
};

namespace korvalen::commands {

namespace {

// Holds the links and nothing that changes after construction, so concurrent handlers share no
// mutable data of this class; what they share lies behind the state pointer.
class RecordingCommands {
public:
    explicit RecordingCommands(RecordingCommandLinks links) : links_(std::move(links)) {
        // The defaults are filled in here once, which is why open_url and audio_apps call these
        // links without a null test. The test must look at the member, since the parameter has
        // already been moved from.
        if (!links_.opener) links_.opener = std::make_shared<platform::DesktopOpener>();
        if (!links_.audio_apps) links_.audio_apps = [] { return recorder::audio::list_audio_apps_impl(); };
    }

    // Manual recordings are started and ended by the owner of every recording, the orchestrator,
    // exactly as it starts and ends automatic ones; these commands only ask it and wait.
    CommandResult<Unit> start_recording() {
        // Covers both an unset accessor and one that returns null. The local shared pointer keeps
        // the state alive while the call waits for its answer.
        auto st = links_.state ? links_.state() : nullptr;
        if (!st || !st->recording_requests) return state_not_managed();
        auto answer = st->recording_requests->ask(state::RecordingRequests::Kind::StartManual);
        if (answer.error) return *answer.error;
        return Unit{};
    }

    // Ends the recording in progress, manual or automatic; answers its video.
    CommandResult<std::string> stop_recording() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st || !st->recording_requests) return state_not_managed();
        auto answer = st->recording_requests->ask(state::RecordingRequests::Kind::Stop);
        if (answer.error) return *answer.error;
        // A stop that succeeds without naming a video answers an empty string, not an error.
        return answer.video.value_or("");
    }

    // A missing recorder counts as not recording and answers false; only a missing state is an
    // error.
    CommandResult<bool> recording_status() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        return st->recorder && st->recorder->is_recording();
    }

    // Null means that no countdown is running, while 0 means that a deadline exists and has been
    // reached. The page can tell the two apart only if the empty optional is kept as a successful
    // answer.
    CommandResult<std::optional<std::uint32_t>> abandon_countdown() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        if (!st->abandon_deadline) return std::optional<std::uint32_t>{};
        // Read once into a local, so the test and the calculation use the same deadline even if it
        // is changed or cleared meanwhile.
        auto deadline = st->abandon_deadline->get();
        if (!deadline) return std::optional<std::uint32_t>{};
        return std::optional<std::uint32_t>(abandon_countdown_secs(*deadline, time::utc_now_ms()));
    }

    // Answers the stream's address with its access token: the page cannot read the stream
    // without it (the token changes with every start).
    CommandResult<std::optional<std::string>> start_preview() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        if (!st->recorder) return fail("no recording engine");
        auto r = st->recorder->start_preview();
        if (!r.ok()) return r.error();
        std::string url = st->recorder->preview_url();
        // An empty address becomes null, so the page never receives an empty string as a stream
        // address.
        return url.empty() ? std::nullopt : std::optional<std::string>(std::move(url));
    }

    // Without a recorder there is nothing to stop, so this succeeds where start_preview fails.
    CommandResult<Unit> stop_preview() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        if (st->recorder) st->recorder->stop_preview();
        return Unit{};
    }

    CommandResult<Unit> open_url(const OpenUrlArgs& args) {
        if (!is_http_url(args.url)) return fail("only http(s) URLs allowed");
        if (auto opened = links_.opener->open(args.url); !opened) {
            lg()->warn("open_url: {}", opened.error().message);
            return fail("open browser failed (" + opened.error().message + ")");
        }
        return Unit{};
    }

    std::vector<std::string> audio_apps() {
        std::vector<std::string> names = links_.audio_apps();
        // The names come from outside the program and end up in a JSON result, so each one is
        // passed through the lossy UTF-8 conversion first.
        for (auto& n : names) n = strict_json::utf8_lossy(n);
        return names;
    }

private:
    RecordingCommandLinks links_;
};

}  // namespace

// Rounds up, so 0 appears only once the deadline is reached: deadline 10500 and now 9000 leave
// 1500 ms, 1.5 s, answered as 2, and a single remaining millisecond gives 1. A deadline in the
// past is raised to 0.
std::uint32_t abandon_countdown_secs(std::int64_t deadline_ms, std::int64_t now_ms) {
    // Both values are converted before the subtraction, because subtracting distant 64-bit
    // integers could overflow.
    const double d = std::max<double>(0.0, static_cast<double>(deadline_ms) - static_cast<double>(now_ms));
    const double secs = std::ceil(d / 1000.0);
    // The cap is the largest 32-bit unsigned value; converting a larger double to that type would
    // be undefined behaviour.
    return static_cast<std::uint32_t>(std::min(secs, 4294967295.0));
}

bool is_http_url(const std::string& url) {
    return (url.size() >= 8 && url.starts_with("https://")) || (url.size() >= 7 && url.starts_with("http://"));
}

void register_recording_commands(CommandRegistry& r, RecordingCommandLinks links) {
    // The handlers below capture this pointer by value, so the command object lives as long as the
    // registry keeps one of them.
    auto c = std::make_shared<RecordingCommands>(std::move(links));
    r.add_typed<NoArgs, Unit>({"start_recording", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) { return c->start_recording(); });
    r.add_typed<NoArgs, std::string>({"stop_recording", RunOn::Task},
                                     [c](const NoArgs&, const Invocation&) { return c->stop_recording(); });
    r.add_typed<NoArgs, bool>({"get_recording_status", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) { return c->recording_status(); });
    // Needs no application state, so it answers even before set-up; the window is looked up again
    // on each call.
    r.add_typed<NoArgs, bool>({"is_game_running", RunOn::Task},
                              [](const NoArgs&, const Invocation&) -> CommandResult<bool> {
                                  return recorder::find_game_window().window.has_value();
                              });
    r.add_typed<NoArgs, std::optional<std::uint32_t>>(
        {"get_abandon_countdown", RunOn::Task},
        [c](const NoArgs&, const Invocation&) { return c->abandon_countdown(); });
    r.add_typed<NoArgs, std::optional<std::string>>(
        {"start_preview", RunOn::Task}, [c](const NoArgs&, const Invocation&) { return c->start_preview(); });
    r.add_typed<NoArgs, Unit>({"stop_preview", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) { return c->stop_preview(); });
    r.add_typed<NoArgs, std::vector<recorder::EncoderInfo>>(
        {"get_available_encoders", RunOn::Task},
        [](const NoArgs&, const Invocation&) -> CommandResult<std::vector<recorder::EncoderInfo>> {
            return recorder::list_encoders();
        });
    r.add_typed<NoArgs, std::vector<recorder::DisplayResolution>>(
        {"get_display_resolutions", RunOn::Task},
        [](const NoArgs&, const Invocation&) -> CommandResult<std::vector<recorder::DisplayResolution>> {
            return recorder::list_display_resolutions();
        });
    r.add_typed<NoArgs, std::optional<std::string>>(
        {"detect_log_dir", RunOn::Task},
        [](const NoArgs&, const Invocation&) -> CommandResult<std::optional<std::string>> {
            auto dir = recorder::find_game_logs_dir();
            // No folder found is a normal answer, sent as null rather than as an error.
            if (!dir) return std::optional<std::string>{};
            return std::optional<std::string>(strict_json::utf8_lossy(dir->string()));
        });
    // Declared as blocking, unlike the other commands here, because listing audio applications may
    // wait on the sound server and would otherwise hold a task worker.
    r.add_typed<NoArgs, std::vector<std::string>>(
        {"list_audio_apps", RunOn::Blocking},
        [c](const NoArgs&, const Invocation&) -> CommandResult<std::vector<std::string>> { return c->audio_apps(); });
    r.add_typed<OpenUrlArgs, Unit>({"open_url", RunOn::Task},
                                   [c](const OpenUrlArgs& a, const Invocation&) { return c->open_url(a); });
}

}  // namespace korvalen::commands
