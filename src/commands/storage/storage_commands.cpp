/*
 * Reports how much space the recordings take and frees it down to a cap. The commands join two
 * sources: file sizes from a walk of the recordings folder, summed by group key, and rows from the
 * library database. group_size connects them by turning a row's video path into that key. The
 * preview counts sizes down in memory and deletes nothing, while the clean-up command leaves the
 * removal to the library. Settings are loaded again in each handler, and the database is touched
 * only while its lock is held.
 */
#include "commands/storage/storage_commands.hpp"

#include "commands/registry/registry.hpp"
#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "library/storage/storage.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <map>

namespace korvalen::commands {

namespace fs = std::filesystem;

namespace {

using Groups = std::map<std::string, std::uint64_t>;

// The size of a row's group: its video's file name up to the first "."; 0 without files.
std::uint64_t group_size(const Groups& groups, const std::optional<std::string>& video) {
    if (!video) return 0;
    const fs::path p(*video);
    if (!p.has_filename()) return 0;
    // A video named fight.part.mp4 is looked up as "fight". A group that the folder walk did not
    // find counts as 0 bytes, so a row whose files are gone does not fail the command.
    auto it = groups.find(library::group_key(library::file_name_text(p)));
    return it == groups.end() ? 0 : it->second;
}

std::uint64_t sum(const Groups& groups) {
    std::uint64_t used = 0;
    for (const auto& [k, n] : groups) used += n;
    return used;
}

}  // namespace

void register_storage_commands(CommandRegistry& r, StorageCommandLinks links) {
    // The handlers outlive this function, so they share the links through a pointer and do not
    // refer to the parameter.
    auto l = std::make_shared<StorageCommandLinks>(std::move(links));
    auto st = [l] { return l->state ? l->state() : nullptr; };

    r.add_typed<NoArgs, StorageUsage>(
        {"get_storage_usage", RunOn::Task}, [l](const NoArgs&, const Invocation&) -> CommandResult<StorageUsage> {
            const auto cfg = settings::load_config(l->config_path);
            return StorageUsage{library::storage_used_bytes(cfg.recordings_dir), cfg.recorder.storage_cap_gb};
        });

    r.add_typed<NoArgs, std::vector<StorageCategory>>(
        {"get_storage_breakdown", RunOn::Task},
        [l, st](const NoArgs&, const Invocation&) -> CommandResult<std::vector<StorageCategory>> {
            auto s = st();
            if (!s) return state_not_managed();
            const auto cfg = settings::load_config(l->config_path);
            const Groups groups = library::recording_group_sizes(cfg.recordings_dir);
            std::vector<library::BreakdownRow> rows;
            {
                // The block ends the lock as soon as the rows are moved out; the grouping below
                // works on memory alone and does not hold up other users of the database.
                auto g = s->db->lock();
                if (!g) return fail("db lock");
                auto listed = library::list_breakdown_rows(g->db());
                if (!listed) return fail("breakdown query: " + listed.error().message);
                rows = std::move(*listed);
            }
            std::vector<StorageCategory> out;
            for (const auto& row : rows) {
                std::string category = row.content_type;
                // Raids are split by outcome. Only a success equal to true makes a kill, and
                // anything else counts as a wipe.
                if (row.content_type == "raid") category = row.success == true ? "raid_kill" : "raid_wipe";
                auto it = std::find_if(out.begin(), out.end(), [&](const auto& c) { return c.category == category; });
                // Inserting may move the vector's storage, so the iterator is taken from insert
                // and the old one is not used again.
                if (it == out.end()) it = out.insert(out.end(), StorageCategory{category, 0, 0});
                // A row without files adds 0 bytes but is still counted, so a category can show
                // recordings and no size.
                it->size_bytes += group_size(groups, row.file_path);
                it->count += 1;
            }
            // Largest first. The stable sort keeps categories of equal size in the order in which
            // the rows first named them.
            std::stable_sort(out.begin(), out.end(),
                             [](const auto& a, const auto& b) { return a.size_bytes > b.size_bytes; });
            return out;
        });

    // Lists exactly what run_storage_cleanup removes for the same cap: finished, non-permanent
    // rows with a video inside the recordings folder, oldest first, until the limit is met.
    r.add_typed<CapArgs, std::vector<CleanupCandidate>>(
        {"preview_storage_cleanup", RunOn::Task},
        [l, st](const CapArgs& a, const Invocation&) -> CommandResult<std::vector<CleanupCandidate>> {
            std::vector<CleanupCandidate> out;
            // Answered before state, settings or disk are touched. Without this line a cap of 0
            // would give a limit of 0 bytes and list everything that can be removed.
            if (a.cap_gb == 0) return out;
            auto s = st();
            if (!s) return state_not_managed();
            const auto cfg = settings::load_config(l->config_path);
            const Groups groups = library::recording_group_sizes(cfg.recordings_dir);
            std::uint64_t used = sum(groups);
            // A GB is 1,000,000,000 bytes here, not 1024 cubed. The product needs 64 bits, as 5 GB
            // already exceeds a 32-bit number, and even the largest cap_gb fits.
            const std::uint64_t limit = static_cast<std::uint64_t>(a.cap_gb) * 1000000000ull;
            if (used <= limit) return out;
            std::vector<library::CleanupPreviewRow> rows;
            {
                auto g = s->db->lock();
                if (!g) return fail("db lock");
                auto listed = library::list_cleanup_preview_rows(g->db());
                if (!listed) return fail("cleanup query: " + listed.error().message);
                rows = std::move(*listed);
            }
            for (const auto& row : rows) {
                // Tested before each row, so the list stops as soon as the limit is met. With a
                // limit of 5 GB, 7 GB used and groups of 1.5, 1 and 2 GB, the total falls to 5.5
                // and then 4.5, and the third row is not listed.
                if (used <= limit) break;
                // The size of a skipped row stays in `used`, so the list may end with the total
                // still above the limit.
                if (row.permanent || !row.file_path) continue;
                if (!library::is_inside(cfg.recordings_dir, fs::path(*row.file_path))) continue;
                const std::uint64_t size = group_size(groups, row.file_path);
                // The numbers are unsigned; a group larger than the remaining total gives 0 and
                // does not wrap round to a huge value.
                used = used > size ? used - size : 0;
                out.push_back({row.id, row.title, core::ContentTypeWord::parse_or_fallback(row.content_type),
                               row.started_at, size});
            }
            return out;
        });

    // Answers the number of recordings the clean-up really removed (its own count of deleted
    // rows), not a difference of row counts that a failed count would inflate.
    r.add_typed<CapArgs, std::uint32_t>(
        {"run_cleanup_now", RunOn::Task}, [l, st](const CapArgs& a, const Invocation&) -> CommandResult<std::uint32_t> {
            auto s = st();
            if (!s) return state_not_managed();
            const auto cfg = settings::load_config(l->config_path);
            // The guard lives until the return, so the whole clean-up runs under the library lock.
            auto g = s->db->lock();
            if (!g) return fail("db lock");
            const std::size_t removed = library::run_storage_cleanup(g->db(), cfg.recordings_dir, a.cap_gb);
            // Held at the 32-bit maximum, because a plain cast of a larger count would wrap round
            // to a small number.
            return static_cast<std::uint32_t>(std::min<std::size_t>(removed, UINT32_MAX));
        });
}

}  // namespace korvalen::commands
