// Battle.net sign-in through the browser and a loopback redirect (OAuth code flow with state
// and PKCE S256). The listener on 127.0.0.1 accepts only "GET /callback?…" carrying the state it
// sent; every other request (a page icon, a forged or stray callback) gets a fixed page and the
// wait goes on. Connections are read with a short time limit and served concurrently, at most
// 32 open at a time (finished ones do not count), and no input is ever echoed into a page.
//
// The browser is started without waiting for it. A sign-in that waits for its callback ends
// when its cancel flag is raised ("oauth_cancelled"); BattlenetSignIns keeps that flag for the
// commands, so the page can give up a sign-in and a new sign-in replaces one still waiting.
// Without a secure random state the sign-in does not start at all.
//
//   cloud::BattlenetSignIns sign_ins;                          // one per program
//   auto user = cloud::login_battlenet(config, {}, sign_ins);  // blocks up to 300 s
//   sign_ins.cancel();                                        // from another thread
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cloud/api.hpp"

namespace korvalen::cloud {

struct BattlenetOptions {
    // Opens the start address without waiting for the browser; returns an error text on
    // failure. Default: open_in_browser.
    std::function<std::string(const std::string& url)> open_browser;
    std::chrono::milliseconds wait{std::chrono::seconds(300)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(2)};
    // n random bytes as base64url (the state and the PKCE verifier). Default: random_token.
    std::function<std::string(std::size_t n)> random;
};

// The sign-in that waits for its callback, if any. begin() replaces (cancels) the one before.
class BattlenetSignIns {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;
    Flag begin();
    void end(const Flag& flag);
    // Ends the waiting sign-in with "oauth_cancelled"; false when none waits.
    bool cancel();

private:
    std::mutex mu_;
    Flag current_;  // guarded by mu_
};

// Errors: "no secure random source", "loopback bind: {}", "loopback addr: {}",
// "open browser failed ({})", "loopback accept: {}", "oauth_timeout", "oauth_cancelled",
// "oauth_error: {}", "no_code", "unreachable: {}", "battlenet_failed: http {} {}", "parse: {}",
// "no token in response", fetch_me's errors, "save token: {}". A callback with another state
// than the one sent is answered and ignored: the wait goes on.
TextResult<CloudUser> login_battlenet(const std::filesystem::path& config, BattlenetOptions options,
                                      BattlenetSignIns& sign_ins);

std::string random_token(std::size_t bytes);              // base64url, no padding; "" without a random source
std::pair<std::string, std::string> make_pkce_pair();     // verifier, S256 challenge
std::string pkce_challenge(const std::string& verifier);  // base64url of SHA-256, no padding
std::string open_in_browser(const std::string& url);      // xdg-open, not waited for; error text or empty

}  // namespace korvalen::cloud
