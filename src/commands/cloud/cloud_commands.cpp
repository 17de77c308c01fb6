/*
 * Fills in the helpers a caller left null, then registers the cloud commands on one shared set of
 * links.
 */
#include "commands/cloud/cloud_commands.hpp"

#include "cloud/api.hpp"
#include "commands/cloud/common.hpp"
#include "commands/cloud/endpoints.hpp"

namespace korvalen::commands {

namespace cloud_cmd {
std::string token_of(const CloudCommandLinks& links) { return cloud::stored_token(links.config_path); }
}  // namespace cloud_cmd

void register_cloud_commands(CommandRegistry& registry, CloudCommandLinks links) {
    if (!links.sidecars) links.sidecars = std::make_shared<cloud::SidecarBackups>();
    if (!links.sign_ins) links.sign_ins = std::make_shared<cloud::BattlenetSignIns>();
    // Handlers capture this pointer, so the links outlive the call, and cloud_login_battlenet and
    // cloud_cancel_login reach the same sign_ins. The defaults must be set before the move.
    auto l = std::make_shared<CloudCommandLinks>(std::move(links));
    cloud_cmd::register_upload_commands(registry, l);
    cloud_cmd::register_account_commands(registry, l);
    cloud_cmd::register_service_commands(registry, l);
    register_endpoint_commands(registry);
}

}  // namespace korvalen::commands
