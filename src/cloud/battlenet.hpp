// Battle.net sign-in through the browser and a loopback redirect (OAuth code flow with state
// and PKCE S256). The listener on 127.0.0.1 accepts only "GET /callback?…" carrying the state it
// sent; every other request (a page icon, a forged or stray callback) gets a fixed page and the
// wait goes on. Connections are read with a short time limit and served concurrently, and no
// input is ever echoed into a page.
//
//   auto user = cloud::login_battlenet(settings::config_path(), {});   // blocks up to 300 s
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "cloud/api.hpp"

namespace korvalen::cloud {

struct BattlenetOptions {
    // Opens the start address; returns an error text on failure. Default: xdg-open.
    std::function<std::string(const std::string& url)> open_browser;
    std::chrono::milliseconds wait{std::chrono::seconds(300)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(2)};
    const std::atomic<bool>* cancel = nullptr;  // ends the wait with "oauth_timeout"
};

// Errors: "loopback bind: {}", "open browser failed ({})", "oauth_timeout", "oauth_error: {}",
// "no_code", "unreachable: {}", "battlenet_failed: http {} {}", "parse: {}",
// "no token in response", fetch_me's errors, "save token: {}".
TextResult<CloudUser> login_battlenet(const std::filesystem::path& config, BattlenetOptions options);

std::string random_token(std::size_t bytes);             // base64url, no padding
std::pair<std::string, std::string> make_pkce_pair();     // verifier, S256 challenge
std::string open_in_browser(const std::string& url);      // xdg-open; error text or empty

}  // namespace korvalen::cloud
