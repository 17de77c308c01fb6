// Replacing a file so that a crash or a full disk never leaves it half written: the new content
// goes to a fresh file beside it, is flushed to disk and then renamed over the old one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvalen::util {

struct AtomicWriteError {
    enum class Stage { Create, Write, Rename };
    Stage stage;
    std::filesystem::path temp;  // the file that could not be created, written or renamed
    int error;                   // errno of the failing call
};

// Writes `data` to a new file `.<name>.tmp-<pid>-<n>` in the folder of `path` (created with
// O_EXCL and O_NOFOLLOW and the given mode), flushes it, renames it over `path` and flushes the
// folder. On failure the temporary file is removed and `path` is left as it was.
std::optional<AtomicWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                      mode_t mode);

// Removes the temporary files that saves of `path` killed mid-write left beside it: regular
// files named exactly `.<name>.tmp-<digits>-<digits>` in its folder, nothing else (no symbolic
// link, no other name). For the program's start, before anything saves `path`. Returns the
// number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace korvalen::util
