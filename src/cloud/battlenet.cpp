/*
 * Signs in through the system browser using a one-time listener on the loopback address.
 * login_battlenet creates a random state and a PKCE verifier, opens the listener, sends the
 * browser to the service's start page and lets serve_callback wait for the redirect. The code from
 * that redirect is then exchanged, together with the verifier, for an account token, which is
 * checked with fetch_me and saved with store_token. BattlenetSignIns holds the cancel flag of the
 * current attempt, so a new attempt or a cancel ends the wait of the one before.
 */
#include "cloud/battlenet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/desktop/open.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace korvalen::cloud {

namespace {

using Clock = std::chrono::steady_clock;

// Connections served at once; further ones are closed at once until one of them has ended.
constexpr int kMaxOpenConnections = 32;

// The length libsodium reports includes the closing NUL, so the text is cut back to its real end
// afterwards. 24 bytes need a buffer of 33 and give 32 characters; 48 bytes give 64.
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
    std::string html =
        "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>" + title +
        "</title><style>html,body{height:100%;margin:0}body{background:#0B0E10;color:#E6F0EA;font:16px/1.5 "
        "system-ui,'Segoe UI',sans-serif;display:flex;align-items:center;justify-content:center}.card{text-"
        "align:center;padding:40px}h1{color:#00D47A;font-size:22px;margin:0 0 10px}p{color:#9FB3AA;margin:0}"
        "</style></head><body><div class=\"card\"><h1>" +
        title + "</h1><p>" + text + "</p></div></body></html>";
    // Content-Length counts bytes, and html.size() is exactly that: "ß" adds two. Both outcomes
    // are sent with status 200 because the page is only there for the person reading it.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(html.size()) + "\r\n\r\n" + html;
}
// Answer to any connection that did not deliver a usable callback, such as a browser asking for an
// icon or one that ran out of time.
const char* kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The flags tell a parameter that is present but empty from one that is missing: "error=" still
// counts as an error although its text is empty.
struct Callback {
    std::string code, state, error;
    bool has_code = false, has_error = false;
};

// What one connection asked for: a callback, or nothing usable.
std::optional<Callback> read_request(int fd, std::chrono::milliseconds limit) {
    std::string data;
    // One deadline covers the whole read, so a peer sending a byte at a time cannot extend its
    // stay by starting a new wait with each byte.
    auto until = Clock::now() + limit;
    char buf[4096];
    // Only the request line is needed, so reading stops at the first line break and the headers
    // are ignored. The size limit ends the loop for a peer that never sends a line break.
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
    // 10 is the length of "/callback?", so the query starts right after the question mark.
    std::string query = target.substr(10);
    std::size_t i = 0;
    // The end index is handled as if it were one more "&". For "code=a&state=b", 14 characters
    // long, the parts start at 0 and 7, and then i becomes 15 and the loop ends.
    while (i <= query.size()) {
        auto amp = query.find('&', i);
        if (amp == std::string::npos) amp = query.size();
        std::string part = query.substr(i, amp - i);
        auto eq = part.find('=');
        // Without "=" the whole part is the name and the value stays empty. Values are decoded
        // after the split, so an encoded "&" or "=" inside one cannot break it apart. When a name
        // is repeated, the last value wins.
        std::string name = part.substr(0, eq), value = eq == std::string::npos ? "" : url_decode(part.substr(eq + 1));
        if (name == "code") cb.code = value, cb.has_code = true;
        if (name == "state") cb.state = value;
        if (name == "error") cb.error = value, cb.has_error = true;
        i = amp + 1;
    }
    return cb;
}

