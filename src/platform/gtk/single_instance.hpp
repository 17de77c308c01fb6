// Single instance: the first start holds an exclusive lock on `<runtime dir>/korvalen/instance.lock`
// and listens on the Unix socket `instance.sock` beside it (folder mode 0700). A later start finds
// the lock taken, connects, says "show" and ends. Nothing else crosses: the running instance
// acts on the one word and ignores anything else, and only accepts peers of its own user.
//
//   auto guard = SingleInstance::acquire(runtime_dir, [] { post_to_main(show_window); });
//   if (guard->role() == SingleInstance::Role::Secondary) return 0;
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace korvalen::platform {

class SingleInstance {
public:
    enum class Role { Primary = 1, Secondary, Unavailable };
    virtual ~SingleInstance() = default;
    virtual Role role() const = 0;

    // `on_show` runs on the guard's listener thread whenever a later start asks. A secondary
    // start returns after its hand-over (it waits up to `handover_timeout_ms` for a primary
    // that is still starting). Unavailable: the folder or lock could not be made; the caller
    // runs as a lone instance.
    static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& runtime_dir,
                                                   std::function<void()> on_show, int handover_timeout_ms = 5000);
};

// $XDG_RUNTIME_DIR, or `fallback` when it is unset or not absolute.
std::filesystem::path runtime_dir(const std::filesystem::path& fallback);

}  // namespace korvalen::platform
