/*
 * Checks a release package held in memory and turns it into files on disk. For the signature, key
 * and signature text are decoded to raw bytes and checked against the statement that
 * release_statement builds from the version and the package bytes. For the tarball, one walker
 * serves both checking and writing, so both passes refuse the same things; after the writing pass
 * the links are resolved once more on the real disk. Unpacking does not check the signature, so
 * the caller must run verify_package first, and it must call sync_tree afterwards if the result
 * has to survive a power cut.
 */
#include "updater/package.hpp"

#include "util/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <vector>

namespace korvalen::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramName = "korvalen";
// Counts headers of every kind: folders and links add nothing to the content total, so the byte
// cap alone would not bound them.
constexpr std::size_t kMaxEntries = 200'000;

bool sodium_ready() {
    // sodium_init returns 1 when the library is already set up, which counts as success; the
    // static makes later calls reuse the first result.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Succeeds only when the whole text is used up and gives exactly `expected` bytes; `what` names
// the value in the error.
UpdateResult<std::string> decode_base64(std::string_view text, std::size_t expected, const char* what) {
    if (!sodium_ready()) return UpdateError{ErrorCode::Config, "updater: libsodium could not be initialised"};
    // Three bytes of room beyond `expected` let a slightly long value decode and then fail on its
    // length; a much longer one overruns the buffer and makes the decoder fail. Both end in the
    // same error.
    std::string out(expected + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder stops at the first foreign character and still reports
    // success, so `end` must be compared with the end of the text. Blanks and line breaks are
    // skipped, and this variant needs the "=" padding.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || len != expected) {
        return UpdateError{ErrorCode::Config,
                           std::string(what) + " is not base64 of " + std::to_string(expected) + " bytes"};
    }
    out.resize(len);
    return out;
}

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Puts the blame on the package, where ErrorCode::Install stands for trouble with the disk or
// folder. A header the disk writer rejects is reported this way too, since that is how a path
// through a symlink shows up.
UpdateError bad(std::string text) {
    return UpdateError{ErrorCode::BadPackage, "update package refused: " + std::move(text)};
}

// The reader works directly on `bytes` without copying them, so they must outlive it. A null
// result covers a failed allocation as well as a failed open; damage further in appears only when
// walk reads the headers.
std::unique_ptr<archive, ReadDeleter> open_reader(std::string_view bytes) {
    std::unique_ptr<archive, ReadDeleter> a(archive_read_new());
    if (!a) return a;
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) a.reset();
    return a;
}

