#include "updater/updater.hpp"

#include "cloud/http.hpp"
#include "updater/download.hpp"
#include "updater/package.hpp"
#include "updater/semver.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

namespace korvalen::updater {

std::string default_manifest_url() {
    const std::string origin = cloud::origin_of(cloud::api_base());
    return origin.empty() ? std::string(kDefaultManifestUrl) : origin + "/recorder/version.json";
}

namespace fs = std::filesystem;

namespace {

constexpr log::ModuleLogger<"korvalen::updater"> lg;

constexpr const char* kProgramName = "korvalen";

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::string> channel;
    std::string url;
    std::optional<std::string> signature;
    std::optional<std::uint64_t> size;
};

}  // namespace
}  // namespace korvalen::updater

template <>
struct korvalen::strict_json::Record<korvalen::updater::Manifest> {
    using M = korvalen::updater::Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields = std::make_tuple(field("version", &M::version, Need::Required),
                                                   field("notes", &M::notes), field("pub_date", &M::pub_date),
                                                   field("channel", &M::channel), field("url", &M::url, Need::Required),
                                                   field("signature", &M::signature), field("size", &M::size));
};

namespace korvalen::updater {

namespace {

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

UpdateResult<SemVer> running_version(const UpdaterSettings& settings) {
    auto v = parse_semver(settings.current_version);
    if (!v)
        return UpdateError{ErrorCode::Config,
                           "running version \"" + settings.current_version + "\" is not a semantic version"};
    return *v;
}

// Writes the entries of the folder `path` to disk (fsync), so that a rename or a new entry in
// it survives a power cut. Empty on success, else the reason.
std::string sync_folder(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return "cannot write " + path.string() + " to disk: " + util::errno_text(err);
    }
    ::close(fd);
    return {};
}

std::string random_suffix() {
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Removes release folders other than `keep_a` and `keep_b`, and staging leftovers. Failures
// are logged: a stale folder only costs space.
void prune_releases(const fs::path& releases, const std::set<std::string>& keep) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(releases, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (keep.count(name) || it->is_symlink(ec) || !it->is_directory(ec)) continue;
        if (!name.starts_with(".staging-") && !name.starts_with(".old-") && !parse_semver(name)) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (rm)
            lg()->warn("updater: could not remove the old release {}: {}", it->path().string(), rm.message());
        else
            lg()->info("updater: removed the old release {}", name);
    }
}

}  // namespace

UpdateResult<std::optional<Update>> check_for_update(const UpdaterSettings& settings, const CheckOptions& options) {
    auto current = running_version(settings);
    if (!current.ok()) return current.error();
    if (auto key = decode_public_key(settings.public_key); !key.ok()) return key.error();
    if (auto why = cloud::check_url(settings.manifest_url); !why.empty()) {
        return UpdateError{ErrorCode::Config, "release manifest address refused: " + why};
    }

    cloud::HttpRequest req;
    req.url = settings.manifest_url;
    req.timeout = options.timeout;
    req.max_body_bytes = 256 * 1024;
    req.headers.emplace_back("Accept", "application/json");
    if (options.bearer_token) {
        std::string token = util::trimmed(*options.bearer_token);
        if (!token.empty()) {
            if (!valid_header_value(token))
                return UpdateError{ErrorCode::Config, "the account token is not a valid header value"};
            req.headers.emplace_back("Authorization", "Bearer " + token);
        }
    }
    auto res = cloud::http_send(req);
    if (!res.ok()) return UpdateError{ErrorCode::Network, "update check failed: " + res.error.message};
    if (res.response->status == 204) return std::optional<Update>{};
    if (!res.response->success()) {
        return UpdateError{ErrorCode::HttpStatus, "update check failed: HTTP " + std::to_string(res.response->status)};
    }
    auto manifest = strict_json::from_text<Manifest>(res.response->body);
    if (!manifest.ok()) return UpdateError{ErrorCode::Manifest, "release manifest not readable: " + manifest.error};

    auto offered = parse_semver(manifest->version);
    if (!offered) {
        return UpdateError{ErrorCode::Manifest,
                           "release manifest version \"" + manifest->version + "\" is not a semantic version"};
    }
    // "Newer" is the standard precedence, where build metadata does not count; "different"
    // counts every difference.
    bool counts =
        options.rule == VersionRule::Newer ? precedence(*offered, *current) > 0 : compare(*offered, *current) != 0;
    if (!counts) return std::optional<Update>{};

    // Fail closed: a build that could never pass verification is not offered at all.
    if (!manifest->signature || util::trimmed(*manifest->signature).empty()) {
        return UpdateError{ErrorCode::MissingSignature,
                           "release manifest offers " + manifest->version + " without a signature"};
    }
    if (auto sig = decode_signature(util::trimmed(*manifest->signature)); !sig.ok()) return sig.error();
    if (auto why = cloud::check_url(manifest->url); !why.empty()) {
        return UpdateError{ErrorCode::Manifest, "update package address refused: " + why};
    }
    Update u;
    u.version = manifest->version;
    u.notes = manifest->notes;
    u.channel = manifest->channel;
    u.url = manifest->url;
    u.signature = util::trimmed(*manifest->signature);
    u.size = manifest->size;
    return std::optional<Update>(std::move(u));
}

