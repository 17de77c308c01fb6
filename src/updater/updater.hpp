// The application updater: finds a newer signed build in the release manifest, downloads it with
// progress, verifies its Ed25519 signature over the version and the exact downloaded bytes,
// unpacks the release tarball beside the running build, writes it to disk, switches to it
// atomically and restarts into it.
//
// Install layout (a release tarball holds the program folder itself, with `korvalen` at its top):
//   <install root>/current            symlink to releases/<version>, renamed over on a switch
//   <install root>/releases/<version>/korvalen
// The running program is <install root>/current/korvalen.
//
// Release manifest (JSON, GET <manifest_url>; an answer 204 means "nothing to offer"):
//   {"version": "0.2.0", "notes": "…", "pub_date": "2024-05-01T10:00:00Z",
//    "channel": "stable", "url": "https://…/korvalen-0.2.0-linux-x86_64.tar.gz",
//    "signature": "<base64 of the 64-byte Ed25519 signature of the release statement>",
//    "size": 10485760}
// `version`, `url` and `signature` are required; `notes`, `pub_date`, `channel` and `size` (the
// package's length in bytes) may be left out. The size is not signed; it only bounds the
// download: a package of another length fails before its signature is looked at, and a slow
// download is held to its size even when the package server announces none. The service
// answers a signed-in request with the build of the account's release channel and an anonymous
// one with the stable build.
//
// The signature covers the release statement (release_statement below): the version text as
// the manifest gives it together with the SHA-256 of the package. The manifest itself is not
// signed, so the version must be bound here: a manifest that names another version than the
// one the package was signed for (an old signed package passed off as a newer build) fails
// verification, and nothing is installed.
//
// Everything here blocks: run it on the network pool, never on a thread that must stay responsive.
//
// Example (what check_update / install_update do):
//   updater::UpdaterSettings settings;                       // fixed configuration
//   updater::CheckOptions opts{.bearer_token = token};       // signed in
//   auto found = updater::check_for_update(settings, opts);  // the account's build, if newer
//   ...
//   updater::InstallOptions inst{.install_root = *updater::discover_install_root(),
//                                .is_recording = [&] { return recorder.is_recording(); },
//                                .on_progress = [&](const auto& p) { core::emit<core::UpdateProgressEvent>(sink, p);
//                                }};
//   auto r = updater::download_and_install(settings, **found, inst);  // restarts on success
#pragma once

#include "core/error.hpp"
#include "core/events.hpp"

#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::updater {

// Where the release manifest lives: the cloud service's host, path /recorder/version.json.
inline constexpr const char* kDefaultManifestUrl = "https://api.korvalen.app/recorder/version.json";
// The manifest on the configured service: the origin of the API base (KORVALEN_API_BASE moves it
// with the rest of the service), path /recorder/version.json.
std::string default_manifest_url();
// The public half of the release signing key (base64 of 32 bytes). The secret half stays with
// the release process and is never in this repository.
inline constexpr const char* kDefaultPublicKey = "85B6xTXeVxwIZ8EYqqv2XxYwAzits3ARWN4nzodufwE=";
// The error text with which an install refuses while a recording runs.
inline constexpr const char* kRecordingInProgress = "recording_in_progress";

// The updater's fixed configuration. Tests point it at the test double and a test key.
struct UpdaterSettings {
    std::string manifest_url = default_manifest_url();  // https, or http to a loopback host
    std::string public_key = kDefaultPublicKey;         // base64 of a 32-byte Ed25519 public key
    std::string current_version = KORVALEN_VERSION;     // the running build
};

enum class ErrorCode {
    Config = 1,           // bad manifest address, public key, running version or header value
    Network,              // connection failed, timed out, or the answer broke off
    HttpStatus,           // the manifest or package answer was not 2xx
    Manifest,             // the manifest is not readable (JSON, fields, version, address)
    MissingSignature,     // the manifest offers a build without a signature
    NotNewer,             // the build is not newer than the running one (and no downgrade allowed)
    TooLarge,             // the package exceeds the size cap
    BadSignature,         // the package does not match its signature under the public key
    BadPackage,           // the tarball is unreadable, unsafe or lacks the program
    RecordingInProgress,  // a recording runs; message is exactly "recording_in_progress"
    Install,              // the install folder could not be written or switched
    Restart,              // the switch happened but the new build could not be started
};

// The message is a human text, passed to the page as the command's error.
using UpdateError = core::CodedError<ErrorCode>;

template <class T>
using UpdateResult = util::Result<T, UpdateError>;

