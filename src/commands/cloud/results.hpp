// Result records of the cloud commands that the cloud client does not already have (the account
// and recording records live in cloud/records.hpp), with their strict JSON forms. Each is
// written with its keys in field order, absent values as null.
//
//   GuildInfo               id, name, slug                       cloud_join_guild
//   PlaybackUrls            stream_url, embed_url                cloud_playback_url
//   DiagnosticsUploadResult code, url, authed                    upload_diagnostics
//   Announcement            id, type, title, body, link, link_label   fetch_announcements
//   DiagnosticsResult       code, url       (the service's reply to a diagnostics upload)
//   RelinkPair              local_id, cloud_id   (an argument: object, or [local, cloud])
//   ChannelAuth             auth, channel_data (left out when absent)   cloud_realtime_auth
// The account and cloud recording records are the cloud client's (cloud/records.hpp).
#pragma once

#include "util/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvalen::commands::cloud_cmd {

struct GuildInfo {
    std::int64_t id = 0;
    std::string name;
    std::string slug;
};

struct PlaybackUrls {
    std::optional<std::string> stream_url;
    std::optional<std::string> embed_url;
};

struct DiagnosticsResult {
    std::string code;
    std::optional<std::string> url;
};

struct DiagnosticsUploadResult {
    std::string code;
    std::optional<std::string> url;
    bool authed = false;
};

struct Announcement {
    std::string id;
    std::string type;
    std::string title;
    std::string body;
    std::optional<std::string> link;
    std::optional<std::string> link_label;
};

struct RelinkPair {
    core::RecordingId local_id;
    core::CloudRecordId cloud_id;
};

// The realtime channel's signature for the page's protocol client.
struct ChannelAuth {
    std::string auth;
    std::optional<std::string> channel_data;
};

}  // namespace korvalen::commands::cloud_cmd

template <>
struct korvalen::strict_json::Record<korvalen::commands::cloud_cmd::GuildInfo> {
    using T = korvalen::commands::cloud_cmd::GuildInfo;
    static constexpr std::string_view name = "GuildInfo";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("name", &T::name), field("slug", &T::slug));
};

template <>
struct korvalen::strict_json::Record<korvalen::commands::cloud_cmd::PlaybackUrls> {
    using T = korvalen::commands::cloud_cmd::PlaybackUrls;
    static constexpr std::string_view name = "PlaybackUrls";
    static constexpr auto fields =
        std::make_tuple(field("stream_url", &T::stream_url), field("embed_url", &T::embed_url));
};

template <>
struct korvalen::strict_json::Record<korvalen::commands::cloud_cmd::DiagnosticsResult> {
    using T = korvalen::commands::cloud_cmd::DiagnosticsResult;
    static constexpr std::string_view name = "DiagnosticsResult";
    static constexpr auto fields = std::make_tuple(field("code", &T::code, Need::Required), field("url", &T::url));
};

template <>
struct korvalen::strict_json::Record<korvalen::commands::cloud_cmd::DiagnosticsUploadResult> {
    using T = korvalen::commands::cloud_cmd::DiagnosticsUploadResult;
    static constexpr std::string_view name = "DiagnosticsUploadResult";
    static constexpr auto fields =
        std::make_tuple(field("code", &T::code), field("url", &T::url), field("authed", &T::authed));
};

template <>
struct korvalen::strict_json::Record<korvalen::commands::cloud_cmd::Announcement> {
    using T = korvalen::commands::cloud_cmd::Announcement;
    static constexpr std::string_view name = "Announcement";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id, Need::Required), field("type", &T::type, Need::Required),
                        field("title", &T::title, Need::Required), field("body", &T::body, Need::Required),
                        field("link", &T::link), field("link_label", &T::link_label));
};

template <>
struct korvalen::strict_json::Record<korvalen::commands::cloud_cmd::RelinkPair> {
    using T = korvalen::commands::cloud_cmd::RelinkPair;
    static constexpr std::string_view name = "RelinkPair";
    static constexpr auto fields = std::make_tuple(field("local_id", &T::local_id, Need::Required),
                                                   field("cloud_id", &T::cloud_id, Need::Required));
};

template <>
struct korvalen::strict_json::Record<korvalen::commands::cloud_cmd::ChannelAuth> {
    using T = korvalen::commands::cloud_cmd::ChannelAuth;
    static constexpr std::string_view name = "ChannelAuth";
    static constexpr auto fields =
        std::make_tuple(field("auth", &T::auth), field("channel_data", &T::channel_data, Need::SkipIfNone));
};
