/*
 * Encrypts and decrypts the account token with a secretbox key that belongs to one folder. Both
 * directions go through `fetch`, which fills the folder's cache entry from the Secret Service and
 * the key file. Encryption prefers the Secret Service key and makes a new one when neither place
 * has a key; decryption tries both. The cache is shared by the whole process, so g_mutex stays
 * held from the lookup to the last use of a key.
 */
#include "settings/token_crypto.hpp"

#include "platform/secrets/secret_store.hpp"
#include "util/log.hpp"

#include <sodium.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace korvalen::settings {
namespace {

constexpr log::ModuleLogger<"korvalen::settings"> lg;

constexpr std::string_view kKeyName = "config";
using Key = std::vector<unsigned char>;

// Keys already fetched, per key folder. The Secret Service is asked once per process: when it
// is unusable (no keyring, locked) the file key is used without waiting again.
struct KeyCache {
    bool ss_checked = false;
    std::optional<Key> ss_key;
    // True when the service answered, even if it held no key: encrypt_token then tries to store a
    // new key there.
    bool ss_usable = false;
    std::optional<Key> file_key;
    bool file_checked = false;
};

std::mutex g_mutex;
std::map<std::string, KeyCache> g_cache;  // guarded by g_mutex

// Only the exact value `file` turns the service off; unset or any other text leaves it allowed.
bool secret_service_allowed() {
    const char* v = std::getenv("KORVALEN_SECRET_STORE");
    return !(v && std::string_view(v) == "file");
}

std::string b64(const unsigned char* data, std::size_t n) {
    // The macro's length counts the closing NUL: 32 key bytes give 45, and the resize below cuts
    // the text to 44.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::optional<Key> unb64(std::string_view s) {
    // An empty text is no bytes; an empty buffer has no address to hand to libsodium.
    if (s.empty()) return Key{};
    // Four characters decode to at most three bytes, so the text's own length is room enough. As
    // no end pointer is passed, libsodium fails on text it cannot consume completely.
    Key out(s.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), " \n\r\t", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// Secretbox reads 32 bytes from a bare pointer, so a decoded secret of another length must never
// pass as a key.
std::optional<Key> as_key(const std::optional<std::string>& secret) {
    if (!secret) return std::nullopt;
    auto k = unb64(*secret);
    if (!k || k->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
    return k;
}

// The caller must hold g_mutex, also for as long as it uses the returned reference.
KeyCache& fetch(const std::filesystem::path& dir) {
    KeyCache& c = g_cache[dir.string()];
    if (!c.ss_checked && secret_service_allowed()) {
        c.ss_checked = true;
        auto r = platform::make_secret_service_store(dir.string())->lookup(kKeyName);
        c.ss_usable = r.available;
        c.ss_key = as_key(r.secret);
        if (!r.available) lg()->info("Secret Service not used for the token key ({}); using the key file", r.error);
    }
    // A valid file key is read once; while there is none, each call looks again, so a key file
    // that appears later is found.
    if (!c.file_checked || !c.file_key) {
        c.file_checked = true;
        auto r = platform::make_key_file_store(dir)->lookup(kKeyName);
        c.file_key = as_key(r.secret);
        if (r.secret && !c.file_key) lg()->warn("key file in {} is not a valid key; ignoring it", dir.string());
    }
    return c;
}

bool init_sodium() {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

bool is_encrypted_token(std::string_view stored) {
    return stored.substr(0, kEncryptedTokenPrefix.size()) == kEncryptedTokenPrefix;
}

core::Result<std::string> encrypt_token(std::string_view token, const std::filesystem::path& key_dir) {
    if (token.empty()) return std::string();
    if (!init_sodium()) return core::Error{core::Errc::Unavailable, "libsodium cannot be initialised"};
    // Covers lookup, creation and storing, so two first calls in this process cannot each create a
    // key.
    std::lock_guard lock(g_mutex);
    KeyCache& c = fetch(key_dir);
    std::optional<Key> key = c.ss_key ? c.ss_key : c.file_key;
    if (!key) {
        Key fresh(crypto_secretbox_KEYBYTES);
        crypto_secretbox_keygen(fresh.data());
        const std::string text = b64(fresh.data(), fresh.size());
        std::string why;
        // ss_key is set only after the store succeeded. Otherwise the file takes the key, and if
        // that fails too, nothing is encrypted under a key that would vanish with the process.
        if (c.ss_usable) {
            why = platform::make_secret_service_store(key_dir.string())->store(kKeyName, text);
            if (why.empty())
                c.ss_key = fresh;
            else
                lg()->info("token key not stored in the Secret Service ({}); using the key file", why);
        }
        if (!c.ss_key) {
            why = platform::make_key_file_store(key_dir)->store(kKeyName, text);
            if (!why.empty())
                return core::Error{core::Errc::Io, "the account token cannot be stored encrypted: " + why};
            c.file_key = fresh;
        }
        key = fresh;
    }
    // A 10-byte token takes 24 + 16 + 10 = 50 bytes, which is 68 characters of base64 after the
    // prefix.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
    // The nonce must be new for each message under the same key; it is not secret and travels in
    // front of the ciphertext.
    randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(token.data()), token.size(), box.data(), key->data());
    return std::string(kEncryptedTokenPrefix) + b64(box.data(), box.size());
}

std::optional<std::string> decrypt_token(std::string_view stored, const std::filesystem::path& key_dir) {
    if (!is_encrypted_token(stored)) return std::string(stored);
    auto box = unb64(stored.substr(kEncryptedTokenPrefix.size()));
    // Fewer than 40 bytes cannot hold nonce and MAC, and would make the unsigned subtraction for
    // `n` wrap around.
    if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES || !init_sodium())
        return std::nullopt;
    std::lock_guard lock(g_mutex);
    KeyCache& c = fetch(key_dir);
    const std::size_t n = box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
    std::string plain(n, '\0');
    // The stored text does not say which key made it. The MAC check rejects a wrong key, so trying
    // both cannot return garbage.
    for (const auto* key : {&c.ss_key, &c.file_key}) {
        if (!*key) continue;
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                       box->data() + crypto_secretbox_NONCEBYTES,
                                       box->size() - crypto_secretbox_NONCEBYTES, box->data(), (*key)->data()) == 0)
            return plain;
    }
    return std::nullopt;
}

void forget_token_keys() {
    std::lock_guard lock(g_mutex);
    g_cache.clear();
}

}  // namespace korvalen::settings
