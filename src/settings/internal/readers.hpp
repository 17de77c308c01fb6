// Readers of the settings records from either source (see value.hpp). Each throws ReadError.
#pragma once

#include "settings/internal/value.hpp"
#include "settings/records.hpp"

namespace korvalen::settings::detail {

CoverFill read_cover_fill(const Value& v, Source src);
CoverSlot read_cover_slot(const Value& v, Source src);
UploadQuietWindow read_upload_quiet_window(const Value& v, Source src);
GameInstall read_game_install(const Value& v, Source src);
RaidDiffConfig read_raid_diff_config(const Value& v, Source src);
RaidDiffConfigs read_raid_diff_configs(const Value& v, Source src);
RecorderMode read_recorder_mode(const Value& v, Source src);
std::vector<std::string> read_strings(const Value& v);  // a list of texts (`audio_apps`)

// Settings file only.
BackendConfig read_backend_config(const Value& v);
Identity read_identity(const Value& v);
RecorderConfig read_recorder_config_value(const Value& v);
AppConfig read_app_config(const Value& root);

}  // namespace korvalen::settings::detail
