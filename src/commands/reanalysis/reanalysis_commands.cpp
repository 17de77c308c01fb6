/*
 * Recalculates parts of stored recordings from their log slices and writes them back to the
 * library. A pass lists its rows under the library lock, works on them in parallel without it, and
 * takes it again for each row to store the result. The work functions run on several threads and
 * build their results in local variables, while the counters change in the done callbacks, which
 * run one at a time. One context, shared by the registered commands, carries the links and the
 * cancel count. A separate query compares a recording's stored phases hash with the current
 * encounter database.
 */
#include "commands/reanalysis/reanalysis_commands.hpp"

#include "cloud/api.hpp"
#include "cloud/http.hpp"
#include "combatlog/defensives/catalogue.hpp"
#include "combatlog/parser/parser.hpp"
#include "combatlog/parser/readers.hpp"
#include "combatlog/post_process/gz_lines.hpp"
#include "combatlog/post_process/post_process.hpp"
#include "combatlog/post_process/records_json.hpp"
#include "commands/reanalysis/parallel_pass.hpp"
#include "encounters/db/store.hpp"
#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace korvalen::commands {

namespace fs = std::filesystem;
using combatlog::DeathRecord;
using combatlog::HpSample;
using combatlog::RosterMember;
using combatlog::TimelineSpan;