std::string release_statement(std::string_view version, std::string_view package_bytes) {
    static const bool sodium_ready = sodium_init() >= 0;  // picks the hash's fastest code path
    (void)sodium_ready;                                   // the hash works either way
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(package_bytes.data()), package_bytes.size());
    static const char* hex = "0123456789abcdef";
    std::string out = "korvalen-release-v1\n";
    out += version;
    out += '\n';
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    out += '\n';
    return out;
}

namespace {

// The offer itself, before anything is downloaded: a semantic version newer than the running one
// (or any other one when a downgrade is allowed), and a key and signature that decode.
UpdateResult<void> check_offer(const UpdaterSettings& settings, const Update& update, bool allow_downgrade) {
    auto current = running_version(settings);
    if (!current.ok()) return current.error();
    auto offered = parse_semver(update.version);
    if (!offered)
        return UpdateError{ErrorCode::Manifest, "update version \"" + update.version + "\" is not a semantic version"};
    if (compare(*offered, *current) == 0)
        return UpdateError{ErrorCode::NotNewer, "version " + update.version + " is already running"};
    if (!allow_downgrade && precedence(*offered, *current) <= 0) {
        return UpdateError{
            ErrorCode::NotNewer,
            "version " + update.version + " is not newer than the running version " + settings.current_version};
    }
    if (auto key = decode_public_key(settings.public_key); !key.ok()) return key.error();
    if (auto sig = decode_signature(update.signature); !sig.ok()) return sig.error();
    return {};
}

// A release placed beside the running one, with the link that will replace `current`; until the
// switch everything it made can be taken back.
struct Placement {
    fs::path releases, staging, release_dir, new_link, set_aside;
    bool created_releases = false;
    bool release_placed = false;

    void undo() const {
        std::error_code ignore;
        fs::remove(new_link, ignore);
        fs::remove_all(staging, ignore);
        if (release_placed) fs::remove_all(release_dir, ignore);
        if (created_releases) fs::remove(releases, ignore);
    }
    // Also puts back a folder of this version that was set aside.
    void undo_all() const {
        undo();
        std::error_code ignore;
        if (fs::exists(fs::symlink_status(set_aside, ignore))) fs::rename(set_aside, release_dir, ignore);
    }
};

// Unpacks the verified package into releases/<version>, durably, and makes the new release link
// beside `current`. On a failure everything made so far is taken back.
UpdateResult<Placement> place_release(const fs::path& root, const fs::path& previous_target, const std::string& version,
                                      const std::string& bytes, std::uint64_t max_unpacked_bytes) {
    Placement p;
    std::error_code ec;
    p.releases = root / "releases";
    const fs::path& releases = p.releases;
    p.created_releases = !fs::exists(releases, ec);
    fs::create_directories(releases, ec);
    if (ec) return UpdateError{ErrorCode::Install, "updater: cannot create " + releases.string() + ": " + ec.message()};
    p.staging = releases / (".staging-" + random_suffix());
    p.release_dir = releases / version;
    p.new_link = root / (".switch-" + random_suffix());
    const fs::path& staging = p.staging;
    const fs::path& release_dir = p.release_dir;
    auto undo = [&] { p.undo(); };

    if (!fs::create_directory(staging, ec) || ec) {
        undo();
        return UpdateError{ErrorCode::Install, "updater: cannot create " + staging.string() + ": " + ec.message()};
    }
    if (auto u = unpack_tarball(bytes, staging, max_unpacked_bytes); !u.ok()) {
        undo();
        return u.error();
    }
    // Every file and folder of the release is on disk before anything names it: otherwise a
    // power cut soon after the switch could leave `current` pointing at empty files.
    if (auto synced = sync_tree(staging); !synced.ok()) {
        undo();
        return synced.error();
    }
    fs::path relative_target = fs::path("releases") / version;
    if (fs::weakly_canonical(root / previous_target, ec) == fs::weakly_canonical(release_dir, ec)) {
        undo();
        return UpdateError{ErrorCode::Install, "updater: version " + version + " is the running release"};
    }
    // A folder of this version already there (an earlier install that never switched to it, or
    // the kept previous release) is set aside and only removed once the switch has happened.
    p.set_aside = releases / (".old-" + random_suffix());
    const fs::path& set_aside = p.set_aside;
    if (fs::exists(fs::symlink_status(release_dir, ec))) {
        fs::rename(release_dir, set_aside, ec);
        if (ec) {
            undo();
            return UpdateError{ErrorCode::Install,
                               "updater: cannot replace " + release_dir.string() + ": " + ec.message()};
        }
    }
    auto undo_all = [&] { p.undo_all(); };
    fs::rename(staging, release_dir, ec);
    if (ec) {
        undo_all();
        return UpdateError{ErrorCode::Install, "updater: cannot place the release: " + ec.message()};
    }
    p.release_placed = true;
    if (auto why = sync_folder(releases); !why.empty()) {
        undo_all();
        return UpdateError{ErrorCode::Install, "updater: " + why};
    }
    fs::create_symlink(relative_target, p.new_link, ec);
    if (ec) {
        undo_all();
        return UpdateError{ErrorCode::Install, "updater: cannot create the release link: " + ec.message()};
    }
    if (auto why = sync_folder(root); !why.empty()) {
        undo_all();
        return UpdateError{ErrorCode::Install, "updater: " + why};
    }

    return p;
}

}  // namespace

