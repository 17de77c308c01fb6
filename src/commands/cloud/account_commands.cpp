// The account commands: sign-in by e-mail and password, by token and through Battle.net,
// sign-out, the account, the round trip, and the realtime channel's authorisation.
#include "cloud/api.hpp"
#include "cloud/battlenet.hpp"
#include "commands/cloud/common.hpp"
#include "commands/cloud/requests.hpp"

namespace korvalen::commands::cloud_cmd {

namespace {

Reply user_reply(const cloud::TextResult<cloud::CloudUser>& r) {
    if (!r) return fail(r.error());
    return ok_text(cloud::serialize_cloud_user(*r));
}

Reply cloud_login(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_login");
    auto email = a.text("email");
    auto password = a.text("password");
    if (a.failed()) return a.reply();
    return user_reply(cloud::login_with_password(*email, *password, l.config_path));
}

Reply cloud_login_with_token(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_login_with_token");
    auto token = a.text("token");
    if (a.failed()) return a.reply();
    return user_reply(cloud::login_with_token(*token, l.config_path));
}

Reply cloud_logout(const CloudCommandLinks& l) {
    // Signing out never depends on the service; but a token that could not be removed from the
    // settings is reported, not passed off as a sign-out.
    auto r = cloud::logout(l.config_path);
    if (!r) {
        lg()->warn("[cloud] sign-out could not clear the stored token: {}", r.error());
        return fail(r.error());
    }
    return Reply::ok_null();
}

Reply cloud_realtime_auth(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_realtime_auth");
    auto socket_id = a.text("socketId");
    auto channel = a.text("channelName");
    if (a.failed()) return a.reply();
    if (!valid_socket_id(*socket_id)) {
        a.fail("socketId", "invalid value: " + describe(args["socketId"]) + ", expected a socket id");
        return a.reply();
    }
    if (!valid_private_channel(*channel)) {
        a.fail("channelName", "invalid value: " + describe(args["channelName"]) + ", expected a private channel");
        return a.reply();
    }
    std::string token = token_of(l);
    if (token.empty()) return fail("not_logged_in");
    auto r = authorize_channel(token, *socket_id, *channel);
    if (!r) return fail(r.error());
    return ok_text(r->json);
}

}  // namespace

void register_account_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l) {
    r.add("cloud_login", [l](const json& a, const Invocation&) { return cloud_login(*l, a); });
    r.add("cloud_login_with_token", [l](const json& a, const Invocation&) { return cloud_login_with_token(*l, a); });
    r.add("cloud_login_battlenet", [l](const json&, const Invocation&) {
        return user_reply(cloud::login_battlenet(l->config_path, l->battlenet));
    });
    r.add("cloud_logout", [l](const json&, const Invocation&) { return cloud_logout(*l); });
    // The token stays on the native side: the page's realtime client is authorised through
    // cloud_realtime_auth instead.
    r.add("cloud_get_token", [](const json&, const Invocation&) { return Reply::ok(""); });
    r.add("cloud_get_me", [l](const json&, const Invocation&) { return user_reply(cloud::get_me(l->config_path)); });
    r.add("cloud_ping", [l](const json&, const Invocation&) {
        auto ms = cloud::ping(l->config_path);
        if (!ms) return fail(ms.error());
        return Reply::ok(*ms);
    });
    r.add("cloud_realtime_auth", [l](const json& a, const Invocation&) { return cloud_realtime_auth(*l, a); });
}

}  // namespace korvalen::commands::cloud_cmd
