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

inline constexpr log::ModuleLogger<"korvalen::commands"> lg;

inline constexpr const char* kNotManaged = "state not managed: korvalen::state::AppState";

using commands::fail;  // a body's failure, shown as "backend: <text>"

// The stored account token, trimmed; empty when signed out.
std::string token_of(const CloudCommandLinks& links);

void register_upload_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l);
void register_account_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l);
void register_service_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l);

}  // namespace korvalen::commands::cloud_cmd