UpdateResult<Installed> download_and_install(const UpdaterSettings& settings, const Update& update,
                                             const InstallOptions& options) {
    if (!options.is_recording) return UpdateError{ErrorCode::Config, "updater: no recording query given"};
    // install_update and install_stable may overlap; only one may work on the install folder.
    static std::mutex installing;
    std::unique_lock only_one(installing, std::try_to_lock);
    if (!only_one.owns_lock()) return UpdateError{ErrorCode::Install, "an update is already being installed"};
    if (options.is_recording()) return UpdateError{ErrorCode::RecordingInProgress, kRecordingInProgress};

    if (auto offer = check_offer(settings, update, options.allow_downgrade); !offer.ok()) return offer.error();

    const fs::path& root = options.install_root;
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) {
        return UpdateError{ErrorCode::Install, "updater: install folder \"" + root.string() + "\" does not exist"};
    }
    const fs::path current_link = root / "current";
    fs::path previous_target = fs::read_symlink(current_link, ec);
    if (ec) {
        return UpdateError{ErrorCode::Install, "updater: \"" + current_link.string() + "\" is not a release link"};
    }

    DownloadLimits limits{
        options.connect_timeout, options.stall_timeout,    options.total_timeout,  options.max_package_bytes,
        options.rate_window,     options.slowest_download, options.min_rate_floor, options.unannounced_package_bytes};
    auto bytes = download_package(update.url, limits, update.size, options.on_progress);
    if (!bytes.ok()) return bytes.error();

    // Nothing of the package is looked at before its signature holds, and it holds only for the
    // version this install was offered as.
    if (auto v = verify_package(*bytes, update.version, update.signature, settings.public_key); !v.ok())
        return v.error();
    if (auto c = check_tarball(*bytes, options.max_unpacked_bytes); !c.ok()) return c.error();

    auto placed = place_release(root, previous_target, update.version, *bytes, options.max_unpacked_bytes);
    if (!placed.ok()) return placed.error();

    // A recording that started during the download is never cut.
    if (options.is_recording()) {
        placed->undo_all();
        return UpdateError{ErrorCode::RecordingInProgress, kRecordingInProgress};
    }
    // rename(2) replaces the old link in one step: a crash leaves either the old or the new build.
    fs::rename(placed->new_link, current_link, ec);
    if (ec) {
        placed->undo_all();
        return UpdateError{ErrorCode::Install, "updater: cannot switch to the new release: " + ec.message()};
    }
    // The switch itself is made durable; should that fail, the rename has still happened and
    // the disk holds the old or the new link, each naming a complete build.
    if (auto why = sync_folder(root); !why.empty()) lg()->warn("updater: after the switch: {}", why);
    fs::remove_all(placed->set_aside, ec);
    lg()->info("updater: switched to {} (was {})", update.version, previous_target.string());

    prune_releases(placed->releases, {update.version, previous_target.filename().string()});

    Installed done{update.version, placed->release_dir, current_link / kProgramName};
    auto restart = options.restart ? options.restart : exec_new_build;
    if (auto r = restart(done.binary); !r.ok()) return r.error();
    return done;
}

UpdateResult<fs::path> discover_install_root() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return UpdateError{ErrorCode::Install, "updater: cannot find the running program: " + ec.message()};
    fs::path release = exe.parent_path();
    fs::path releases = release.parent_path();
    fs::path root = releases.parent_path();
    if (releases.filename() != "releases" || !fs::is_symlink(root / "current", ec)) {
        return UpdateError{ErrorCode::Install, "updater: this copy (" + exe.string() +
                                                   ") was not installed from a release package; update it by hand"};
    }
    return root;
}

UpdateResult<void> exec_new_build(const fs::path& binary) {
    std::vector<std::string> args;
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            args.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    if (args.empty()) args.emplace_back();
    args[0] = binary.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Sockets, the instance lock and log files must not leak into the new build.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    lg()->info("updater: restarting into {}", binary.string());
    ::execv(binary.c_str(), argv.data());
    int err = errno;
    return UpdateError{ErrorCode::Restart, "updater: the new version is installed but could not be started (" +
                                               std::string(std::strerror(err)) + "); it starts next time"};
}

}  // namespace korvalen::updater