// The entry's path relative to the package top with "./" prefixes removed; nothing when it is
// absolute or has a ".." component. An empty result is the top folder itself.
std::optional<std::string> relative_path(std::string_view raw) {
    if (raw.starts_with("/")) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // With `<=`, a trailing slash yields one last empty part, which is dropped like "." is. So
    // "./a//b/" becomes "a/b" and "./" becomes empty, while "a/../b" is refused although it would
    // stay inside.
    while (start <= raw.size()) {
        std::size_t slash = raw.find('/', start);
        std::string_view part =
            raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// True when the link at `rel` (relative to the top) with `target` stays inside the top folder
// when read as written (each ".." taking one step up from the link's own folder).
bool link_stays_inside(const std::string& rel, std::string_view target) {
    if (target.empty() || target.starts_with("/")) return false;
    std::vector<std::string_view> stack;
    // The stack starts as the folders that hold the link. For `rel` "lib/a/x" it is lib, a: the
    // target "../../bin/y" pops both and stays inside, while "../../../y" meets an empty stack at
    // the third ".." and is refused. A link at the top starts with an empty stack, so a leading
    // ".." already fails.
    std::string_view dir = rel;
    auto last = dir.rfind('/');
    dir = last == std::string_view::npos ? std::string_view{} : dir.substr(0, last);
    std::size_t start = 0;
    while (!dir.empty() && start <= dir.size()) {
        std::size_t slash = dir.find('/', start);
        stack.push_back(dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        std::string_view part =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
        } else if (!part.empty() && part != ".") {
            stack.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Walks the headers (pass 1) or writes the entries (pass 2, when `dest` is set).
UpdateResult<void> walk(std::string_view bytes, std::uint64_t max_unpacked, const fs::path* dest) {
    // The reader only moves forward, so each pass opens its own.
    auto reader = open_reader(bytes);
    if (!reader) return bad("not a readable tarball");
    std::unique_ptr<archive, WriteDeleter> writer;
    if (dest) {
        writer.reset(archive_write_disk_new());
        if (!writer) return UpdateError{ErrorCode::Install, "updater: cannot start unpacking"};
        // Without the owner flag, files belong to the user who unpacks. The library's ban on
        // absolute paths is not switched on because the names set below begin with `dest`, which
        // unpack_tarball passes as an absolute path.
        archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                         ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                         ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    }
    std::uint64_t content = 0;
    std::size_t entries = 0;
    bool has_program = false;
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings from the library are refused as well, not just fatal errors.
        if (r != ARCHIVE_OK) return bad(std::string("broken tarball: ") + archive_error_string(reader.get()));
        if (++entries > kMaxEntries) return bad("too many entries");
        // A copy: the entry's own text is freed when the entry is renamed for writing below.
        const char* entry_path = archive_entry_pathname(entry);
        if (!entry_path) return bad("an entry without a path");
        const std::string raw = entry_path;
        auto rel = relative_path(raw);
        if (!rel) return bad(std::string("unsafe path \"") + raw + "\"");
        // Tested before the type, because a hard link entry can present itself as a regular file
        // and its target would then go unexamined.
        if (archive_entry_hardlink(entry)) return bad(std::string("hard link \"") + raw + "\"");
        mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*rel, target)) {
                return bad(std::string("link \"") + raw + "\" points outside the package");
            }
        } else if (type == AE_IFREG) {
            la_int64_t size = archive_entry_size(entry);
            if (size < 0) return bad(std::string("entry \"") + raw + "\" without a size");
            // The total uses the sizes the headers declare, so an entry is refused before its data
            // is read: with a cap of 100, entries of 60 and 50 fail at the second header.
            content += static_cast<std::uint64_t>(size);
            if (content > max_unpacked) return bad("more than " + std::to_string(max_unpacked) + " bytes of content");
            // Only a regular file directly at the top with the owner's execute bit counts;
            // "bin/korvalen" or a symlink of that name does not.
            if (*rel == kProgramName && (archive_entry_perm(entry) & 0100)) has_program = true;
        } else if (type != AE_IFDIR) {
            return bad(std::string("special file \"") + raw + "\"");
        }
        if (rel->empty()) {
            if (type != AE_IFDIR) return bad(std::string("unsafe path \"") + raw + "\"");
            continue;  // the top folder itself
        }
        if (!dest) continue;

        archive_entry_set_pathname(entry, (*dest / *rel).c_str());
        // Drops set-id and sticky bits and write access for group and others: 04777 becomes 0755
        // and 0666 becomes 0644. Folders get full owner access, so 0555 becomes 0755; otherwise
        // later entries could not be created inside them.
        mode_t perm = archive_entry_perm(entry) & 0755;
        if (type == AE_IFDIR) perm |= 0700;
        archive_entry_set_perm(entry, perm);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return bad(std::string("cannot write \"") + raw + "\": " + archive_error_string(writer.get()));
        }
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t len = 0;
            la_int64_t offset = 0;
            // Each block carries its own offset, so holes in a sparse file keep their place. The
            // loop also ends on a read error, which is why `r` is checked for the end mark
            // afterwards.
            while ((r = archive_read_data_block(reader.get(), &block, &len, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, len, offset) != ARCHIVE_OK) {
                    return UpdateError{ErrorCode::Install, std::string("updater: cannot write \"") + raw +
                                                               "\": " + archive_error_string(writer.get())};
                }
            }
            if (r != ARCHIVE_EOF) return bad(std::string("broken tarball: ") + archive_error_string(reader.get()));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return UpdateError{ErrorCode::Install, std::string("updater: cannot finish \"") + raw +
                                                       "\": " + archive_error_string(writer.get())};
        }
    }
    if (!has_program) return bad(std::string("no executable \"") + kProgramName + "\" at its top");
    // Closing applies the folder times and permissions that were put off until their contents
    // existed. It is called explicitly because the deleter would discard a failure.
    if (writer && archive_write_close(writer.get()) != ARCHIVE_OK) {
        return UpdateError{ErrorCode::Install,
                           std::string("updater: cannot finish unpacking: ") + archive_error_string(writer.get())};
    }
    return {};
}

