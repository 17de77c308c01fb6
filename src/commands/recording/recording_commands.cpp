#include "commands/recording/recording_commands.hpp"

#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "core/backend_error.hpp"
#include "library/db/records_json.hpp"
#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "media/thumbnail.hpp"
#include "recorder/audio/devices.hpp"
#include "recorder/encoder_enum.hpp"
#include "recorder/metrics.hpp"
#include "recorder/wgc.hpp"
#include "time/server_time.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

#include <cmath>
#include <mutex>
#include <utility>

namespace korvalen::commands {

namespace {

using core::BackendError;

constexpr log::ModuleLogger<"korvalen::commands"> lg;

constexpr const char* kManualTitle = "Manuelle Aufnahme";

struct OpenUrlArgs {
    std::string url;
};

}  // namespace
}  // namespace korvalen::commands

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

class RecordingCommands {
public:
    explicit RecordingCommands(RecordingCommandLinks links) : links_(std::move(links)) {
        if (!links_.clock_offset) links_.clock_offset = [] { return time::fetch_server_time_offset(); };
        if (!links_.opener) links_.opener = std::make_shared<platform::DesktopOpener>();
        if (!links_.audio_apps) links_.audio_apps = [] { return recorder::audio::list_audio_apps_impl(); };
    }

    CommandResult<Unit> start_recording() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st || !st->active_recording) return state_not_managed();

        core::StartRequest req;
        req.start.id = util::new_uuid_v4();
        req.start.content_type = core::ContentType::Manual;
        req.start.title = kManualTitle;
        req.start.pull_number = 1;
        req.start.started_at = time::utc_now_ms();
        req.automatic = false;

        // Check and claim in one step: an overlapping start (or the orchestrator) sees the slot
        // taken from here on. The claim is marked as starting: a stop waits for it rather than
        // taking an entry whose row and recorder do not exist yet.
        const bool claimed = st->active_recording->with([&](std::optional<core::StartRequest>& slot) {
            if (slot) return false;
            slot = req;
            slot->starting = true;
            return true;
        });
        if (!claimed) return fail("already recording");
        std::unique_lock lifecycle(lifecycle_mu_);  // a running stop ends first
        // However this start ends, its claim is no longer starting, and waiting stops go on.
        const state::StartingClaim claim(st->active_recording.get(), req.start.id);
        // A stop whose recorder failed while still recording put its entry back over this claim:
        // that recording goes on, and this start never began.
        const bool still_ours = st->active_recording->with(
            [&](std::optional<core::StartRequest>& slot) { return slot && slot->start.id == req.start.id; });
        if (!still_ours) return fail("already recording");

        const std::optional<std::int64_t> offset = links_.clock_offset();
        const std::int64_t local_ms = time::utc_now_ms();
        req.clock_offset_ms = offset.value_or(0);
        req.start.started_at = time::stamp_with_offset(local_ms, offset);
        st->active_recording->with([&](std::optional<core::StartRequest>& slot) {
            if (slot && slot->start.id == req.start.id) {
                slot = req;
                slot->starting = true;
            }
        });

        if (st->db) {
            if (auto g = st->db->lock()) {
                auto ins = library::insert_recording(g->db(), req.start);
                if (!ins.ok()) lg()->warn("manual recording DB insert failed: {}", ins.error().message);
            }
        }

        const std::string sub = library::library_subfolder("manual", local_ms);
        std::optional<BackendError> start_error;
        if (!st->recorder) {
            start_error = BackendError::backend("no recording engine");
        } else if (auto started = st->recorder->start_recording(sub); !started.ok()) {
            start_error = started.error();
        }
        if (start_error) {
            st->active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (slot && slot->start.id == req.start.id) slot.reset();
            });
            // Nothing was recorded: the row is closed as aborted now rather than listed as
            // running until the next program start.
            close_aborted(*st, req);
            return *start_error;
        }
        return Unit{};
    }

    // Ends the recording in progress, manual or automatic, and finishes its row the way its
    // starter would: end time with the clock offset, lead-in, keystone facts, PvP facts, the
    // technical record, the thumbnail, and its combat-log slice handed to the orchestrator.
    CommandResult<std::string> stop_recording() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st || !st->active_recording) return state_not_managed();
        if (!st->recorder) return fail("not recording");
        // The entry is claimed before the recorder stops: from here on neither the orchestrator
        // nor a second stop finishes this recording's row. A start (manual or automatic) that has
        // claimed the slot but not begun yet is waited for, then stopped: its row and recorder
        // exist then. The wait lets go of the lifecycle lock, which a manual start needs to end.
        std::unique_lock lifecycle(lifecycle_mu_, std::defer_lock);
        std::optional<core::StartRequest> req;
        auto starting = [](const std::optional<core::StartRequest>& slot) { return slot && slot->starting; };
        for (bool told = false;;) {
            lifecycle.lock();
            const bool taken = st->active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (starting(slot)) return false;
                req = std::exchange(slot, std::nullopt);
                return true;
            });
            if (taken) break;
            lifecycle.unlock();
            if (!std::exchange(told, true)) lg()->info("stop waits for the recording that is starting");
            st->active_recording->when([&](const auto& slot) { return !starting(slot); }, [](auto&) {});
        }
        auto outcome = st->recorder->stop_recording();
        if (!outcome.ok()) {
            if (st->recorder->is_recording()) {
                // Still recording: nothing ended, the entry goes back, also over the claim of an
                // automatic start that came meanwhile (its recorder found this one running).
                if (req) {
                    st->active_recording->with([&](std::optional<core::StartRequest>& slot) {
                        if (!slot || slot->starting) slot = std::move(req);
                    });
                }
            } else if (req) {
                // The recorder is idle after the failure: nothing else can end this recording,
                // so its row is closed as aborted and a new start is possible.
                close_aborted(*st, *req);
            }
            return outcome.error();
        }
        const recorder::RecordingOutcome& out = *outcome;
        if (!req) return out.path;  // a recording nobody registered: no row to finish
        finish_row(*st, *req, out);
        return out.path;
    }

    CommandResult<bool> recording_status() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        return st->recorder && st->recorder->is_recording();
    }

    CommandResult<std::optional<std::uint32_t>> abandon_countdown() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        if (!st->abandon_deadline) return std::optional<std::uint32_t>{};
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
        return url.empty() ? std::nullopt : std::optional<std::string>(std::move(url));
    }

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
        for (auto& n : names) n = strict_json::utf8_lossy(n);
        return names;
    }

