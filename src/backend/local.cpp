/*
 * Keeps recordings as `.mkv` files directly under one root folder. `init` creates that folder and
 * has to come before `store`, which moves a recording in and returns the full path as its key.
 * `fetch` and `remove` then use the key as a path as it stands, without going through the root
 * again. Filesystem failures travel back as error results through `std::error_code`.
 */
#include "backend/kinds.hpp"

#include <fmt/format.h>

namespace korvalen::backend {

namespace fs = std::filesystem;

// Only spaces are replaced: the title "team final match" ends the name as "-team_final_match.mkv".
std::string local_backend_file_name(const core::RecordingStart& request) {
    std::string title = request.title;
    for (char& c : title)
        if (c == ' ') c = '_';
    return fmt::format("{}-{}.mkv", request.started_at, title);
}

// Missing parent folders are created too, and a folder that already exists is no error, so
// repeated calls are harmless.
BackendResult<void> LocalBackend::init() {
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return BackendError::io(ec);
    return {};
}

BackendResult<StoredRecording> LocalBackend::store(const fs::path& source, const core::RecordingStart& request,
                                                   ProgressFn progress) {
    const fs::path target = root_ / local_backend_file_name(request);
    std::error_code ec;
    // Measured before the move, because afterwards nothing is left at `source`.
    const std::uint64_t size = fs::file_size(source, ec);
    if (ec) return BackendError::io(ec);
    fs::rename(source, target, ec);
    if (ec) {
        // Another volume: copy, then drop the source (a failed deletion is not an error).
        ec.clear();
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return BackendError::io(ec);
        // A separate code keeps a failed deletion out of `ec`; the copy is complete by then.
        std::error_code ignored;
        fs::remove(source, ignored);
    }
    if (progress) progress(size, size);
    return StoredRecording{request, target.string(), std::nullopt, size};
}

BackendResult<std::uint64_t> LocalBackend::fetch(const std::string& key, const fs::path& destination,
                                                 ProgressFn progress) {
    std::error_code ec;
    fs::copy_file(fs::path(key), destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return BackendError::io(ec);
    const std::uint64_t n = fs::file_size(destination, ec);
    if (ec) return BackendError::io(ec);
    if (progress) progress(n, n);
    return n;
}

BackendResult<std::vector<StoredEntry>> LocalBackend::list() { return std::vector<StoredEntry>{}; }

// Stops at the first key that fails: with keys A, missing, C, the file A is already gone and C is
// untouched.
BackendResult<void> LocalBackend::remove(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        std::error_code ec;
        // fs::remove reports a missing file as "false" without an error; a missing key is a
        // failure here, as deleting it did not happen.
        if (!fs::remove(fs::path(key), ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) return BackendError::backend(fmt::format("delete {}: {}", key, ec.message()));
    }
    return {};
}

}  // namespace korvalen::backend
