// The account commands: sign-in by e-mail and password, by token and through Battle.net,
// sign-out, the account, the round trip, and the realtime channel's authorisation.
#include "cloud/api.hpp"
#include "cloud/battlenet.hpp"
#include "commands/cloud/common.hpp"
#include "commands/cloud/requests.hpp"

namespace korvalen::commands::cloud_cmd {

namespace {

using cloud::CloudUser;

CommandResult<CloudUser> user_result(cloud::TextResult<CloudUser> r) {
    if (!r) return fail(r.error());
    return std::move(*r);
}

CommandResult<Unit> cloud_logout(const CloudCommandLinks& l) {
    // Signing out never depends on the service; but a token that could not be removed from the
    // settings is reported, not passed off as a sign-out.
    auto r = cloud::logout(l.config_path);
    if (!r) {
        lg()->warn("[cloud] sign-out could not clear the stored token: {}", r.error());
        return fail(r.error());
    }
    return Unit{};
}

// The socket id and the channel were checked while the arguments were read.
CommandResult<ChannelAuth> cloud_realtime_auth(const CloudCommandLinks& l, const RealtimeAuthArgs& a) {
    std::string token = token_of(l);
    if (token.empty()) return fail("not_logged_in");
    auto r = authorize_channel(token, a.socketId, a.channelName);
    if (!r) return fail(r.error());
    return std::move(*r);
}

}  // namespace

void register_account_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l) {
    r.add_typed<LoginArgs, CloudUser>({"cloud_login", RunOn::Network}, [l](const LoginArgs& a, const Invocation&) {
        return user_result(cloud::login_with_password(a.email, a.password, l->config_path));
    });
    r.add_typed<TokenArgs, CloudUser>({"cloud_login_with_token", RunOn::Network},
                                      [l](const TokenArgs& a, const Invocation&) {
                                          return user_result(cloud::login_with_token(a.token, l->config_path));
                                      });
    r.add_typed<NoArgs, CloudUser>({"cloud_login_battlenet", RunOn::Network}, [l](const NoArgs&, const Invocation&) {
        return user_result(cloud::login_battlenet(l->config_path, l->battlenet, *l->sign_ins));
    });
    // Gives up the sign-in that waits for the browser; null whether one waited or not.
    r.add_typed<NoArgs, Unit>({"cloud_cancel_login", RunOn::Task},
                              [l](const NoArgs&, const Invocation&) -> CommandResult<Unit> {
                                  if (l->sign_ins->cancel()) lg()->info("[cloud] Battle.net sign-in cancelled");
                                  return Unit{};
                              });
    r.add_typed<NoArgs, Unit>({"cloud_logout", RunOn::Network},
                              [l](const NoArgs&, const Invocation&) { return cloud_logout(*l); });
    // The token stays on the native side: the page's realtime client is authorised through
    // cloud_realtime_auth instead.
    r.add_typed<NoArgs, std::string>(
        {"cloud_get_token", RunOn::Task},
        [](const NoArgs&, const Invocation&) -> CommandResult<std::string> { return std::string(); });
    r.add_typed<NoArgs, CloudUser>({"cloud_get_me", RunOn::Network}, [l](const NoArgs&, const Invocation&) {
        return user_result(cloud::get_me(l->config_path));
    });
    r.add_typed<NoArgs, std::int64_t>({"cloud_ping", RunOn::Network},
                                      [l](const NoArgs&, const Invocation&) -> CommandResult<std::int64_t> {
                                          auto ms = cloud::ping(l->config_path);
                                          if (!ms) return fail(ms.error());
                                          return *ms;
                                      });
    r.add_typed<RealtimeAuthArgs, ChannelAuth>(
        {"cloud_realtime_auth", RunOn::Network},
        [l](const RealtimeAuthArgs& a, const Invocation&) { return cloud_realtime_auth(*l, a); });
}

}  // namespace korvalen::commands::cloud_cmd