private:
    static void log_unstored(const std::string& id, std::string_view what, const std::string& why) {
        lg()->error("library write failed for recording {}: {} not stored: {}", id, what, why);
    }

    static void close_aborted(state::AppState& st, const core::StartRequest& req) {
        if (!st.db) return;
        if (auto g = st.db->lock()) {
            auto w = library::mark_recording_aborted(g->db(), req.start.id, req.start.started_at);
            if (!w.ok()) log_unstored(req.start.id, "aborted mark", w.error().message);
        }
    }

    static void finish_row(state::AppState& st, const core::StartRequest& req, const recorder::RecordingOutcome& out) {
        const std::int64_t ended_at = time::utc_now_ms() + req.clock_offset_ms;
        std::optional<std::int64_t> lead_in;
        if (req.log_start_ms != 0 && out.tech.first_frame_epoch_ms)
            lead_in = req.log_start_ms - static_cast<std::int64_t>(*out.tech.first_frame_epoch_ms);
        if (st.db) {
            if (auto g = st.db->lock()) {
                library::FinishRecording f;
                f.file_path = out.path;
                f.ended_at = ended_at;
                f.lead_in_ms = lead_in;
                if (req.start.content_type == core::ContentType::MythicPlus && req.start.difficulty) {
                    library::Json affixes = library::Json::array();
                    for (auto a : req.affixes) affixes.push_back(a);
                    f.keystone = library::read_record(
                        library::RecordKind::KeystoneInfo,
                        library::Json{{"keystone_level", *req.start.difficulty}, {"affixes", std::move(affixes)}});
                }
                // An automatic recording names its player as the orchestrator would.
                if (req.automatic && st.local_player) {
                    if (auto who = st.local_player->get()) f.recorder = who->name;
                }
                auto fin = library::finish_recording(g->db(), req.start.id, f);
                if (!fin.ok()) lg()->warn("manual recording DB finish failed: {}", fin.error().message);
                auto tech = library::Json::parse(recorder::recording_tech_to_json(out.tech), nullptr, false);
                if (!tech.is_discarded()) {
                    auto w = library::update_recorder_tech(g->db(), req.start.id, tech);
                    if (!w.ok()) log_unstored(req.start.id, "recording tech", w.error().message);
                }
                if (req.pvp_json) {
                    auto pvp = library::Json::parse(*req.pvp_json, nullptr, false);
                    if (!pvp.is_discarded()) {
                        auto w = library::update_pvp(g->db(), req.start.id, pvp);
                        if (!w.ok()) log_unstored(req.start.id, "PvP facts", w.error().message);
                    }
                }
            }
        }
        const std::int64_t duration_ms = ended_at - req.start.started_at;
        thumbnail::queue_thumbnail(out.path, lead_in,
                                   static_cast<std::uint64_t>(duration_ms > 0 ? duration_ms / 1000 : 0));
        // During the overrun the orchestrator already holds the slice (from the fight's end line)
        // and stores it itself; otherwise the slice holding the recording's start line is asked
        // for (a manual recording takes whichever slice is open).
        if (req.stopping) return;
        if (st.pending_flush) st.pending_flush->set(state::PendingFlush{req.start.id, out.path});
        if (st.flush_requested) (void)st.flush_requested->request(req.log_slice);
    }

    RecordingCommandLinks links_;
    std::mutex lifecycle_mu_;  // one manual start or stop at a time
};

}  // namespace

