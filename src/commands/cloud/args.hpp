// Reading a cloud command's arguments from the page's JSON object, with the argument errors of
// every command: "invalid args `<key>` for command `<cmd>`: <reason>", the reason being
// "command <cmd> missing required key <key>" or the reader's "invalid type: …, expected …" /
// "invalid value: …, expected …". Optional arguments read a missing key or null as none.
//
//   Args a(args, "cloud_upload");
//   auto id = a.text("id");                       // std::optional: none after an error
//   auto guild = a.opt_i64("guildId");
//   if (a.failed()) return a.reply();              // the first error, as the page receives it
#pragma once

#include "commands/registry/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::commands::cloud_cmd {

class Args {
public:
    Args(const nlohmann::json& args, std::string_view command) : args_(args), command_(command) {}

    std::optional<std::string> text(std::string_view key);
    std::optional<std::optional<std::string>> opt_text(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<double> number(std::string_view key);
    std::optional<std::int64_t> i64(std::string_view key);
    std::optional<std::optional<std::int64_t>> opt_i64(std::string_view key);
    std::optional<std::uint32_t> u32(std::string_view key);
    std::optional<std::vector<std::string>> texts(std::string_view key);
    // The raw member (for records read by their own reader); none (and an error) when missing.
    const nlohmann::json* member(std::string_view key);
    // Records an error for `key` with a reader's reason.
    void fail(std::string_view key, std::string_view reason);

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    Reply reply() const { return Reply::error(error_); }

private:
    const nlohmann::json* find(std::string_view key, bool optional);
    const nlohmann::json& args_;
    std::string command_;
    std::string error_;
};

// The reader's description of a JSON value: "string \"a\"", "integer `5`", "floating point
// `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const nlohmann::json& v);

}  // namespace korvalen::commands::cloud_cmd
