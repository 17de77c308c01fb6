// The body of POST /uploads: the recording described in the service's words.
//
// Every object of the body, nested records included, has its keys in ascending byte order.
//   std::string body = cloud::build_upload_metadata(row, size, guild_id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/db/recording_row.hpp"

namespace korvalen::cloud {

// The JSON text of the upload metadata. Never fails.
std::string build_upload_metadata(const library::RecordingRow& row, std::uint64_t size_bytes,
                                  std::optional<std::int64_t> guild_id);

// The `guid` of every roster member (roster = JSON text of [RosterMember]) that starts with
// "Player-", in roster order.
std::vector<std::string> player_guids(const std::string& roster_json);

// "raid", "mplus", "arena", "battleground", "clip" or "other".
std::string map_content_type(const std::string& content_type);

}  // namespace korvalen::cloud
