#include "cloud/battlenet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace korvalen::cloud {

namespace {

using Clock = std::chrono::steady_clock;

std::string b64url(const unsigned char* d, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), d, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string page(bool ok) {
    std::string title = ok ? "Angemeldet" : "Anmeldung abgebrochen";
    std::string text = ok ? "Du kannst dieses Fenster schließen und zu Korvalen zurückkehren."
                          : "Die Battle.net-Anmeldung wurde nicht abgeschlossen. Du kannst dieses Fenster schließen.";
    std::string html = "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>" + title +
                       "</title><style>html,body{height:100%;margin:0}body{background:#0B0E10;color:#E6F0EA;font:16px/1.5 "
                       "system-ui,'Segoe UI',sans-serif;display:flex;align-items:center;justify-content:center}.card{text-"
                       "align:center;padding:40px}h1{color:#00D47A;font-size:22px;margin:0 0 10px}p{color:#9FB3AA;margin:0}"
                       "</style></head><body><div class=\"card\"><h1>" +
                       title + "</h1><p>" + text + "</p></div></body></html>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(html.size()) + "\r\n\r\n" + html;
}
const char* kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

struct Callback {
    std::string code, state, error;
    bool has_code = false, has_error = false;
};

// What one connection asked for: a callback, or nothing usable.
std::optional<Callback> read_request(int fd, std::chrono::milliseconds limit) {
    std::string data;
    auto until = Clock::now() + limit;
    char buf[4096];
    while (data.size() < 8192 && data.find("\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = data.substr(0, data.find("\r\n"));
    auto sp1 = line.find(' ');
    if (sp1 == std::string::npos || line.substr(0, sp1) != "GET") return std::nullopt;
    auto sp2 = line.find(' ', sp1 + 1);
    std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    if (!target.starts_with("/callback?")) return std::nullopt;
    Callback cb;
    std::string query = target.substr(10);
    std::size_t i = 0;
    while (i <= query.size()) {
        auto amp = query.find('&', i);
        if (amp == std::string::npos) amp = query.size();
        std::string part = query.substr(i, amp - i);
        auto eq = part.find('=');
        std::string name = part.substr(0, eq), value = eq == std::string::npos ? "" : url_decode(part.substr(eq + 1));
        if (name == "code") cb.code = value, cb.has_code = true;
        if (name == "state") cb.state = value;
        if (name == "error") cb.error = value, cb.has_error = true;
        i = amp + 1;
    }
    return cb;
}

void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string random_token(std::size_t bytes) {
    if (sodium_init() < 0) return {};
    std::vector<unsigned char> b(bytes);
    randombytes_buf(b.data(), b.size());
    return b64url(b.data(), b.size());
}

std::pair<std::string, std::string> make_pkce_pair() {
    std::string verifier = random_token(48);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return {verifier, b64url(digest, sizeof digest)};
}

std::string open_in_browser(const std::string& url) {
    pid_t pid = 0;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) return "open browser failed (" + std::to_string(rc) + ")";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "open browser failed (" + std::to_string(WEXITSTATUS(status)) + ")";
    return {};
}

TextResult<CloudUser> login_battlenet(const std::filesystem::path& config, BattlenetOptions opt) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return "loopback bind: " + std::string(std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
        std::string e = std::strerror(errno);
        ::close(lfd);
        return "loopback bind: " + e;
    }
    if (::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::string e = std::strerror(errno);
        ::close(lfd);
        return "loopback addr: " + e;
    }
    auto [verifier, challenge] = make_pkce_pair();
    const std::string state = random_token(24);
    const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";
    const std::string start = web_base() + "/auth/blizzard/start?redirect_uri=" + url_encode(redirect) + "&state=" +
                              url_encode(state) + "&code_challenge=" + url_encode(challenge) + "&code_challenge_method=S256";
    if (auto e = (opt.open_browser ? opt.open_browser : open_in_browser)(start); !e.empty()) {
        ::close(lfd);
        return e;
    }

    // Serve until a callback with our state arrives; each connection on its own short thread.
    std::mutex mu;
    std::optional<Callback> result;
    std::list<std::thread> conns;
    const auto deadline = Clock::now() + opt.wait;
    for (;;) {
        {
            std::lock_guard l(mu);
            if (result) break;
        }
        if (Clock::now() >= deadline || (opt.cancel && opt.cancel->load())) break;
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        if (conns.size() >= 32) {  // a flood of idle connections cannot pile up threads
            ::close(cfd);
            continue;
        }
        conns.emplace_back([&, cfd] {
            pthread_setname_np(pthread_self(), "oauth-conn");
            auto cb = read_request(cfd, opt.read_timeout);
            bool ours = cb && cb->state == state;
            if (!cb) {
                send_all(cfd, kNotFound);
            } else {
                send_all(cfd, page(ours && !cb->has_error && cb->has_code));
                if (ours) {
                    std::lock_guard l(mu);
                    if (!result) result = *cb;
                }
            }
            ::close(cfd);
        });
    }
    ::close(lfd);
    for (auto& t : conns) t.join();
    if (!result) return std::string("oauth_timeout");
    if (result->has_error) return "oauth_error: " + result->error;
    if (result->code.empty()) return std::string("no_code");

    nlohmann::json body = {{"code", result->code}, {"code_verifier", verifier}, {"device_name", kDeviceName}};
    auto req = api_request("POST", "/auth/battlenet/token", std::chrono::seconds(15), std::nullopt);
    if (!req) return req.error();
    req->headers.emplace_back("Content-Type", "application/json");
    req->body = body.dump();
    auto r = http_send(*req);
    if (!r.ok()) return "unreachable: " + r.error.message;
    if (!r.response->success()) {
        auto j = nlohmann::json::parse(r.response->body, nullptr, false);
        std::string msg = !j.is_discarded() && j.is_object() && j.contains("message") && j["message"].is_string()
                              ? j["message"].get<std::string>()
                              : "battlenet_token_failed";
        return "battlenet_failed: http " + std::to_string(r.response->status) + " " + msg;
    }
    auto j = nlohmann::json::parse(r.response->body, nullptr, false);
    if (j.is_discarded()) return std::string("parse: reply is not JSON");
    if (!j.is_object() || !j.contains("token") || !j["token"].is_string()) return std::string("no token in response");
    std::string token = j["token"].get<std::string>();
    if (auto why = check_token(token); !why.empty()) return why;
    std::uint64_t token_id = j.contains("token_id") && j["token_id"].is_number_unsigned() ? j["token_id"].get<std::uint64_t>() : 0;
    auto me = fetch_me(token);
    if (!me) return me.error();
    if (auto saved = store_token(token, token_id, config); !saved) return saved.error();
    return *me;
}

}  // namespace korvalen::cloud