// When a manifest's build counts as an update.
enum class VersionRule {
    Newer,      // only when its version is greater than the running one
    Different,  // whenever its version differs (lower included, build metadata included)
};

struct CheckOptions {
    // Sent as "Authorization: Bearer <token>" with the manifest request only, never with the
    // package download. Nothing or an empty text: an anonymous request.
    std::optional<std::string> bearer_token;
    VersionRule rule = VersionRule::Newer;
    std::chrono::milliseconds timeout{15'000};
};

// A build offered by the manifest: what an install needs.
struct Update {
    std::string version;               // as the manifest gives it (a semantic version)
    std::optional<std::string> notes;  // release notes
    std::optional<std::string> channel;
    std::string url;                    // the package; https, or http to a loopback host
    std::string signature;              // base64 of the Ed25519 signature of the package bytes
    std::optional<std::uint64_t> size;  // the package's length in bytes, when the manifest gives it
};

// check_for_update: reads the manifest and returns its build when it counts as an update under
// `options.rule`, nothing when it does not. A manifest that offers a build without a valid
// signature, with an address that may not be fetched or with a version that is not a semantic
// version fails (fail closed), as does a network error or a status other than 2xx.
[[nodiscard]] UpdateResult<std::optional<Update>> check_for_update(const UpdaterSettings& settings,
                                                                   const CheckOptions& options);

// What a release signature covers, in ASCII with line feeds:
//   "korvalen-release-v1\n" <version> "\n" <SHA-256 of the package, 64 lower-case hex digits> "\n"
// The release process signs this text (Ed25519, detached) for each package it publishes.
std::string release_statement(std::string_view version, std::string_view package_bytes);

// One step of the download, the payload of "update:progress": bytes received so far and the
// announced length.
using DownloadProgress = core::UpdateDownloadProgress;

struct InstallOptions {
    std::filesystem::path install_root;  // see the layout above; discover_install_root() for the running one
    bool allow_downgrade = false;        // install_stable: a lower version may replace the running one
    // Asked before the download and again right before the switch; true refuses the install
    // with "recording_in_progress" (a failed query should answer false). Required.
    std::function<bool()> is_recording;
    // Called once per received chunk, on the calling thread; optional.
    std::function<void(const DownloadProgress&)> on_progress;
    // Starts the new build after the switch; the default (exec_new_build) does not return on
    // success. Tests inject their own.
    std::function<UpdateResult<void>(const std::filesystem::path& binary)> restart;

    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds stall_timeout{60'000};       // no byte received for this long
    std::chrono::milliseconds total_timeout{30 * 60'000};  // the whole download
    // Each window must bring max(min_rate_floor, package length / slowest_download) bytes per
    // second: a download too slow to finish in reasonable time ends and frees the install. The
    // length is the announced one, else the manifest's, else unannounced_package_bytes (or what
    // has arrived, once that is more).
    std::chrono::milliseconds rate_window{30'000};
    std::chrono::milliseconds slowest_download{20 * 60'000};
    std::uint64_t min_rate_floor = 4096;
    std::uint64_t unannounced_package_bytes = 8ull << 20;
    std::uint64_t max_package_bytes = 512ull << 20;
    std::uint64_t max_unpacked_bytes = 2ull << 30;
};

struct Installed {
    std::string version;
    std::filesystem::path release_dir;  // <install root>/releases/<version>
    std::filesystem::path binary;       // <install root>/current/korvalen
};

// download_and_install: refuses while recording, downloads `update` (no Authorization header),
// verifies the signature over the version and the downloaded bytes, checks and unpacks the
// tarball into a new release folder, writes every file and folder of it to disk (fsync) before
// anything points at it, asks is_recording() once more, switches `current` to it and writes
// that to disk too, removes releases older than the previous one, and calls `restart`. Any
// failure before the switch leaves the install folder as it was, and a power cut at any moment
// leaves `current` at a complete build, old or new. Returns only when `restart` returns (an
// injected one, or a failed exec).
[[nodiscard]] UpdateResult<Installed> download_and_install(const UpdaterSettings& settings, const Update& update,
                                                           const InstallOptions& options);

// discover_install_root: the install root of the running program (from /proc/self/exe), or an
// error when the program does not run from the layout above (e.g. from a build folder).
[[nodiscard]] UpdateResult<std::filesystem::path> discover_install_root();

// exec_new_build: replaces the process by `binary` with the current arguments; every inherited
// descriptor above stderr is closed on exec. Returns only on failure.
[[nodiscard]] UpdateResult<void> exec_new_build(const std::filesystem::path& binary);

}  // namespace korvalen::updater
