// The requests behind the cloud commands that the cloud client does not make itself: guilds,
// cloud recordings, sharing, the Warcraft Logs lookup, announcements, the diagnostics upload
// and the realtime channel's authorisation. Each makes one request with a fresh client to
// cloud::api_base() and turns the answer into a record or a short error text (the texts the page
// matches on: "not_found", "forbidden", "invalid_code", …). They block: call them from a worker.
//
// An id from the page goes into a path as one percent-encoded segment ("a/b" becomes "a%2Fb");
// the ids "", "." and ".." are refused ("invalid id") since no encoding keeps them one segment.
// Texts of the service in error texts (bodies, messages) are escaped and cut (service_text).
//
//   auto list = cloud_cmd::list_recordings(token);   // "unreachable: …", "http 500", "no data"
#pragma once

#include "cloud/api.hpp"
#include "cloud/diagnostics.hpp"
#include "cloud/records.hpp"
#include "commands/cloud/results.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::commands::cloud_cmd {

template <class T>
using TextResult = util::Result<T, std::string>;

// The percent-encoded segment, or none for "", "." and "..".
std::optional<std::string> path_segment(const std::string& id);

TextResult<GuildInfo> join_guild(const std::string& token, const std::string& code);

// The largest list answer read (64 MiB, tens of thousands of recordings); a larger one fails
// with "parse: answer larger than … bytes".
inline constexpr std::size_t kMaxRecordingsListBytes = 64u << 20;
TextResult<std::vector<cloud::CloudRecording>> list_recordings(const std::string& token);
TextResult<cloud::CloudRecordingDetail> recording_detail(const std::string& token, const std::string& id);
TextResult<cloud::CloudRecording> update_recording(const std::string& token, const std::string& id, bool is_public,
                                                   std::optional<std::int64_t> guild_id);
// True once the service confirmed the deletion (2xx).
TextResult<bool> delete_recording(const std::string& token, const std::string& id);
TextResult<cloud::BulkDeleteResult> bulk_delete_recordings(const std::string& token,
                                                           const std::vector<core::CloudRecordId>& ids);

TextResult<PlaybackUrls> playback_urls(const std::string& token, const std::string& id);

struct ClipRequest {
    std::string recording_id;
    double start_secs = 0;
    double end_secs = 0;
    std::string title;
    std::optional<std::int64_t> guild_id;
    std::optional<std::string> visibility;
};
struct ClipCreated {
    std::string id;
};
// Whole milliseconds of a bound: max(secs, 0) × 1000, halves away from zero, saturating.
std::int64_t clip_bound_ms(double secs);
// The JSON body of a clip request (keys in byte order).
std::string clip_body(const ClipRequest& r);
TextResult<ClipCreated> create_clip(const std::string& token, const ClipRequest& r);

struct WclQuery {
    std::string name;
    std::string realm;
    std::string region;
    std::uint32_t encounter_id = 0;
    std::int64_t started_at = 0;
};
// The fight's address, or none when the service has no report.
TextResult<std::optional<std::string>> find_wcl_link(const std::string& token, const WclQuery& q);

// The service's announcements; every failure gives an empty list.
std::vector<Announcement> fetch_announcements();
// Only https addresses survive in `link` (anything else is dropped to none).
std::vector<Announcement> read_announcements(std::string_view body);

// Sends the report; `token` empty: anonymously.
TextResult<DiagnosticsUploadResult> upload_diagnostics(const std::string& token,
                                                       const cloud::DiagnosticsReport& report);

// The realtime channel's authorisation for the page's protocol client: the service signs
// (socket id, channel) for the signed-in account; the answer is the JSON object the client
// expects (ChannelAuth: "auth", and "channel_data" when given). Only the page's own private
// channels ("private-user.<n>", "private-guild.<n>") and socket ids of the form "<n>.<n>" are
// asked for.
bool valid_socket_id(std::string_view s);
bool valid_private_channel(std::string_view s);
TextResult<ChannelAuth> authorize_channel(const std::string& token, const std::string& socket_id,
                                          const std::string& channel_name);

}  // namespace korvalen::commands::cloud_cmd