// Compares whole path components, without touching the disk: for root "/r/a", the path "/r/ab/x"
// gives "../ab/x" and is outside, though it shares the text prefix. The root itself gives "." and
// counts as inside.
bool inside(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

UpdateResult<std::string> decode_public_key(std::string_view base64) {
    return decode_base64(base64, crypto_sign_PUBLICKEYBYTES, "the updater's public key");
}

UpdateResult<std::string> decode_signature(std::string_view base64) {
    auto r = decode_base64(base64, crypto_sign_BYTES, "the update signature");
    // The signature comes with the release, not from the settings, so a decoding failure changes
    // from Config to BadSignature and keeps its message.
    if (!r.ok()) return UpdateError{ErrorCode::BadSignature, r.error().message};
    return r;
}

UpdateResult<void> verify_package(std::string_view bytes, std::string_view version, std::string_view signature_b64,
                                  std::string_view public_key_b64) {
    auto key = decode_public_key(public_key_b64);
    if (!key.ok()) return key.error();
    auto sig = decode_signature(signature_b64);
    if (!sig.ok()) return sig.error();
    // The signed text holds the version as written and the hash of the package, so a genuine
    // signature for 1.2.0 does not hold when the same bytes are offered as 1.3.0.
    const std::string statement = release_statement(version, bytes);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(statement.data()), statement.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0) {
        return UpdateError{ErrorCode::BadSignature,
                           "update package signature is not valid for version " + std::string(version)};
    }
    return {};
}

namespace {
UpdateResult<void> sync_one(const fs::path& path, bool folder) {
    // O_NOFOLLOW makes a symlink fail here instead of flushing whatever it points at.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0 || ::fsync(fd) != 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return UpdateError{ErrorCode::Install,
                           "updater: cannot write " + path.string() + " to disk: " + util::errno_text(err)};
    }
    ::close(fd);
    return {};
}
}  // namespace

UpdateResult<void> sync_tree(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        // Leaves before the increment, which would reset `ec` and hide the error from the check
        // after the loop.
        if (ec) break;
        if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
        if (auto r = sync_one(it->path(), type == fs::file_type::directory); !r.ok()) return r;
    }
    if (ec) return UpdateError{ErrorCode::Install, "updater: cannot read " + root.string() + ": " + ec.message()};
    // The iterator visits what lies below `root` but not `root` itself, whose own entries need
    // flushing too.
    return sync_one(root, true);
}

UpdateResult<void> check_tarball(std::string_view bytes, std::uint64_t max_unpacked_bytes) {
    return walk(bytes, max_unpacked_bytes, nullptr);
}

UpdateResult<void> unpack_tarball(std::string_view bytes, const fs::path& dest, std::uint64_t max_unpacked_bytes) {
    std::error_code ec;
    fs::path top = fs::canonical(dest, ec);  // no symlink above the entries, which the writer would refuse
    if (ec) return UpdateError{ErrorCode::Install, "updater: " + dest.string() + ": " + ec.message()};
    // A full pass without writing comes first, so a bad header late in the tarball is found before
    // anything is on disk.
    if (auto r = walk(bytes, max_unpacked_bytes, nullptr); !r.ok()) return r;
    if (auto r = walk(bytes, max_unpacked_bytes, &top); !r.ok()) return r;
    // Each link was checked as written; resolve them now that all are on disk, so that a chain
    // of links that are each harmless cannot lead out.
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // Example: `s` pointing to "." and `t` pointing to "s/.." both pass as written, since ".."
        // just cancels "s". On disk `s` is the top folder, so `t` resolves to its parent and is
        // refused here.
        fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec || !(resolved == top || inside(resolved, top))) {
            return bad("link \"" + it->path().lexically_relative(top).string() + "\" points outside the package");
        }
    }
    if (ec) return UpdateError{ErrorCode::Install, "updater: cannot read the unpacked package: " + ec.message()};
    // Looks at the disk because a later entry of the same name can replace the one that walk
    // counted. The status does not follow links, so a symlink in the program's place is refused.
    auto st = fs::symlink_status(top / kProgramName, ec);
    if (ec || st.type() != fs::file_type::regular || (st.permissions() & fs::perms::owner_exec) == fs::perms::none) {
        return bad(std::string("no executable \"") + kProgramName + "\" at its top");
    }
    return {};
}

}  // namespace korvalen::updater
