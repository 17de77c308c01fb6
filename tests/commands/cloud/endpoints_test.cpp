// get_cloud_endpoints through the registry: the page learns where the service and its realtime
// server are from the native configuration, overrides included.
#include "commands/cloud/fixture.hpp"

#include <gtest/gtest.h>

namespace korvalen::cloud_cmd_test {
namespace {

TEST_F(CloudCommands, EndpointsAnswerTheConfigurationAndItsAllowedOverrides) {
    unsetenv("KORVALEN_REALTIME_URL");
    unsetenv("KORVALEN_REALTIME_KEY");
    const std::string text = ok_of(call("get_cloud_endpoints"));
    auto r = json::parse(text);
    EXPECT_EQ(keys(text), (std::vector<std::string>{"api_base", "web_base", "realtime_host", "realtime_port",
                                                    "realtime_tls", "realtime_key"}));
    EXPECT_EQ(r["api_base"], cloud.api_base());
    EXPECT_EQ(r["web_base"], cloud.base());
    // The realtime server shares the API's host; TLS on 443 unless told otherwise.
    EXPECT_EQ(r["realtime_host"], "127.0.0.1");
    EXPECT_EQ(r["realtime_port"], 443);
    EXPECT_EQ(r["realtime_tls"], true);
    EXPECT_EQ(r["realtime_key"], "3f9c2a7d1e6b4c08a5d7e2f19b0c6a4e");

    setenv("KORVALEN_REALTIME_URL", "ws://127.0.0.1:6001", 1);
    setenv("KORVALEN_REALTIME_KEY", "0123456789abcdef0123456789abcdef", 1);
    r = json::parse(ok_of(call("get_cloud_endpoints", {{"ignored", true}})));
    EXPECT_EQ(r["realtime_host"], "127.0.0.1");
    EXPECT_EQ(r["realtime_port"], 6001);
    EXPECT_EQ(r["realtime_tls"], false);
    EXPECT_EQ(r["realtime_key"], "0123456789abcdef0123456789abcdef");

    // Plain WebSocket to another machine is refused like plain HTTP: the built-in values stay.
    setenv("KORVALEN_REALTIME_URL", "ws://rt.example.com:6001", 1);
    setenv("KORVALEN_API_BASE", "http://rt.example.com/api", 1);
    r = json::parse(ok_of(call("get_cloud_endpoints")));
    EXPECT_EQ(r["api_base"], "https://api.korvalen.app/api");
    EXPECT_EQ(r["realtime_host"], "api.korvalen.app");
    EXPECT_EQ(r["realtime_tls"], true);
    EXPECT_EQ(r["realtime_port"], 443);
    unsetenv("KORVALEN_REALTIME_URL");
    unsetenv("KORVALEN_REALTIME_KEY");
}

TEST_F(CloudCommands, RealtimeSignaturesAreTheProtocolsHmac) {
    // The double signs as a Pusher-protocol server checks: HMAC-SHA256 of "<socket>:<channel>".
    cloud.set_realtime_app("3f9c2a7d1e6b4c08a5d7e2f19b0c6a4e", "e2e-secret");
    sign_in();
    auto r =
        json::parse(ok_of(call("cloud_realtime_auth", {{"socketId", "123.456"}, {"channelName", "private-user.7"}})));
    // echo -n "123.456:private-user.7" | openssl dgst -sha256 -hmac e2e-secret
    EXPECT_EQ(r["auth"], "3f9c2a7d1e6b4c08a5d7e2f19b0c6a4e:" +
                             std::string("18d9afd487dc3d735eda325927ff6e27ff3f2089d380680449672c3d8afc72e6"));
}

}  // namespace
}  // namespace korvalen::cloud_cmd_test
