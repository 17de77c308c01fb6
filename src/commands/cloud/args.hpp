// The argument records of the cloud commands, in each command's parameter order. The registry
// reads them (see commands/registry/typed.hpp): "invalid args `<key>` for command `<cmd>`:
// <reason>", a missing key or null for optional members meaning none.
#pragma once

#include "commands/cloud/requests.hpp"
#include "commands/cloud/results.hpp"
#include "core/ids.hpp"
#include "util/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::commands::cloud_cmd {

// The id here is the library's own RecordingId; ids given by the cloud service have the separate
// type CloudRecordId.
struct IdArgs {
    core::RecordingId id;
};
// Without guildId the upload names no guild.
struct UploadArgs {
    core::RecordingId id;
    std::optional<std::int64_t> guildId;
};
// All three are required: the local recording, the cloud record it belongs to and the location of
// the upload to go on with.
struct ResumeUploadArgs {
    core::RecordingId id;
    core::CloudRecordId recordId;
    std::string tusLocation;
};
// cloudId is the one cloud id in these records that is read through CheckedText, because it is
// stored on the recording and used again later.
struct SetRecordIdArgs {
    core::RecordingId id;
    core::CloudRecordId cloudId;
};
struct CloudIdsArgs {
    std::vector<core::CloudRecordId> cloudIds;
};
struct RelinkArgs {
    std::vector<RelinkPair> pairs;
};
struct LoginArgs {
    std::string email;
    std::string password;
};
struct TokenArgs {
    std::string token;
};
// Both texts are checked while they are read, so "123.456" with "private-user.42" gets through,
// and a socket id without a dot never reaches the handler.
struct RealtimeAuthArgs {
    std::string socketId;
    std::string channelName;
};
struct JoinGuildArgs {
    std::string code;
};
// Holds a cloud id although the member is called recordingId; the library's own id goes in IdArgs.
struct RecordingIdArgs {
    core::CloudRecordId recordingId;
};
struct CloudIdArgs {
    core::CloudRecordId cloudId;
};
// isPublic must be given, so its default does not stand in for a missing key. When guildId is
// absent, update_recording gets no guild to send and writes an explicit null.
struct UpdateRecordingArgs {
    core::CloudRecordId cloudId;
    bool isPublic = false;
    std::optional<std::int64_t> guildId;
};
// The bounds are in seconds, fractions allowed; clip_bound_ms in requests.cpp turns them into
// whole milliseconds. An absent guildId or visibility is left out of the clip request altogether.
struct CloudClipArgs {
    core::CloudRecordId recordingId;
    double startSecs = 0;
    double endSecs = 0;
    std::string title;
    std::optional<std::int64_t> guildId;
    std::optional<std::string> visibility;
};
// Only id is optional. The region may come in lower case, since find_wcl_link raises it before
// sending.
struct WclLinkArgs {
    std::optional<core::RecordingId> id;  // none (or empty): a run without a library row
    std::string name;
    std::string realm;
    std::string region;
    std::uint32_t encounterId = 0;
    std::int64_t startedAt = 0;
};

// A text that must also pass `check`; refused as "invalid value: <value>, expected <what>".
template <bool (*check)(std::string_view), const char* what>
struct CheckedText {
    static std::string expected() { return what; }
    // The string codec runs first, so a value of another type is refused by type and check only
    // ever sees text. On a failed check the refusal has to leave this function itself, as the next
    // statement hands the text back.
    static std::string read(const strict_json::Value& v) {
        std::string s = strict_json::Codec<std::string>::read(v);
        if (!check(s)) strict_json::fail_invalid_value(v, what);
        return s;
    }
    static nlohmann::ordered_json write(const std::string& s) { return s; }
};
// These descriptions are named arrays because a string literal cannot be a template argument, and
// CheckedText takes its wording as one.
inline constexpr char kSocketId[] = "a socket id";
inline constexpr char kPrivateChannel[] = "a private channel";
// A cloud id stored on a recording goes into request paths later (the spans push).
inline bool cloud_id_arg(std::string_view s) { return cloud::valid_cloud_id(s); }
inline constexpr char kCloudId[] = "a cloud record id";

}  // namespace korvalen::commands::cloud_cmd

