// Backend: a place where finished recordings can be kept. `make_backend` builds one of four
// kinds from the settings' back-end entry; start-up keeps it for the whole run.
//
//   backend_id    display_name                       implementation
//   "local"       "Local (this PC)"                   LocalBackend: files under a root folder
//   "s3"          "S3 / R2 / MinIO"                   S3Backend: storage operations not supported yet
//   "bunny"       "BunnyCDN Storage"                  BunnyBackend: not supported yet
//   "selfhosted"  "Self-hosted (Korvalen Server)"     SelfHostedBackend: not supported yet
//
// Contract of every operation: it may be called from any thread; the storage operations
// (init, store, fetch, list, remove, remote_info) block on file or network work, so callers run
// them on the blocking pool, never on the async run time's worker threads. Unimplemented
// operations answer BackendError::Backend("... not supported ...") and never stop the program.
//
// Example:
//   auto b = make_backend("local", "/home/me/Videos/Korvalen", {});
//   if (!b) fatal_stop("backend init failed: " + b.error().debug());
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_error.hpp"
#include "core/recording_start.hpp"

namespace korvalen::backend {

using core::BackendError;
using core::BackendResult;
using core::ContentType;
using core::RecordingStart;

// Bytes done, bytes total. Called once, after the data is in place, by the local kind.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Yes/no flags in a fixed order; nothing in the system reads them.
struct BackendCapabilities {
    bool remote_storage = false;      // 1: recordings leave this computer
    bool resumable_upload = false;    // 2
    bool public_links = false;        // 3
    bool server_side_delete = false;  // 4
    bool accounts = false;            // 5
    bool guild_sharing = false;       // 6
    bool server_metadata = false;     // 7
    bool operator==(const BackendCapabilities&) const = default;
};

// What `store` returns.
struct StoredRecording {
    core::RecordingStart request;  // copy of what was passed in
    std::string key;               // names the stored entry; local kind: full path
    std::optional<std::string> public_url;
    std::uint64_t size_bytes = 0;
};

// One entry of `list`.
struct StoredEntry {
    std::string key;
    std::uint64_t size_bytes = 0;
};

// Extra operations of the self-hosted kind.
class BackendExtension {
public:
    virtual ~BackendExtension() = default;
    virtual BackendResult<std::string> server_info() = 0;
    virtual BackendResult<std::string> affiliations() = 0;
    virtual BackendResult<void> refresh_token() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string backend_id() const = 0;
    virtual std::string display_name() const = 0;
    virtual BackendCapabilities capabilities() const = 0;
    virtual BackendResult<void> init() = 0;
    virtual BackendResult<StoredRecording> store(const std::filesystem::path& source,
                                                 const core::RecordingStart& request, ProgressFn progress) = 0;
    virtual BackendResult<std::uint64_t> fetch(const std::string& key, const std::filesystem::path& destination,
                                               ProgressFn progress) = 0;
    virtual BackendResult<std::vector<StoredEntry>> list() = 0;
    // `delete` in the interface's own vocabulary (a C++ keyword).
    virtual BackendResult<void> remove(const std::vector<std::string>& keys) = 0;
    // Default: none.
    virtual BackendResult<std::optional<std::string>> remote_info() { return std::optional<std::string>{}; }
    virtual std::shared_ptr<BackendExtension> extension() { return nullptr; }
};

// Builds the back end named by `kind` (exact, case-sensitive). Touches neither disk nor
// network. Any other kind, the empty text included: BackendError::UnknownBackend(kind).
BackendResult<std::shared_ptr<Backend>> make_backend(std::string_view kind, const std::string& local_root,
                                                     const std::map<std::string, std::string>& settings);

// The value of "base_url" in `settings`, or the empty text.
std::string backend_base_url(const std::map<std::string, std::string>& settings);

// Stored name of a recording in the local kind: started_at in decimal, "-", the title with
// every space replaced by "_", ".mkv".
std::string local_backend_file_name(const core::RecordingStart& request);

}  // namespace korvalen::backend
