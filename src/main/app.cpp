/*
 * Sets up logging under the data folder's "logs" directory, holds the logging guard until the
 * function returns, then writes one start line and returns 0.
 */
#include "main/app.hpp"

#include "settings/data_dir.hpp"
#include "util/log.hpp"

namespace korvalen::app {

int run(int argc, char** argv) {
    const auto logs = settings::data_dir() / "logs";
    std::unique_ptr<log::Guard> guard;
    try {
        guard = log::init(logs);
    } catch (const log::InitError& e) {
        log::fatal_stop(e.what());
    }
    auto lg = log::get("korvalen");
    lg->info("Korvalen {} starting, data folder {}", KORVALEN_VERSION, settings::data_dir().string());
    return 0;
}

}  // namespace korvalen::app