// The callback's state against ours, in constant time; an empty state never matches.
bool state_matches(const std::string& got, const std::string& ours) {
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
    // buffers.
    return !ours.empty() && got.size() == ours.size() && sodium_memcmp(got.data(), ours.data(), ours.size()) == 0;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed browser tab
// into an error return; without it SIGPIPE could end the program. Failure is not reported, as the
// sign-in does not depend on the page being shown.
void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

// The count is in raw bytes, and the text is a third longer. It is empty when libsodium cannot be
// initialised, which login_battlenet detects by length.
std::string random_token(std::size_t bytes) {
    if (sodium_init() < 0) return {};
    std::vector<unsigned char> b(bytes);
    randombytes_buf(b.data(), b.size());
    return b64url(b.data(), b.size());
}

// Hashes the verifier's characters as they are, not the bytes they encode, as PKCE's S256 method
// requires. The 32-byte digest becomes 43 characters.
std::string pkce_challenge(const std::string& verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return b64url(digest, sizeof digest);
}

std::pair<std::string, std::string> make_pkce_pair() {
    // 48 bytes give 64 characters, within the 43 to 128 that PKCE allows for a verifier.
    std::string verifier = random_token(48);
    return {verifier, pkce_challenge(verifier)};
}

std::string open_in_browser(const std::string& url) {
    // The desktop's opener returns once the program has started: without a desktop session
    // xdg-open lives as long as the browser, and nothing here waits for that.
    if (auto opened = platform::open_with_desktop(url); !opened)
        return "open browser failed (" + opened.error().message + ")";
    return {};
}

// Keeps at most one attempt current: the previous flag is raised, and its serve_callback loop sees
// that on its next pass. The flag is shared, so the older attempt can still read it after being
// replaced here.
BattlenetSignIns::Flag BattlenetSignIns::begin() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard l(mu_);
    if (current_) current_->store(true);
    current_ = flag;
    return flag;
}

void BattlenetSignIns::end(const Flag& flag) {
    std::lock_guard l(mu_);
    // Compared because an older attempt may finish late. If A begins, then B, A's end() finds B's
    // flag here and must leave it in place, or cancel() could no longer reach B.
    if (current_ == flag) current_.reset();
}

// Tells whether there was an attempt to cancel. The flag is dropped here as well, so a second call
// returns false and the attempt's own end() finds nothing left to clear.
bool BattlenetSignIns::cancel() {
    std::lock_guard l(mu_);
    if (!current_) return false;
    current_->store(true);
    current_.reset();
    return true;
}

namespace {

// Serves the listener until a callback with `state` arrives, the time runs out, the flag is
// raised or accepting fails. Each connection is read and answered on its own short thread.
TextResult<Callback> serve_callback(int lfd, const std::string& state, const BattlenetOptions& opt,
                                    const std::atomic<bool>& cancel) {
    struct Conn {
        std::thread thread;
        // Shared with the thread by value, so setting it does not depend on the list entry.
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    std::mutex mu;
    std::optional<Callback> result;
    std::list<Conn> conns;
    std::optional<std::string> failure;
    const auto deadline = Clock::now() + opt.wait;
    // Joins only threads that have raised done as their last step, so the accept loop is barely
    // held up. It also frees places under the connection limit.
    auto reap = [&] {
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (;;) {
        reap();
        {
            // Looked at before the cancel flag and the deadline, so a callback that has already
            // arrived is not lost to a timeout in the same pass.
            std::lock_guard l(mu);
            if (result) break;
        }
        if (cancel.load()) {
            failure = "oauth_cancelled";
            break;
        }
        if (Clock::now() >= deadline) {
            failure = "oauth_timeout";
            break;
        }
        pollfd p{lfd, POLLIN, 0};
        // The 100 ms limit sets how soon a result, a cancel or the deadline is noticed while no
        // one connects.
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
            failure = "loopback accept: " + util::errno_text(errno);
            break;
        }
        // Covers both a quiet interval and a poll interrupted by a signal; either way the
        // conditions above are tested again.
        if (ready <= 0) continue;
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            // A peer that gave up between the poll and the accept is no fault of the listener;
            // anything else (no descriptors left, no memory) would fail again at once.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
                continue;
            failure = "loopback accept: " + util::errno_text(errno);
            break;
        }
        if (static_cast<int>(conns.size()) >= kMaxOpenConnections) {
            ::close(cfd);
            continue;
        }
        Conn& c = conns.emplace_back();
        // The descriptor and the done flag are captured by value because they belong to this pass
        // of the loop. Everything else is captured by reference to this function's locals and
        // parameters, so no thread may outlive the call.
        c.thread = util::start_thread("oauth-conn", [&, cfd, done = c.done] {
            auto cb = read_request(cfd, opt.read_timeout);
            bool ours = cb && state_matches(cb->state, state);
            if (!cb) {
                send_all(cfd, kNotFound);
            } else {
                send_all(cfd, page(ours && !cb->has_error && cb->has_code));
                // Only a callback with our state ends the wait, even one that carries an error or
                // no code, which the caller then reports. A wrong state gets the "cancelled" page
                // and listening goes on. The first match is kept and later ones are ignored.
                if (ours) {
                    std::lock_guard l(mu);
                    if (!result) result = *cb;
                }
            }
            ::close(cfd);
            done->store(true);
        });
    }
    // Must come before the return, since the threads use mu, result and state. The mutex is not
    // held here because a thread may still need it to store its result.
    for (auto& c : conns) c.thread.join();
    std::lock_guard l(mu);
    // Checked again because a thread may have stored a callback during the joins, just after a
    // timeout was noted. If there is none, failure is set: each break above follows either a
    // result or a failure text.
    if (result) return *result;
    return *failure;
}

}  // namespace