std::uint32_t abandon_countdown_secs(std::int64_t deadline_ms, std::int64_t now_ms) {
    const double d = std::max<double>(0.0, static_cast<double>(deadline_ms) - static_cast<double>(now_ms));
    const double secs = std::ceil(d / 1000.0);
    return static_cast<std::uint32_t>(std::min(secs, 4294967295.0));
}

bool is_http_url(const std::string& url) {
    return (url.size() >= 8 && url.starts_with("https://")) || (url.size() >= 7 && url.starts_with("http://"));
}

void register_recording_commands(CommandRegistry& r, RecordingCommandLinks links) {
    auto c = std::make_shared<RecordingCommands>(std::move(links));
    r.add_typed<NoArgs, Unit>({"start_recording", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) { return c->start_recording(); });
    r.add_typed<NoArgs, std::string>({"stop_recording", RunOn::Task},
                                     [c](const NoArgs&, const Invocation&) { return c->stop_recording(); });
    r.add_typed<NoArgs, bool>({"get_recording_status", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) { return c->recording_status(); });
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
            if (!dir) return std::optional<std::string>{};
            return std::optional<std::string>(strict_json::utf8_lossy(dir->string()));
        });
    r.add_typed<NoArgs, std::vector<std::string>>(
        {"list_audio_apps", RunOn::Blocking},
        [c](const NoArgs&, const Invocation&) -> CommandResult<std::vector<std::string>> { return c->audio_apps(); });
    r.add_typed<OpenUrlArgs, Unit>({"open_url", RunOn::Task},
                                   [c](const OpenUrlArgs& a, const Invocation&) { return c->open_url(a); });
}

}  // namespace korvalen::commands
