#include "state/app_state.hpp"

#include "settings/settings.hpp"

namespace korvalen::state {

SharedCells make_shared_cells(const settings::AppConfig& config) {
    SharedCells c;
    c.active_recording = std::make_shared<Guarded<std::optional<StartRequest>>>();
    c.pending_flush = std::make_shared<Guarded<std::optional<PendingFlush>>>();
    c.log_dirs = std::make_shared<Guarded<std::vector<std::filesystem::path>>>(
        settings::enabled_game_log_dirs(config.games));
    c.local_player = std::make_shared<Guarded<std::optional<settings::Identity>>>(config.identity);
    c.flush_requested = std::make_shared<Flag>(false);
    c.abandon_deadline = std::make_shared<Guarded<std::optional<std::int64_t>>>();
    return c;
}

}  // namespace korvalen::state
