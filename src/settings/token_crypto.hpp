// The account token `auth_token` is stored in config.toml encrypted for the current user:
// "enc:v1:" followed by base64 of a 24-byte nonce and the secretbox (XSalsa20-Poly1305) of the
// token. The 32-byte key lives in the Secret Service when that is usable, else in the key file
// `config.key` (mode 0600) beside config.toml; both are scoped by that folder. A value without
// the prefix is a token written in the clear by an older version and is read as it stands.
//
// KORVALEN_SECRET_STORE=file skips the Secret Service (machines whose keyring would prompt).
#pragma once

#include "core/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::settings {

inline constexpr std::string_view kEncryptedTokenPrefix = "enc:v1:";

bool is_encrypted_token(std::string_view stored);

// The stored form of `token` (empty stays empty), creating the key on first use. Fails when no
// key can be had (Unavailable: libsodium cannot start; Io: the new key cannot be stored): the
// caller must then not write the token at all.
core::Result<std::string> encrypt_token(std::string_view token, const std::filesystem::path& key_dir);

// The token of a stored value: plain values unchanged, encrypted ones decrypted with any key of
// `key_dir`'s scope. None when it cannot be decrypted (another user's file, a lost key).
std::optional<std::string> decrypt_token(std::string_view stored, const std::filesystem::path& key_dir);

// Forgets the keys this process has fetched (tests that swap key stores).
void forget_token_keys();

}  // namespace korvalen::settings
