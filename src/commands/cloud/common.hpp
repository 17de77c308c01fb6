// Shared pieces of the cloud command files (not for use outside this folder).
#pragma once

#include "commands/cloud/args.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "commands/registry/registry.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace korvalen::commands::cloud_cmd {

using nlohmann::json;

inline auto lg() {
    static auto l = log::get("korvalen::commands");
    return l;
}

inline constexpr const char* kNotManaged = "state not managed: korvalen::state::AppState";

// A command body's failure as the page receives it: "backend: <text>".
inline Reply fail(std::string_view text) { return Reply::error("backend: " + std::string(text)); }
// A result already written as JSON text (records keep their key order).
inline Reply ok_text(std::string text) { return Reply{Reply::Kind::Ok, std::move(text)}; }

// The stored account token, trimmed; empty when signed out.
std::string token_of(const CloudCommandLinks& links);

void register_upload_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l);
void register_account_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l);
void register_service_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l);

}  // namespace korvalen::commands::cloud_cmd
