/*
 * Gathers the API, web and realtime addresses into one record for the page and gives the realtime
 * origin on its own.
 */
#include "commands/cloud/endpoints.hpp"

#include "cloud/http.hpp"
#include "cloud/realtime.hpp"
#include "commands/registry/registry.hpp"

namespace korvalen::commands {

CloudEndpoints cloud_endpoints() {
    const auto rt = cloud::realtime_endpoint();
    // Filled by position, so the order must follow the members of CloudEndpoints.
    return {cloud::api_base(), cloud::web_base(), rt.host, rt.port, rt.tls, rt.key};
}

std::string realtime_origin() { return cloud::realtime_endpoint().origin(); }

void register_endpoint_commands(CommandRegistry& registry) {
    registry.add_typed<NoArgs, CloudEndpoints>(
        {"get_cloud_endpoints", RunOn::Task},
        [](const NoArgs&, const Invocation&) -> CommandResult<CloudEndpoints> { return cloud_endpoints(); });
}

}  // namespace korvalen::commands
