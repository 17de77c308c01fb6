// The release package: its signature and its tarball.
#pragma once

#include "updater/updater.hpp"

#include <string_view>

namespace korvalen::updater {

// decode_public_key / decode_signature: the raw key (32 bytes) or signature (64 bytes) of a
// base64 text, or an error naming what is wrong.
[[nodiscard]] UpdateResult<std::string> decode_public_key(std::string_view base64);
[[nodiscard]] UpdateResult<std::string> decode_signature(std::string_view base64);

// verify_package: `signature_b64` is the Ed25519 signature, under `public_key_b64`, of the
// release statement of `version` and exactly `bytes`.
[[nodiscard]] UpdateResult<void> verify_package(std::string_view bytes, std::string_view version,
                                                std::string_view signature_b64, std::string_view public_key_b64);

// sync_tree: fsync of every regular file and folder below and including `root` (links have no
// data of their own; their folder's fsync covers them). The first failure is returned.
[[nodiscard]] UpdateResult<void> sync_tree(const std::filesystem::path& root);

// check_tarball: reads every entry header of the tarball (gzip, xz, zstd or plain) without
// writing anything, and refuses absolute paths, ".." components, links that leave the folder,
// hard links, device files, FIFOs and sockets, more than `max_unpacked_bytes` of content, and a
// package without an executable regular file `korvalen` at its top.
[[nodiscard]] UpdateResult<void> check_tarball(std::string_view bytes, std::uint64_t max_unpacked_bytes);

// unpack_tarball: check_tarball, then writes the entries into the existing empty folder `dest`
// (permissions kept without set-id bits or group/other write, no owners), refusing to write
// through a symlink, and checks that every symlink written resolves inside `dest`. On failure
// `dest` may hold part of the content: the caller removes it.
[[nodiscard]] UpdateResult<void> unpack_tarball(std::string_view bytes, const std::filesystem::path& dest,
                                                std::uint64_t max_unpacked_bytes);

}  // namespace korvalen::updater
