// get_cloud_endpoints: where the page's cloud service and realtime server are, from the fixed
// configuration and its test overrides (KORVALEN_API_BASE, KORVALEN_WEB_BASE,
// KORVALEN_REALTIME_URL, KORVALEN_REALTIME_KEY; see cloud/http.hpp and cloud/realtime.hpp).
//
//   register_endpoint_commands(registry);
//   // the page: invoke('get_cloud_endpoints') →
//   //   {api_base, web_base, realtime_host, realtime_port, realtime_tls, realtime_key}
#pragma once

#include "commands/registry/typed.hpp"

#include <cstdint>
#include <string>

namespace korvalen::commands {

class CommandRegistry;

struct CloudEndpoints {
    std::string api_base;  // ends in "/api"
    std::string web_base;
    std::string realtime_host;
    std::uint16_t realtime_port = 443;
    bool realtime_tls = true;
    std::string realtime_key;
};

// The configured endpoints as the command answers them.
CloudEndpoints cloud_endpoints();
// The realtime server's WebSocket origin ("wss://host[:port]", "ws://127.0.0.1:port"): what the
// page's Content-Security-Policy lets it connect to besides itself.
std::string realtime_origin();

void register_endpoint_commands(CommandRegistry& registry);

}  // namespace korvalen::commands

template <>
struct korvalen::strict_json::Record<korvalen::commands::CloudEndpoints> {
    using R = korvalen::commands::CloudEndpoints;
    static constexpr std::string_view name = "CloudEndpoints";
    static constexpr auto fields =
        std::make_tuple(field("api_base", &R::api_base), field("web_base", &R::web_base),
                        field("realtime_host", &R::realtime_host), field("realtime_port", &R::realtime_port),
                        field("realtime_tls", &R::realtime_tls), field("realtime_key", &R::realtime_key));
};
