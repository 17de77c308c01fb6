#include "platform/secrets/secret_store.hpp"

#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace korvalen::platform {
namespace {

constexpr log::ModuleLogger<"korvalen::platform::secret_store"> lg;

const SecretSchema* schema() {
    static const SecretSchema s = {"org.korvalen.Korvalen.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Runs `fn(cancellable)` and cancels it when it takes longer than `timeout`.
template <class F>
auto with_timeout(std::chrono::milliseconds timeout, F&& fn) {
    GCancellable* c = g_cancellable_new();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog = util::start_thread("secret-watchdog", [&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, timeout, [&] { return done; })) g_cancellable_cancel(c);
    });
    auto result = fn(c);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    g_object_unref(c);
    return result;
}

std::string take_error(GError*& err, std::string_view what) {
    std::string s = std::string(what) + (err ? std::string(": ") + err->message : std::string());
    if (err) g_error_free(err);
    err = nullptr;
    return s;
}

class SecretServiceStore final : public SecretStore {
public:
    SecretServiceStore(std::string scope, std::chrono::milliseconds timeout)
        : scope_(std::move(scope)), timeout_(timeout) {}

    Lookup lookup(std::string_view name) override {
        Lookup r;
        if (std::string why = usable(); !why.empty()) {
            r.error = why;
            return r;
        }
        const std::string n(name);
        GError* err = nullptr;
        gchar* secret = with_timeout(timeout_, [&](GCancellable* c) {
            return secret_password_lookup_sync(schema(), c, &err, "scope", scope_.c_str(), "name", n.c_str(), nullptr);
        });
        if (err) {
            r.error = take_error(err, "Secret Service lookup failed");
            return r;
        }
        r.available = true;
        if (secret) {
            r.secret = std::string(secret);
            secret_password_free(secret);
        }
        return r;
    }

    std::string store(std::string_view name, std::string_view secret) override {
        if (std::string why = usable(); !why.empty()) return why;
        const std::string n(name), s(secret), label = "Korvalen " + n;
        GError* err = nullptr;
        gboolean ok = with_timeout(timeout_, [&](GCancellable* c) {
            return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), c, &err,
                                              "scope", scope_.c_str(), "name", n.c_str(), nullptr);
        });
        if (!ok || err) return take_error(err, "Secret Service store failed");
        return {};
    }

    std::string_view kind() const override { return "secret-service"; }

private:
    // Empty when the default collection exists and is unlocked (so nothing would prompt).
    std::string usable() {
        if (!session_bus_available()) return "no session bus";
        GError* err = nullptr;
        SecretService* service = with_timeout(timeout_, [&](GCancellable* c) {
            return secret_service_get_sync(
                static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), c,
                &err);
        });
        if (!service) return take_error(err, "Secret Service unreachable");
        SecretCollection* col = with_timeout(timeout_, [&](GCancellable* c) {
            return secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c,
                                                    &err);
        });
        g_object_unref(service);
        if (!col)
            return err ? take_error(err, "Secret Service has no default collection")
                       : std::string("Secret Service has no default collection");
        const bool locked = secret_collection_get_locked(col);
        g_object_unref(col);
        return locked ? "Secret Service default collection is locked" : "";
    }

    std::string scope_;
    std::chrono::milliseconds timeout_;
};

class KeyFileStore final : public SecretStore {
public:
    explicit KeyFileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    Lookup lookup(std::string_view name) override {
        Lookup r;
        const auto path = file_of(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            r.available = errno == ENOENT;
            if (!r.available) r.error = "cannot read " + path.string() + ": " + std::strerror(errno);
            return r;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
            r.error = path.string() + " is not a regular file of this user";
            return r;
        }
        if ((st.st_mode & 077) != 0) {
            lg()->warn("key file {} was readable by others; narrowing it to 0600", path.string());
            ::chmod(path.c_str(), 0600);
        }
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (!in) {
            r.error = "cannot read " + path.string();
            return r;
        }
        r.available = true;
        r.secret = ss.str();
        return r;
    }

    std::string store(std::string_view name, std::string_view secret) override {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (ec) return "cannot create " + dir_.string() + ": " + ec.message();
        const auto path = file_of(name);
        auto failed = util::write_file_atomically(path, secret, 0600);
        if (!failed) return {};
        if (failed->stage == util::AtomicWriteError::Stage::Create)
            return "cannot create " + failed->temp.string() + ": " + std::strerror(failed->error);
        return "cannot write " + path.string() + ": " + std::strerror(failed->error);
    }

    std::string_view kind() const override { return "key-file"; }

private:
    std::filesystem::path file_of(std::string_view name) const { return dir_ / (std::string(name) + ".key"); }
    std::filesystem::path dir_;
};

}  // namespace

bool session_bus_available() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        struct stat st {};
        return ::stat((std::filesystem::path(rt) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    return false;
}

std::unique_ptr<SecretStore> make_secret_service_store(std::string scope, std::chrono::milliseconds timeout) {
    return std::make_unique<SecretServiceStore>(std::move(scope), timeout);
}

std::unique_ptr<SecretStore> make_key_file_store(std::filesystem::path dir) {
    return std::make_unique<KeyFileStore>(std::move(dir));
}

}  // namespace korvalen::platform
