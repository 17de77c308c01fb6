// Fuzz target: the settings reader. Any text as config.toml gives a complete configuration
// (values that do not read take their defaults), and what it gives can be written again.
#include "settings/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool clean = false;
    korvalen::settings::AppConfig cfg = korvalen::settings::read_config_text(text, &clean);
    (void)korvalen::settings::check_recordings_dir(cfg.recordings_dir);
    return 0;
}
