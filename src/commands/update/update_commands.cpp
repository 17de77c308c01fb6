/*
 * Looks for new builds and installs one of them. A check asks twice, once for the latest build
 * with the stored token and once for the stable build without it, and leaves what it found in two
 * pending slots. The install commands take their release from those slots and not from the page,
 * so a check has to come first. An install empties its slot, refuses while a recording runs, and
 * then hands the download, the progress events and the restart to the updater.
 */
#include "commands/update/update_commands.hpp"

#include "cloud/api.hpp"
#include "commands/registry/registry.hpp"
#include "core/events.hpp"
#include "recorder/wgc.hpp"
#include "updater/semver.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"

#include <nlohmann/json.hpp>

namespace korvalen::commands {

namespace {

constexpr log::ModuleLogger<"korvalen::commands"> lg;

constexpr const char* kNoPending = "No pending update — call check_update first";
constexpr const char* kNoStable = "No stable build cached — call check_update first";

// Missing notes become empty text here, and to_update turns empty text back into missing notes.
// After the way through a slot the two can no longer be told apart.
state::Release to_release(const updater::Update& u) {
    return state::Release{u.version, u.url, u.signature, u.notes.value_or(""), "", u.size};
}
updater::Update to_update(const state::Release& r) {
    updater::Update u;
    u.version = r.version;
    if (!r.notes.empty()) u.notes = r.notes;
    u.url = r.url;
    u.signature = r.signature;
    u.size = r.size;
    return u;
}

// Whether a recording runs, manual or automatic: the recorder's answer, or a recording the
// orchestrator has claimed but not yet started.
bool recording_now(const std::shared_ptr<state::AppState>& st) {
    // Without a state there is nothing to ask, and the answer is that no recording runs.
    if (!st) return false;
    if (st->active_recording && st->active_recording->with([](const auto& a) { return a.has_value(); })) return true;
    return st->recorder && st->recorder->is_recording();
}

core::BackendError pending_not_managed() {
    return core::BackendError::io_other("state not managed: korvalen::state::PendingUpdate");
}

// The slots are written at the very end. When the first check fails, the command returns early and
// both keep what an earlier check left there.
CommandResult<UpdateCheck> check_update(const UpdateCommandLinks& l) {
    auto pending = l.pending ? l.pending() : nullptr;
    if (!pending) return pending_not_managed();
    std::string token = cloud::stored_token(l.config_path);

    updater::CheckOptions first;
    // An empty token means that none is stored; the check then goes out without a bearer token and
    // not with an empty one.
    if (!token.empty()) first.bearer_token = token;
    first.rule = updater::VersionRule::Newer;
    auto latest = updater::check_for_update(l.settings, first);
    if (!latest) return fail(latest.error().message);

    // The stable build: asked without any sign-in, any different version counts.
    std::optional<updater::Update> stable;
    auto probe =
        updater::check_for_update(l.settings, {.bearer_token = std::nullopt, .rule = updater::VersionRule::Different});
    if (probe) {
        // The probe can succeed and still hold nothing, so `stable` may stay empty here too.
        stable = *probe;
    } else if (probe.error().code == updater::ErrorCode::Config) {
        // A failed stable probe never fails the command; the answer merely lacks the stable build.
        // Only a configuration error is logged, other failures pass silently.
        lg()->warn("stable update probe failed: {}", probe.error().message);
    }

    UpdateCheck check = derive_update_check(l.settings.current_version, *latest, stable);
    // Both slots are overwritten even when nothing was found, so a release from an earlier check
    // cannot be installed after a later one no longer offers it.
    pending->latest->set(*latest ? std::optional<state::Release>(to_release(**latest)) : std::nullopt);
    pending->stable->set(stable ? std::optional<state::Release>(to_release(*stable)) : std::nullopt);
    return check;
}

// `stable_slot` chooses the slot, the error text and whether an older version may be installed.
CommandResult<Unit> install(const UpdateCommandLinks& l, bool stable_slot) {
    auto pending = l.pending ? l.pending() : nullptr;
    if (!pending) return pending_not_managed();
    auto st = l.state ? l.state() : nullptr;
    // The slot is emptied first: after any failure the page checks again before installing.
    auto release = (stable_slot ? pending->stable : pending->latest)->exchange(std::nullopt);
    // The exchange above takes the release and leaves the slot empty, so a second call finds
    // nothing until the next check fills it again.
    if (!release) return fail(stable_slot ? kNoStable : kNoPending);
    if (recording_now(st)) return fail(updater::kRecordingInProgress);

    auto root = l.install_root ? l.install_root() : updater::discover_install_root();
    if (!root) return fail(root.error().message);

    updater::InstallOptions o;
    o.install_root = *root;
    // The stable build may be older than the running one; the latest build was accepted only as a
    // newer version.
    o.allow_downgrade = stable_slot;
    // Handed over as a question and not as an answer, so the updater can ask again later and
    // notice a recording that began after the test above.
    o.is_recording = [st] { return recording_now(st); };
    // Copied so that the callback holds its own pointer. Without an event sink the progress is
    // dropped and the install goes on.
    auto events = l.events;
    o.on_progress = [events](const updater::DownloadProgress& p) {
        if (events) core::emit<core::UpdateProgressEvent>(*events, p);
    };
    o.restart = l.restart ? l.restart : [](const std::filesystem::path& b) { return updater::exec_new_build(b); };
    lg()->info("[updater] installing {} ({} build)", release->version, stable_slot ? "stable" : "latest");
    auto r = updater::download_and_install(l.settings, to_update(*release), o);
    if (!r) {
        lg()->warn("[updater] install of {} failed: {}", release->version, r.error().message);
        return fail(r.error().message);
    }
    return Unit{};
}

}  // namespace

// Works from its three arguments alone, without network or slots. With 1.4.0 running, 1.5.0 as
// latest and 1.3.2 as stable, an update is available, the latest is not the stable build, and the
// stable one is a downgrade.
UpdateCheck derive_update_check(const std::string& current, const std::optional<updater::Update>& latest,
                                const std::optional<updater::Update>& stable) {
    UpdateCheck c;
    c.current = current;
    c.available = latest.has_value();
    // Without a newer build the running version is given as the latest, so the field is filled in
    // either case.
    c.latest = latest ? latest->version : current;
    c.notes = latest ? latest->notes.value_or("") : "";
    c.latest_is_stable = latest ? (stable && stable->version == latest->version) : true;
    if (stable) {
        c.stable_version = stable->version;
        c.stable_notes = stable->notes;
        auto cur = updater::parse_semver(current);
        auto sv = updater::parse_semver(stable->version);
        // Compared as versions and not as text, where 1.10.0 would come before 1.9.0. If either
        // version cannot be parsed, the build is not marked as a downgrade.
        c.stable_is_downgrade = cur && sv && updater::compare(*sv, *cur) < 0;
    }
    return c;
}

void register_update_commands(CommandRegistry& r, UpdateCommandLinks links) {
    // Shared by the three handlers, which run after this function has returned.
    auto l = std::make_shared<UpdateCommandLinks>(std::move(links));
    r.add_typed<NoArgs, UpdateCheck>({"check_update", RunOn::Network},
                                     [l](const NoArgs&, const Invocation&) { return check_update(*l); });
    r.add_typed<NoArgs, Unit>({"install_update", RunOn::Network},
                              [l](const NoArgs&, const Invocation&) { return install(*l, false); });
    r.add_typed<NoArgs, Unit>({"install_stable", RunOn::Network},
                              [l](const NoArgs&, const Invocation&) { return install(*l, true); });
}

}  // namespace korvalen::commands
