// The MJPEG preview server: streams the live preview's JPEG images as multipart/x-mixed-replace
// over HTTP on the loopback interface.
//
//   auto subs = std::make_shared<PreviewSubscribers>();
//   auto started = MjpegServer::start({.port = 9788, .token = token}, subs);
//   if (!started) return fail(started.error().message);  // logged there too
//   std::unique_ptr<MjpegServer> srv = std::move(*started);
//   publish_preview_jpeg(*subs, jpeg);                 // from the JPEG thread, never blocks
//   show(srv->url());                                  // http://127.0.0.1:9788/mjpeg?token=…
//   srv.reset();                                       // stops, closes every stream
//
// The stream shows the player's screen, so it is not open to whoever can reach the port:
//   - GET /mjpeg must carry the access token (query `token`, or `Authorization: Bearer …`);
//     without it the answer is 403 and no image;
//   - the Host header must name the loopback address with our port (no DNS rebinding);
//   - a request with an Origin header other than an allowed one (the UI server's) is refused;
//   - no Access-Control-Allow-Origin header is sent but to an allowed origin, and
//     Cross-Origin-Resource-Policy is same-site, so other web pages can neither read nor embed
//     the stream;
//   - at most `max_clients` streams run at once (503 beyond).
// Every local process can reach the port, so it keeps to the loopback server core's rules
// (`http/server.hpp`): one thread ("preview-server") for every socket, a request head within
// 5 s, connection caps where the oldest waiting connection makes room (slow clients without a
// token cannot lock the page out), and refusals logged escaped, at most once a second, without
// the query (it carries the token).
//
// Each stream keeps at most two images waiting: the publisher offers every new image to every
// client without waiting, and a slow client misses images instead of slowing anybody down; a
// client that takes nothing for 10 s is closed. Body framing: HTTP/1.1 chunked transfer; inside
// it, each image is "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: N\r\n\r\n" + bytes +
// "\r\n".
#pragma once

#include "core/error.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::recorder::stream {

using Jpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

// One client's queue (capacity 2). The publisher side and the client side share it.
class ClientQueue {
public:
    // Publisher: false when full (the client misses this image). An accepted image calls the
    // waker.
    bool offer(const Jpeg& img);
    // Client: waits up to `timeout_ms` for an image.
    std::optional<Jpeg> take(int timeout_ms);
    // Client: called (under the queue's lock, so it must not block) after each accepted image.
    void set_waker(std::function<void()> wake);
    // Client: the receiving end is gone; the publisher drops the queue at its next publish. No
    // waker runs after this returns.
    void close();
    bool closed() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Jpeg> images_;
    std::function<void()> wake_;
    bool closed_ = false;
};

// The list of connected clients' queues, in subscription order.
class PreviewSubscribers {
public:
    std::shared_ptr<ClientQueue> subscribe();
    std::size_t size() const;

private:
    friend void publish_preview_jpeg(PreviewSubscribers& subs, Jpeg img);
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<ClientQueue>> queues_;
};

// Offers the image to every queue without waiting; forgets queues whose client has gone.
void publish_preview_jpeg(PreviewSubscribers& subs, Jpeg img);

// One image as a part of the multipart stream.
std::string mjpeg_part_head(std::size_t jpeg_len);

struct MjpegServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 9788;                 // 0: any free port (tests)
    std::string token;                         // required; an empty token refuses every request
    std::vector<std::string> allowed_origins;  // e.g. the UI server's "http://127.0.0.1:PORT"
    std::size_t max_clients = 4;
};

class MjpegServer {
public:
    // Binds and starts the server thread. On failure logs ERROR "MJPEG bind :PORT failed: …"
    // and fails with that text, the system's reason included (Busy: the port is taken).
    static core::Result<std::unique_ptr<MjpegServer>> start(const MjpegServerOptions& options,
                                                            std::shared_ptr<PreviewSubscribers> subscribers);
    // Stops the server: every stream ends, the thread is joined.
    ~MjpegServer();
    MjpegServer(const MjpegServer&) = delete;
    MjpegServer& operator=(const MjpegServer&) = delete;

    std::uint16_t port() const;
    // The stream's address including the token.
    std::string url() const;
    std::size_t active_clients() const;
    void stop();

    struct Impl;

private:
    explicit MjpegServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A random token of 32 hexadecimal digits (128 bits from the kernel's generator).
std::string random_token();

}  // namespace korvalen::recorder::stream
