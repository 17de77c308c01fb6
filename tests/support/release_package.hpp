// Release packages as the release process makes them, for the tests of the updater and of the
// update commands: a signing key pair, gzip tarballs of any entry kind, a release's manifest and
// its package on the cloud double, and the install folder the updater switches between builds.
//
//   test::SigningKey key;
//   test::make_install(root, "0.1.0");                     // root/releases/0.1.0, root/current
//   std::string pkg = test::make_tarball(test::release_entries("0.2.0"));
//   cloud.releases().set_manifest(test::offer_package(cloud.releases(), "0.2.0", pkg, key.sign_release("0.2.0", pkg)));
//   ... install ...
//   EXPECT_EQ(test::run_version(root / "current" / "korvalen"), "korvalen 0.2.0\n");
#pragma once

#include "cloud_double/releases.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::test {

// An Ed25519 key pair made for one test; signatures and the public key in standard base64.
class SigningKey {
public:
    SigningKey();
    std::string public_b64() const;
    // The detached signature of `bytes`.
    std::string sign(const std::string& bytes) const;
    // What the release process publishes for a package: the signature of its release
    // statement ("korvalen-release-v1\n<version>\n<sha-256 hex>\n").
    std::string sign_release(const std::string& version, const std::string& package) const;

private:
    std::string pk_, sk_;
};

enum class TarKind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };

struct TarEntry {
    std::string path;
    TarKind kind = TarKind::File;
    std::string content;  // file content, or the link target
    int perm = 0644;
};

// A gzip-compressed tarball of `entries` in their order (throws when libarchive refuses one).
std::string make_tarball(const std::vector<TarEntry>& entries);

// The program of a release: a script that prints "korvalen <version>".
std::string program_script(const std::string& version);

// Bytes that do not compress, so that a package arrives in many chunks.
std::string noise(std::size_t n);

// A release as the build makes it: the program, a data folder with incompressible data and an
// internal link.
std::vector<TarEntry> release_entries(const std::string& version);

// The release manifest; no `signature` key when `signature` is none, no `size` when `size` is.
std::string release_manifest(const std::string& version, const std::string& url,
                             const std::optional<std::string>& signature, const std::string& notes = "Fixes",
                             std::optional<std::uint64_t> size = std::nullopt);

// Serves `bytes` as the package "korvalen-<version>.tar.gz" and returns the manifest that
// offers it (the caller sets it as the anonymous or the signed-in one).
std::string offer_package(ReleaseShelf& shelf, const std::string& version, const std::string& bytes,
                          const std::optional<std::string>& signature, const std::string& notes = "Fixes",
                          Delivery delivery = {}, std::optional<std::uint64_t> size = std::nullopt);

// An installed build: root/releases/<version>/korvalen (program_script) and root/current
// pointing at it (a link that was there is replaced).
void make_install(const std::filesystem::path& root, const std::string& version);

// Every path under `root` with its type, link target or content: equal snapshots mean nothing
// on disk changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// What the program `binary` prints when asked for its version.
std::string run_version(const std::filesystem::path& binary);

}  // namespace korvalen::test
