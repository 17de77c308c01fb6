// Small secrets of the current user (the key that encrypts the account token in config.toml).
//
// Two stores: the Secret Service (libsecret over the session bus: GNOME Keyring, KWallet) when
// one is reachable with an unlocked default collection, else a key file of mode 0600. Neither
// ever prompts: a store that would need a prompt counts as unavailable, and every Secret Service
// call gives up after a time-out, so a missing or hung keyring never blocks the caller for long.
//
//   auto ss = korvalen::platform::make_secret_service_store("/home/u/.local/share/Korvalen");
//   if (auto r = ss->lookup("config-key"); r.available && r.secret) use(*r.secret);
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::platform {

class SecretStore {
public:
    struct Lookup {
        bool available = false;             // false: the store cannot be used now (see error)
        std::optional<std::string> secret;  // none: nothing stored under that name
        std::string error;
    };

    virtual ~SecretStore() = default;

    // The secret stored under `name`. Blocks at most the store's time-out. Any thread.
    virtual Lookup lookup(std::string_view name) = 0;
    // Stores `secret` under `name`, replacing an older one. Empty on success, else why not.
    virtual std::string store(std::string_view name, std::string_view secret) = 0;
    // "secret-service" or "key-file", for log lines.
    virtual std::string_view kind() const = 0;
};

// The Secret Service. `scope` (for example the data folder) keeps the secrets of different
// installations apart. Unavailable without a session bus (it never starts one), without a
// default collection, or while that collection is locked.
std::unique_ptr<SecretStore> make_secret_service_store(std::string scope,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Files `<dir>/<name>.key` created with mode 0600 (the folder is created when missing). A key
// file readable by others is narrowed to 0600 with a WARN when read.
std::unique_ptr<SecretStore> make_key_file_store(std::filesystem::path dir);

// True when a session bus address is known (DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus).
bool session_bus_available();

}  // namespace korvalen::platform