namespace {

constexpr log::ModuleLogger<"korvalen::commands::reanalysis"> lg;

// Kept alive by the command closures that share it. The links are filled in before the first
// command is registered and only read afterwards, so cancel_epoch is the one member that changes
// while passes run.
struct Context {
    ReanalysisCommandLinks links;
    // Raised by cancel_reparse; a pass stops when it differs from the value it started with.
    std::atomic<std::uint64_t> cancel_epoch{0};
};
using Ctx = std::shared_ptr<Context>;

// Adds to the full name instead of replacing the extension: "raid.mp4" gives "raid.mp4.clog.gz".
fs::path slice_of(const std::string& video) { return fs::path(video + ".clog.gz"); }

// The file name up to its last dot (the whole name without one, or with only a leading one);
// the row id when the path names no file.
std::string label_of(const library::RowWithList& row) {
    const fs::path p(row.file_path);
    if (!p.has_filename()) return row.id;
    const std::string name = library::file_name_text(p);
    const auto dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

// row.list holds whichever list the listing function selected, so T has to fit that listing:
// TimelineSpan for spans, RosterMember for the roster, DeathRecord for deaths. The value goes
// through text because the combat log reader takes text.
template <class T>
std::vector<T> list_of(const library::RowWithList& row, std::string_view what) {
    return combatlog::read_list_lenient<T>(library::write_compact(row.list), what);
}

// The way back from list_of, again through text, so the combat log writer alone decides the keys
// that get stored.
template <class T>
library::Json json_of(const std::vector<T>& list) {
    return library::Json::parse(combatlog::write_list(list));
}

// The sort is stable, so spans with equal starts keep their order. Callers append new spans after
// the kept ones, and a kept span at second 30 therefore stays ahead of a new one at 30. The
// comparison with the stored list in reparse_phases depends on this order being repeatable.
void sort_by_start(std::vector<TimelineSpan>& spans) {
    std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

// Lists rows under the library lock.
CommandResult<std::vector<library::RowWithList>> list_rows(
    state::AppState& s, library::DbResult<std::vector<library::RowWithList>> (*listing)(library::LibraryDb&)) {
    // The guard ends with this function, so the caller gets a snapshot and can work for a long
    // time without blocking the library.
    auto g = s.db->lock();
    if (!g) return fail("db lock");
    auto rows = listing(g->db());
    if (!rows) return fail(rows.error().message);
    return std::move(*rows);
}

// The slices of the rows, largest first: a pass's length is then bound by its total work, not by
// a big slice handed out last. A missing slice counts as empty.
std::vector<std::size_t> by_slice_size(const std::vector<library::RowWithList>& rows) {
    return largest_first(rows.size(), [&](std::size_t i) -> std::uintmax_t {
        std::error_code ec;
        const auto n = fs::file_size(slice_of(rows[i].file_path), ec);
        // On an error file_size returns the largest possible value, which would put missing slices
        // first; mapping it to 0 puts them last.
        return ec ? 0 : n;
    });
}

std::function<bool()> cancel_check(const Ctx& c) {
    // The count is taken when the check is made, and any later difference means cancelled. A pass
    // that starts at 4 stops once a cancel makes it 5, and the next pass starts at 5 and runs. No
    // flag has to be reset, and one cancel reaches all passes then running.
    const std::uint64_t epoch = c->cancel_epoch.load();
    return [c, epoch] { return c->cancel_epoch.load() != epoch; };
}

void emit_progress(const Ctx& c, const ReparsePhasesProgress& p) {
    // Without an event link the pass runs the same and reports nothing.
    if (c->links.events) core::emit<core::ReparsePhasesEvent>(*c->links.events, p);
}

// PATCH <API base>/recordings/<cloud id>/spans; failures are only logged (DEBUG). The request
// is built by the cloud client: the stored id becomes one escaped path segment (an id that
// cannot be one, such as "../admin", is never sent) and the token goes only to the API.
void push_spans(const std::string& token, const std::string& cloud_id, std::uint32_t version,
                const std::vector<TimelineSpan>& spans) {
    // Each way to fail fills this text, so there is a single log call at the end and the caller
    // gets no error to handle.
    std::string failure;
    auto segment = cloud::api_path_segment(cloud_id);
    auto req = segment
                   ? cloud::api_request("PATCH", "/recordings/" + *segment + "/spans", std::chrono::seconds(15), token)
                   : cloud::TextResult<cloud::HttpRequest>(std::string("invalid cloud id"));
    if (!req) {
        failure = "patch spans request: " + req.error();
    } else {
        req->headers.emplace_back("Content-Type", "application/json");
        req->body =
            "{\"encounter_db_version\":" + std::to_string(version) + ",\"spans\":" + combatlog::write_list(spans) + "}";
        auto r = cloud::http_send(*req);
        // Two kinds of failure are told apart: no usable response at all, and a response whose
        // status is 400 or above.
        if (!r.ok())
            failure = "patch spans request: " + r.error.message;
        else if (r.response->status >= 400)
            failure = fmt::format("patch spans {}: {}", r.response->status, cloud::service_text(r.response->body));
    }
    if (!failure.empty())
        lg()->debug("reparse_phases: cloud span push failed for {}: {}", util::log_safe(cloud_id), failure);
}

// ---- reparse_phases ----------------------------------------------------------------------

CommandResult<std::uint32_t> reparse_phases(const Ctx& c) {
    auto s = c->links.state ? c->links.state() : nullptr;
    if (!s) return state_not_managed();
    if (!s->encounter_db) return fail("encounter_db lock");
    // The whole pass works on this copy, so each row is analysed with the same encounter data even
    // if the shared database changes meanwhile, and the shared one is not held during the pass.
    const encounter_db::EncounterDb db = s->encounter_db->copy();
    std::string token = settings::load_config(c->links.config_path).recorder.auth_token;
    {
        auto b = token.find_first_not_of(" \t\r\n"), e = token.find_last_not_of(" \t\r\n");
        // Cuts white space at both ends: for " ab " b is 1 and e is 2, so two characters remain. A
        // blank token becomes empty, which turns the cloud push off below.
        token = b == std::string::npos ? std::string() : token.substr(b, e - b + 1);
    }
    auto rows = list_rows(*s, &library::list_rows_with_spans);
    if (!rows) return rows.error();
    const auto total = static_cast<std::uint32_t>(rows->size());
    // Sent before the first row, so the listener learns the total while the done count is still 0.
    emit_progress(c, {0, "", 0, "start", total, 0});

    // Plain integers are enough: done changes them one call at a time, and they are read after
    // run_parallel_pass has waited for its active helpers.
    std::uint32_t done_count = 0, updated = 0, no_clog = 0;
    auto work = [&](std::size_t i) -> core::ReparseStatus {
        const auto& row = (*rows)[i];
        const fs::path slice = slice_of(row.file_path);
        std::error_code ec;
        (void)fs::status(slice, ec);
        // A slice that is missing and one whose state cannot be read both count as "noclog", and
        // the row stays untouched.
        if (ec || !fs::exists(slice, ec)) return "noclog";
        const auto stored = list_of<TimelineSpan>(row, "spans");
        auto fresh = combatlog::recompute_clog_spans(slice, db);
        std::vector<TimelineSpan> new_phases;
        // Only the phases are taken from the recalculated spans; other kinds come from the stored
        // list. The spans are moved out, so fresh is used for its health samples alone from here
        // on.
        for (auto& sp : fresh.spans)
            if (sp.kind == "phase") new_phases.push_back(std::move(sp));
        const bool had_phases =
            std::any_of(stored.begin(), stored.end(), [](const auto& x) { return x.kind == "phase"; });
        // With no phases before or after and no health samples there is nothing to write, so the
        // library lock is not needed.
        if (!had_phases && new_phases.empty() && fresh.boss_hp.empty()) return "nochange";

        // Old phases are dropped and everything else is kept. Stored lust at 10 and phase at 20
        // with a new phase at 25 become lust at 10 and phase at 25. When the slice yields no
        // phases, the old ones simply disappear.
        std::vector<TimelineSpan> merged;
        for (const auto& sp : stored)
            if (sp.kind != "phase") merged.push_back(sp);
        merged.insert(merged.end(), new_phases.begin(), new_phases.end());
        sort_by_start(merged);

        std::optional<std::string> cloud_id;
        {
            auto g = s->db->lock();
            if (!g) return new_phases.empty() ? core::ReparseStatus("nochange") : core::ReparseStatus("phases");
            // Nothing new (same spans, same health samples): the row is left as it is, and only
            // then is the status "nochange".
            if (new_phases.empty()) {
                auto old_hp = library::read_boss_hp(g->db(), row.id);
                // The two sides come from different readers, so they are compared as written text.
                // An empty fresh list counts as the same because it is not stored further down
                // either.
                const bool same_hp = fresh.boss_hp.empty() || (old_hp && library::write_compact(*old_hp) ==
                                                                             combatlog::write_list(fresh.boss_hp));
                if (merged == stored && same_hp) return "nochange";
            }
            // The row's writes are one unit on disk: one sync per row instead of one per
            // statement, which is most of the time spent under the library lock. A failing
            // statement is logged and the next one still runs.
            library::Savepoint unit(g->db().conn(), "reparse_phases_row");
            auto check = [&](std::string_view what, const library::DbResult<void>& r) {
                if (!r) lg()->warn("reparse_phases: {} of {} not stored: {}", what, row.id, r.error().message);
            };
            check("spans", library::update_spans(g->db(), row.id, json_of(merged)));
            check("spans schema version", library::update_spans_schema_version(g->db(), row.id, db.schema_version));
            std::optional<std::uint32_t> hash;
            // The stored id is 64 bits wide and the lookup takes 32, so it is range-checked before
            // the cast; 4294967296 would otherwise turn into 0. Without a usable id the hash stays
            // empty and is stored that way, which recording_phases_stale answers with false.
            if (auto enc = library::get_encounter_id(g->db(), row.id); enc && *enc && **enc >= 0 && **enc <= UINT32_MAX)
                hash = encounter_db::phases_hash_of(db, static_cast<std::uint32_t>(**enc));
            check("phases hash", library::update_spans_phases_hash(g->db(), row.id, hash));
            // An empty result is not written, so samples already stored survive a slice that gives
            // none.
            if (!fresh.boss_hp.empty())
                check("boss health", library::update_boss_hp(g->db(), row.id, json_of(fresh.boss_hp)));
            // Read while the lock is held anyway, so that the push below can do without it.
            if (auto cid = library::get_cloud_record_id(g->db(), row.id); cid && *cid) cloud_id = **cid;
            if (unit.ok()) check("the row's changes", unit.commit());
        }
        // The network request comes after the guard's block, so a slow server does not block the
        // library. Its outcome does not change the row's status.
        if (cloud_id && !token.empty()) push_spans(token, *cloud_id, db.schema_version, merged);
        // Written without gaining phase markers (old markers removed or health samples renewed).
        return new_phases.empty() ? core::ReparseStatus("updated") : core::ReparseStatus("phases");
    };
    // Runs in the order rows finish, so labels can arrive out of list order while done_count still
    // rises by one. The counter updated follows the status "phases", not the status "updated":
    // rows ending as "phases", "updated" and "noclog" give done_count 3, updated 1 and no_clog 1.
    auto done = [&](std::size_t i, core::ReparseStatus& status) {
        ++done_count;
        if (status == "phases") ++updated;
        if (status == "noclog") ++no_clog;
        emit_progress(c, {done_count, label_of((*rows)[i]), no_clog, status, total, updated});
    };
    // The callbacks refer to local variables here. That holds because the call returns only after
    // active helpers have left, and a helper that starts later does not touch them.
    run_parallel_pass<core::ReparseStatus>(rows->size(), c->links.post_blocking, c->links.parallelism, work, done,
                                           cancel_check(c), by_slice_size(*rows));
    lg()->info("reparse_phases: {} recording(s) gained phase markers, {} without a clog", updated, no_clog);
    // After a cancel this is the count of the rows that were finished, not an error.
    return updated;
}

// ---- reparse_spans -----------------------------------------------------------------------

constexpr std::uint32_t kLustSecs = 40;

// The lust spans of a slice, or none when the slice cannot be read or has no window start
// (then the stored lust spans stay: an arena, battleground or manual recording keeps them).
std::optional<std::vector<TimelineSpan>> lust_spans(const fs::path& slice) {
    combatlog::GzLineReader reader;
    if (!reader.open(slice)) return std::nullopt;
    std::optional<std::uint64_t> t0;
    std::vector<TimelineSpan> out;
    std::string_view line;
    while (reader.next(line)) {
        auto ll = combatlog::parse_line(line);
        if (!ll) continue;
        // The first start event sets second 0. Lines before it are skipped, so a lust seen earlier
        // gives no span.
        if (!t0) {
            if (std::holds_alternative<combatlog::EncounterStart>(ll->event) ||
                std::holds_alternative<combatlog::ChallengeModeStart>(ll->event) ||
                std::holds_alternative<combatlog::ArenaMatchStart>(ll->event))
                t0 = ll->ts_ms;
            continue;
        }
        const auto* lust = std::get_if<combatlog::LustApplied>(&ll->event);
        if (!lust) continue;
        std::uint64_t t = ll->ts_ms;
        // A time below the start means the clock has passed midnight, so one day in milliseconds
        // is added. A start at 86,390,000 and a lust at 5,000 become 15,000 ms apart, which is
        // second 15.
        if (t < *t0) t += 86'400'000;
        const auto secs = static_cast<std::uint32_t>((t - *t0) / 1000);
        // One cast can show up on many lines, so anything inside the last span is dropped. After a
        // span starting at 10, a lust at 49 is skipped because 50 is greater than 49, and one at
        // 50 opens a new span.
        if (!out.empty() && out.back().start + kLustSecs > secs) continue;
        out.push_back({"lust", lust->spell_id, "", secs, secs + kLustSecs, true});
    }
    // Damage is known for certain only once the slice has been read to the end. Returning nothing
    // then keeps a partial list from replacing the stored lust spans.
    if (reader.damaged_blocks() > 0 || reader.truncated() || !t0) return std::nullopt;
    // An empty list differs from no list: it says the slice was readable and held no lust, and the
    // caller then removes the stored ones.
    return out;
}

CommandResult<std::uint32_t> reparse_spans(const Ctx& c) {
    auto s = c->links.state ? c->links.state() : nullptr;
    if (!s) return state_not_managed();
    auto rows = list_rows(*s, &library::list_rows_with_spans);
    if (!rows) return rows.error();
    std::uint32_t count = 0;
    auto work = [&](std::size_t i) -> bool {
        const auto& row = (*rows)[i];
        auto lusts = lust_spans(slice_of(row.file_path));
        // The row is neither written nor counted.
        if (!lusts) return false;
        std::vector<TimelineSpan> spans;
        for (const auto& sp : list_of<TimelineSpan>(row, "spans"))
            if (sp.kind != "lust") spans.push_back(sp);
        spans.insert(spans.end(), lusts->begin(), lusts->end());
        sort_by_start(spans);
        auto g = s->db->lock();
        // True only when the lock was taken and the statement succeeded, so count holds the rows
        // really written.
        return g && library::update_spans(g->db(), row.id, json_of(spans)).ok();
    };
    auto done = [&](std::size_t, bool& wrote) { count += wrote ? 1 : 0; };
    run_parallel_pass<bool>(rows->size(), c->links.post_blocking, c->links.parallelism, work, done, cancel_check(c),
                            by_slice_size(*rows));
    lg()->info("reparse_spans: updated {} recording(s)", count);
    return count;
}

// ---- reparse_all_talents -----------------------------------------------------------------

CommandResult<std::uint32_t> reparse_all_talents(const Ctx& c) {
    auto s = c->links.state ? c->links.state() : nullptr;
    if (!s) return state_not_managed();
    auto rows = list_rows(*s, &library::list_rows_with_roster);
    if (!rows) return rows.error();
    std::uint32_t count = 0;
    auto work = [&](std::size_t i) -> bool {
        const auto& row = (*rows)[i];
        auto roster = list_of<RosterMember>(row, "roster");
        // Talents are only filled into existing members, so without a roster the slice need not be
        // opened.
        if (roster.empty()) return false;
        combatlog::GzLineReader reader;
        if (!reader.open(slice_of(row.file_path))) return false;
        std::map<std::string, std::string> names;  // GUID -> name
        // Spec and talents by GUID. A later line for the same GUID replaces the earlier one, so
        // the last values in the slice win.
        std::map<std::string, std::pair<std::uint32_t, std::vector<combatlog::TalentTriple>>> talents;
        std::string_view line;
        while (reader.next(line)) {
            // Names are gathered from each line before the filter below, as they also occur on
            // lines that carry no talents.
            for (auto& [guid, name] : combatlog::parse_player_names(line)) names[guid] = name;
            // A plain text search spares the full parsing of lines that cannot matter here.
            if (line.find("COMBATANT_INFO") == std::string_view::npos) continue;
            auto ll = combatlog::parse_line(line);
            // Two readers are needed for one line: the event gives the GUID and the spec, the
            // other the talents. The line is used only if both succeed.
            auto tl = combatlog::parse_combatant_talents(line);
            if (!ll || !tl) continue;
            const auto* ci = std::get_if<combatlog::CombatantInfo>(&ll->event);
            if (!ci) continue;
            talents[ci->guid] = {ci->spec_id, tl->talents};
        }
        // Joined after the whole slice is read, because a player's name may appear later than the
        // talents. The pointers stay valid since talents is not changed any more.
        std::map<std::string, const std::pair<std::uint32_t, std::vector<combatlog::TalentTriple>>*> by_name;
        for (const auto& [guid, entry] : talents) {
            auto n = names.find(guid);
            if (n == names.end()) continue;
            // The part from the first dash on is cut off: "Mira-Realm" becomes "Mira", and a name
            // without a dash stays whole. If two GUIDs give the same short name, emplace keeps the
            // first in GUID order.
            by_name.emplace(n->second.substr(0, n->second.find('-')), &entry);
        }
        for (auto& m : roster) {
            auto it = by_name.find(m.name);
            // Members not found in the slice keep their stored spec and talents.
            if (it == by_name.end()) continue;
            m.spec_id = it->second->first;
            m.talents = it->second->second;
        }
        auto g = s->db->lock();
        return g && library::update_roster(g->db(), row.id, json_of(roster)).ok();
    };
    auto done = [&](std::size_t, bool& wrote) { count += wrote ? 1 : 0; };
    run_parallel_pass<bool>(rows->size(), c->links.post_blocking, c->links.parallelism, work, done, cancel_check(c),
                            by_slice_size(*rows));
    lg()->info("reparse_all_talents: updated {} recording(s)", count);
    return count;
}

// ---- reparse_all_defensives --------------------------------------------------------------

CommandResult<std::uint32_t> reparse_all_defensives(const Ctx& c) {
    auto s = c->links.state ? c->links.state() : nullptr;
    if (!s) return state_not_managed();
    // Loaded once before the pass and shared by the threads, which only read it.
    const auto catalogue = combatlog::load_defensive_table(s->data_dir_path);
    auto rows = list_rows(*s, &library::list_rows_with_deaths);
    if (!rows) return rows.error();
    std::uint32_t count = 0;
    auto work = [&](std::size_t i) -> bool {
        const auto& row = (*rows)[i];
        auto rederived = combatlog::reparse_recording_defensives(slice_of(row.file_path), catalogue);
        // Nothing derived from the slice leaves the stored deaths as they are and the row
        // uncounted.
        if (rederived.empty()) return false;
        auto deaths = list_of<DeathRecord>(row, "deaths");
        // Changes the decoded list in place, and the complete list is then written back over the
        // old one.
        combatlog::merge_defensives_into_deaths(deaths, rederived);
        auto g = s->db->lock();
        return g && library::update_deaths(g->db(), row.id, json_of(deaths)).ok();
    };
    auto done = [&](std::size_t, bool& wrote) { count += wrote ? 1 : 0; };
    run_parallel_pass<bool>(rows->size(), c->links.post_blocking, c->links.parallelism, work, done, cancel_check(c),
                            by_slice_size(*rows));
    lg()->info("reparse_all_defensives: enriched {} recording(s)", count);
    return count;
}

}  // namespace

}  // namespace korvalen::commands

namespace korvalen::commands {

namespace {
// The unnamed namespace keeps the type local, as only recording_phases_stale uses it. The
// namespaces are closed here so that the specialisation below can be written from the global
// scope.
struct StaleArgs {
    core::RecordingId id;
};
}  // namespace

}  // namespace korvalen::commands

// Has to stand before the registration that uses StaleArgs, since a specialisation must be
// declared before its first use.
template <>
struct korvalen::strict_json::Record<korvalen::commands::StaleArgs> {
    using R = korvalen::commands::StaleArgs;
    static constexpr std::string_view name = "RecordingPhasesStaleArgs";
    static constexpr auto fields = std::make_tuple(field("id", &R::id, Need::Required));
};

namespace korvalen::commands {

void register_reanalysis_commands(CommandRegistry& r, ReanalysisCommandLinks links) {
    // Each closure below copies this pointer, so the context lives as long as some registered
    // command does.
    auto c = std::make_shared<Context>();
    c->links = std::move(links);

    r.add_typed<NoArgs, std::uint32_t>({"reparse_phases", RunOn::Blocking},
                                       [c](const NoArgs&, const Invocation&) { return reparse_phases(c); });
    r.add_typed<NoArgs, std::uint32_t>({"reparse_spans", RunOn::Blocking},
                                       [c](const NoArgs&, const Invocation&) { return reparse_spans(c); });
    r.add_typed<NoArgs, std::uint32_t>({"reparse_all_talents", RunOn::Blocking},
                                       [c](const NoArgs&, const Invocation&) { return reparse_all_talents(c); });
    r.add_typed<NoArgs, std::uint32_t>({"reparse_all_defensives", RunOn::Blocking},
                                       [c](const NoArgs&, const Invocation&) { return reparse_all_defensives(c); });
    r.add_typed<NoArgs, Unit>({"cancel_reparse", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) -> CommandResult<Unit> {
                                  // Only raises the count and does not wait. Rows already being
                                  // worked on are finished and stored, and rows not yet started
                                  // are left out. With no pass running it has no effect, because
                                  // the next one starts from the new count.
                                  c->cancel_epoch.fetch_add(1);
                                  return Unit{};
                              });
    r.add_typed<StaleArgs, bool>(
        {"recording_phases_stale", RunOn::Task}, [c](const StaleArgs& a, const Invocation&) -> CommandResult<bool> {
            auto s = c->links.state ? c->links.state() : nullptr;
            if (!s) return state_not_managed();
            if (!s->encounter_db) return fail("encounter_db lock");
            // The library lock is taken inside the encounter database's read. Code that needs both
            // should keep this order; reparse_phases avoids nesting them by copying the encounter
            // database first.
            return s->encounter_db->read([&](const encounter_db::EncounterDb& db) -> CommandResult<bool> {
                auto g = s->db->lock();
                if (!g) return fail("db lock");
                auto enc = library::get_encounter_id(g->db(), a.id);
                // An unknown, failed or out-of-range encounter id has no hash to compare, so the
                // answer is false and not an error.
                if (!enc || !*enc || **enc < 0 || **enc > UINT32_MAX) return false;
                auto stored = library::get_spans_phases_hash(g->db(), a.id);
                // Without a stored hash nothing shows which phases were used, so the recording
                // does not count as stale.
                if (!stored || !*stored) return false;
                auto current = encounter_db::phases_hash_of(db, static_cast<std::uint32_t>(**enc));
                // An encounter the database gives no hash for is not stale either. The hash is
                // widened to the stored type first, so a stored 7 against a current 9 gives true.
                return current && static_cast<std::int64_t>(*current) != **stored;
            });
        });
}

}  // namespace korvalen::commands