TextResult<CloudUser> login_battlenet(const std::filesystem::path& config, BattlenetOptions opt,
                                      BattlenetSignIns& sign_ins) {
    // Fail closed: without a secure random state any callback could pass for ours.
    auto random = opt.random ? opt.random : random_token;
    const std::string verifier = random(48);
    const std::string state = random(24);
    // Full lengths prove that the source delivered: 48 bytes encode to 64 characters and 24 bytes
    // to 32, while a failed random_token gives an empty string.
    if (verifier.size() != 64 || state.size() != 32) return std::string("no secure random source");
    const std::string challenge = pkce_challenge(verifier);

    // Non-blocking, so an accept after a peer has already gone returns at once and does not hang
    // past the deadline. Close-on-exec keeps the listener out of the programs started to open the
    // browser.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0) return "loopback bind: " + util::errno_text(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at zero, so the system picks a free one, which getsockname reads back
    // below. Listening starts before the browser opens, so the redirect cannot arrive too early.
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
        // The text is taken before close(), which may overwrite errno.
        std::string e = util::errno_text(errno);
        ::close(lfd);
        return "loopback bind: " + e;
    }
    if (::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::string e = util::errno_text(errno);
        ::close(lfd);
        return "loopback addr: " + e;
    }
    const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";
    const std::string start = web_base() + "/auth/blizzard/start?redirect_uri=" + url_encode(redirect) +
                              "&state=" + url_encode(state) + "&code_challenge=" + url_encode(challenge) +
                              "&code_challenge_method=S256";
    // Registered before the browser opens, so a cancel during that step is already seen by the
    // first pass of serve_callback.
    auto flag = sign_ins.begin();
    if (auto e = (opt.open_browser ? opt.open_browser : open_in_browser)(start); !e.empty()) {
        sign_ins.end(flag);
        ::close(lfd);
        return e;
    }
    auto served = serve_callback(lfd, state, opt, *flag);
    sign_ins.end(flag);
    ::close(lfd);
    if (!served) return served.error();
    const Callback& cb = *served;
    // An error takes precedence over a code that came with it.
    if (cb.has_error) return "oauth_error: " + cb.error;
    if (cb.code.empty()) return std::string("no_code");

    // Sending the verifier lets the service hash it and compare it with the challenge from the
    // start address, which ties the code to this attempt.
    nlohmann::json body = {{"code", cb.code}, {"code_verifier", verifier}, {"device_name", kDeviceName}};
    auto req = api_request("POST", "/auth/battlenet/token", std::chrono::seconds(15), std::nullopt);
    if (!req) return req.error();
    req->headers.emplace_back("Content-Type", "application/json");
    // A plain dump would throw on invalid UTF-8, but url_decode has already replaced any such
    // bytes in the code.
    req->body = body.dump();
    auto r = http_send(*req);
    if (!r.ok()) return "unreachable: " + r.error.message;
    if (!r.response->success()) {
        auto j = nlohmann::json::parse(r.response->body, nullptr, false);
        std::string msg = !j.is_discarded() && j.is_object() && j.contains("message") && j["message"].is_string()
                              ? service_text(j["message"].get<std::string>())
                              : "battlenet_token_failed";
        return "battlenet_failed: http " + std::to_string(r.response->status) + " " + msg;
    }
    auto j = nlohmann::json::parse(r.response->body, nullptr, false);
    if (j.is_discarded()) return std::string("parse: reply is not JSON");
    if (!j.is_object() || !j.contains("token") || !j["token"].is_string()) return std::string("no token in response");
    std::string token = j["token"].get<std::string>();
    if (auto why = check_token(token); !why.empty()) return why;
    // A missing or unsuitable token_id becomes 0, the value store_token also gets for a pasted
    // token.
    std::uint64_t token_id =
        j.contains("token_id") && j["token_id"].is_number_unsigned() ? j["token_id"].get<std::uint64_t>() : 0;
    // As in the other sign-ins, the token is saved only after the service has accepted it for an
    // account lookup.
    auto me = fetch_me(token);
    if (!me) return me.error();
    if (auto saved = store_token(token, token_id, config); !saved) return saved.error();
    return *me;
}

}  // namespace korvalen::cloud
