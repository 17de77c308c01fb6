/*
 * Builds release packages in memory, signs and offers them, and lays out and inspects install
 * folders on disk. A package is a plain byte string: release_entries lists its contents,
 * make_tarball packs them, sign_release covers version and digest, and offer_package shelves the
 * bytes and returns a manifest with their URL. The caller carries the same bytes from packing to
 * signing to offering, as nothing here compares them. The packed and the installed program share
 * program_script, so run_version can tell by the printed version which build is in place.
 */
#include "support/release_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korvalen::test {

namespace fs = std::filesystem;

namespace {

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string b64(const unsigned char* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes the terminating NUL, which is cut here: a 32-byte key needs 45
    // characters of room and leaves 44.
    out.resize(std::strlen(out.c_str()));
    return out;
}

void init_sodium() {
    // A repeated call returns 1, not an error, so every user of libsodium here can call this
    // first.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
}

}  // namespace

// Both strings get their full size up front because the key pair is written straight into their
// buffers.
SigningKey::SigningKey() : pk_(crypto_sign_PUBLICKEYBYTES, '\0'), sk_(crypto_sign_SECRETKEYBYTES, '\0') {
    init_sodium();
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk_.data()), reinterpret_cast<unsigned char*>(sk_.data()));
}

std::string SigningKey::public_b64() const { return b64(bytes_of(pk_), pk_.size()); }

std::string SigningKey::sign(const std::string& bytes) const {
    unsigned char sig[crypto_sign_BYTES];
    // No length is asked for: a detached signature always fills the whole array.
    crypto_sign_detached(sig, nullptr, bytes_of(bytes), bytes.size(), bytes_of(sk_));
    return b64(sig, sizeof sig);
}

std::string SigningKey::sign_release(const std::string& version, const std::string& package) const {
    // The release process's statement, written out here on its own so that a change of the
    // updater's side shows up as a failing install.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes_of(package), package.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    // The signed bytes include the newline after each field and the digest in lowercase hex; a
    // change to either gives a signature for another statement.
    return sign("korvalen-release-v1\n" + version + "\n" + hex + "\n");
}

std::string make_tarball(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    // Leaves the last block unpadded, so the string ends where the gzip stream does.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            // libarchive hands over compressed output piece by piece; returning `n` reports the
            // piece as fully taken.
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        archive_entry_set_perm(en, static_cast<mode_t>(e.perm));
        // A fixed time keeps the clock of the run out of the entries.
        archive_entry_set_mtime(en, 1'700'000'000, 0);
        switch (e.kind) {
            case TarKind::File:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarKind::Dir:
                archive_entry_set_filetype(en, AE_IFDIR);
                break;
            case TarKind::Symlink:
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_symlink(en, e.content.c_str());
                break;
            case TarKind::Hardlink:
                // The link target is what makes this a hard link; the type stays regular and the
                // size is 0 because no data follows the header.
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_hardlink(en, e.content.c_str());
                archive_entry_set_size(en, 0);
                break;
            case TarKind::CharDevice:
                archive_entry_set_filetype(en, AE_IFCHR);
                archive_entry_set_rdev(en, makedev(1, 3));
                break;
            case TarKind::Fifo:
                archive_entry_set_filetype(en, AE_IFIFO);
                break;
        }
        if (archive_write_header(a, en) != ARCHIVE_OK) {
            // The archive owns the error text, so it is copied before the archive is freed.
            std::string why = archive_error_string(a);
            archive_entry_free(en);
            archive_write_free(a);
            throw std::runtime_error(why);
        }
        // Only File entries have a body; for links `content` has already gone into the header as
        // the target.
        if (e.kind == TarKind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(en);
    }
    // Closing pushes the end of the tar and of the gzip stream through the callback, so `out` is
    // complete only from here on.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The script ignores its arguments and prints the same line for any call.
std::string program_script(const std::string& version) { return "#!/bin/sh\necho \"korvalen " + version + "\"\n"; }

// Random on each call, so two packages of one version differ: build the tarball once, then sign
// and offer that same string.
std::string noise(std::size_t n) {
    init_sodium();
    std::string out(n, '\0');
    randombytes_buf(out.data(), n);
    return out;
}

std::vector<TarEntry> release_entries(const std::string& version) {
    return {{"./", TarKind::Dir, "", 0755},
            {"./korvalen", TarKind::File, program_script(version), 0755},
            {"./share", TarKind::Dir, "", 0755},
            {"./share/notes.txt", TarKind::File, noise(300 * 1024), 0644},
            {"./share/latest.txt", TarKind::Symlink, "notes.txt"}};
}

// Values are pasted in without escaping, so they must already be valid inside a JSON string.
std::string release_manifest(const std::string& version, const std::string& url,
                             const std::optional<std::string>& signature, const std::string& notes,
                             std::optional<std::uint64_t> size) {
    std::string s = R"({"version":")" + version + R"(","notes":")" + notes +
                    R"(","pub_date":"2024-05-01T10:00:00Z","channel":"stable","url":")" + url + '"';
    if (signature) s += R"(,"signature":")" + *signature + '"';
    if (size) s += R"(,"size":)" + std::to_string(*size);
    return s + "}";
}

// `signature` and `size` reach the manifest as given, not derived from `bytes`, so a test can
// offer a package that does not match them.
std::string offer_package(ReleaseShelf& shelf, const std::string& version, const std::string& bytes,
                          const std::optional<std::string>& signature, const std::string& notes, Delivery delivery,
                          std::optional<std::uint64_t> size) {
    const std::string name = "korvalen-" + version + ".tar.gz";
    shelf.set_package(name, bytes, delivery);
    return release_manifest(version, shelf.package_url(name), signature, notes, size);
}

void make_install(const fs::path& root, const std::string& version) {
    const fs::path dir = root / "releases" / version;
    fs::create_directories(dir);
    std::ofstream(dir / "korvalen") << program_script(version);
    fs::permissions(dir / "korvalen", fs::perms(0755));
    // Creating a link fails when the name is taken. The removal acts on the link itself, leaving
    // the build it points at, and does nothing when there is none.
    fs::remove(root / "current");
    // The target is relative to `root`, as in current -> releases/0.1.0, so the link still holds
    // if the whole folder moves.
    fs::create_directory_symlink(fs::path("releases") / version, root / "current");
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // Keys are relative to `root`, which lets snapshots of different folders be compared.
        std::string rel = e.path().lexically_relative(root).string();
        // Links are tested first because is_directory follows them and would record `current` as a
        // plain folder. The iterator does not descend through links, so the build behind it is
        // listed once.
        if (e.is_symlink()) {
            out[rel] = "link " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[rel] = "dir";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

std::string run_version(const fs::path& binary) {
    // The quotes keep a path with spaces in one piece; the path itself must hold no single quote.
    // Only standard output is captured, so a program the shell cannot start gives an empty string.
    FILE* p = ::popen(("'" + binary.string() + "' --version").c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

}  // namespace korvalen::test
