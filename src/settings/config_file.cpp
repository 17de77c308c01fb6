// Interim: load/save of config.toml. Replaced by the full reader and writer.
#include "settings/settings.hpp"

#include <mutex>

namespace korvalen::settings {
namespace {
std::recursive_mutex& settings_mutex() {
    static std::recursive_mutex m;
    return m;
}
}  // namespace

AppConfig load_config(const std::filesystem::path&) { return default_app_config(); }

SaveResult save_config(const AppConfig&, const std::filesystem::path&) {
    return {"settings: saving is not available yet"};
}

SaveResult update_config(const std::function<void(AppConfig&)>& change, const std::filesystem::path& path) {
    std::lock_guard lock(settings_mutex());
    AppConfig cfg = load_config(path);
    change(cfg);
    return save_config(cfg, path);
}

}  // namespace korvalen::settings