namespace korvalen::strict_json {

// Specialises Record for one argument struct, which is how the typed reader learns its keys. T is
// declared before the field list so that the entries can say &T::member. Commas inside template
// argument lists, as in CheckedText<check, text>, split the macro's arguments, but __VA_ARGS__
// joins them again unchanged. The macro has to be used inside korvalen::strict_json, where Record
// lives, and it is undefined again after the last record.
#define KORVALEN_CLOUD_ARGS(Type, ...)                               \
    template <>                                                      \
    struct Record<commands::cloud_cmd::Type> {                       \
        using T = commands::cloud_cmd::Type;                         \
        static constexpr std::string_view name = #Type;              \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    };

// Members of type std::optional are listed without Need::Required and all others with it, so a new
// plain member needs the flag or its default could hide a missing key. The quoted name is the key
// the page sends; renaming it breaks the page's calls, while renaming only the C++ member does
// not.
KORVALEN_CLOUD_ARGS(IdArgs, field("id", &T::id, Need::Required))
KORVALEN_CLOUD_ARGS(UploadArgs, field("id", &T::id, Need::Required), field("guildId", &T::guildId))
KORVALEN_CLOUD_ARGS(ResumeUploadArgs, field("id", &T::id, Need::Required),
                    field("recordId", &T::recordId, Need::Required),
                    field("tusLocation", &T::tusLocation, Need::Required))
KORVALEN_CLOUD_ARGS(
    SetRecordIdArgs, field("id", &T::id, Need::Required),
    field<commands::cloud_cmd::CheckedText<commands::cloud_cmd::cloud_id_arg, commands::cloud_cmd::kCloudId>>(
        "cloudId", &T::cloudId, Need::Required))
KORVALEN_CLOUD_ARGS(CloudIdsArgs, field("cloudIds", &T::cloudIds, Need::Required))
KORVALEN_CLOUD_ARGS(RelinkArgs, field("pairs", &T::pairs, Need::Required))
KORVALEN_CLOUD_ARGS(LoginArgs, field("email", &T::email, Need::Required),
                    field("password", &T::password, Need::Required))
KORVALEN_CLOUD_ARGS(TokenArgs, field("token", &T::token, Need::Required))
KORVALEN_CLOUD_ARGS(
    RealtimeAuthArgs,
    field<commands::cloud_cmd::CheckedText<commands::cloud_cmd::valid_socket_id, commands::cloud_cmd::kSocketId>>(
        "socketId", &T::socketId, Need::Required),
    field<commands::cloud_cmd::CheckedText<commands::cloud_cmd::valid_private_channel,
                                           commands::cloud_cmd::kPrivateChannel>>("channelName", &T::channelName,
                                                                                  Need::Required))
KORVALEN_CLOUD_ARGS(JoinGuildArgs, field("code", &T::code, Need::Required))
KORVALEN_CLOUD_ARGS(RecordingIdArgs, field("recordingId", &T::recordingId, Need::Required))
KORVALEN_CLOUD_ARGS(CloudIdArgs, field("cloudId", &T::cloudId, Need::Required))
KORVALEN_CLOUD_ARGS(UpdateRecordingArgs, field("cloudId", &T::cloudId, Need::Required),
                    field("isPublic", &T::isPublic, Need::Required), field("guildId", &T::guildId))
KORVALEN_CLOUD_ARGS(CloudClipArgs, field("recordingId", &T::recordingId, Need::Required),
                    field("startSecs", &T::startSecs, Need::Required), field("endSecs", &T::endSecs, Need::Required),
                    field("title", &T::title, Need::Required), field("guildId", &T::guildId),
                    field("visibility", &T::visibility))
KORVALEN_CLOUD_ARGS(WclLinkArgs, field("id", &T::id), field("name", &T::name, Need::Required),
                    field("realm", &T::realm, Need::Required), field("region", &T::region, Need::Required),
                    field("encounterId", &T::encounterId, Need::Required),
                    field("startedAt", &T::startedAt, Need::Required))

#undef KORVALEN_CLOUD_ARGS

}  // namespace korvalen::strict_json
