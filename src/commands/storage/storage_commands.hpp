// The storage commands: get_storage_usage, get_storage_breakdown, preview_storage_cleanup and
// run_cleanup_now. The recordings folder and the cap come from config.toml, read at every call;
// the folder walk runs before the library lock is taken.
//
//   register_storage_commands(registry, {config_path, [&] { return shell.app_state(); }});
#pragma once

#include "core/content_type.hpp"
#include "core/ids.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvalen::commands {

class CommandRegistry;

struct StorageCommandLinks {
    std::filesystem::path config_path;
    // May be empty or answer null before the set-up is done. Commands that need the database then
    // answer that the state is not managed; get_storage_usage works without it.
    std::function<std::shared_ptr<state::AppState>()> state;
};

void register_storage_commands(CommandRegistry& registry, StorageCommandLinks links);

// The two numbers have different units: bytes for the use, GB of 1,000,000,000 bytes for the cap.
// They must be converted before they are compared.
struct StorageUsage {
    std::uint64_t used_bytes = 0;
    std::uint32_t cap_gb = 0;
};

struct StorageCategory {
    // The row's content type as stored, except that "raid" becomes "raid_kill" or "raid_wipe".
    std::string category;
    std::uint64_t size_bytes = 0;
    // Counts library rows, including those without a file.
    std::uint32_t count = 0;
};

struct CleanupCandidate {
    core::RecordingId id;
    std::string title;
    core::ContentTypeWord content_type;
    std::int64_t started_at = 0;
    // The size of the whole file group that belongs to the video, not of the video alone.
    std::uint64_t size_bytes = 0;
};

// The cap to try or apply comes from the caller, so a value that is not saved yet can be
// previewed.
struct CapArgs {
    std::uint32_t cap_gb = 0;
};

}  // namespace korvalen::commands

#include "util/strict_json.hpp"

namespace korvalen::strict_json {

// The records follow the structs because member pointers need the complete types.
template <>
struct Record<commands::StorageUsage> {
    using R = commands::StorageUsage;
    static constexpr std::string_view name = "StorageUsage";
    static constexpr auto fields = std::make_tuple(field("used_bytes", &R::used_bytes), field("cap_gb", &R::cap_gb));
};

template <>
struct Record<commands::StorageCategory> {
    using R = commands::StorageCategory;
    static constexpr std::string_view name = "StorageCategory";
    static constexpr auto fields = std::make_tuple(field("category", &R::category), field("size_bytes", &R::size_bytes),
                                                   field("count", &R::count));
};

template <>
struct Record<commands::CleanupCandidate> {
    using R = commands::CleanupCandidate;
    static constexpr std::string_view name = "CleanupCandidate";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("title", &R::title), field("content_type", &R::content_type),
                        field("started_at", &R::started_at), field("size_bytes", &R::size_bytes));
};

template <>
struct Record<commands::CapArgs> {
    using R = commands::CapArgs;
    static constexpr std::string_view name = "CapArgs";
    // The argument's key is capGb, while the results above use keys with underscores. The page has
    // to send exactly this spelling.
    static constexpr auto fields = std::make_tuple(field("capGb", &R::cap_gb, Need::Required));
};

}  // namespace korvalen::strict_json
