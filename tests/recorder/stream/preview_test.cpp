/*
 * Exercises the live preview from picture encoding up to the recorder that owns it. Frames become
 * JPEGs, are published to a subscriber set, and reach HTTP clients as a multipart stream that this
 * test reads and decodes again. The server tests share a fixture whose thread keeps publishing
 * small grey pictures, so a connected client has something to receive and the server has writes
 * that can fail. The last two tests capture a real game window, need an X server and skip
 * themselves without one. In them the address handed out by the preview is taken apart to get the
 * port and the request target.
 */
#include "recorder/stream/preview.hpp"
#include "recorder/stream/mjpeg_server.hpp"
#include "recorder/wgc.hpp"

#include "fixtures/fakegame/fakegame_process.hpp"
#include "image_util.hpp"
#include "mjpeg_client.hpp"
#include "support/result_matchers.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <thread>

namespace korvalen::recorder::stream {

using recorder::testing::MjpegClient;
using namespace std::chrono_literals;

// Pixels are stored row by row from the top, three bytes each in R, G, B order, without padding
// between rows.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // The index is not range-checked, so a caller must know the size first. At 1280 wide, pixel
    // (640, 360) starts at byte (360 * 1280 + 640) * 3 = 1384320. The pointer refers into rgb and
    // is valid only while this object lives.
    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// Reads the header first, because the output buffer can only be sized once width and height are
// known. Data whose header cannot be read gives an empty rgb, which the callers notice through the
// width and height they check.
Decoded decode(const std::string& jpeg) {
    Decoded d;
    tjhandle h = tjInitDecompress();
    int sub = 0, cs = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(h, p, jpeg.size(), &d.width, &d.height, &sub, &cs) == 0) {
        d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
        // A pitch of 0 tells TurboJPEG that rows are tightly packed, which is the layout at()
        // computes with.
        tjDecompress2(h, p, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
    }
    tjDestroy(h);
    return d;
}

namespace {

// Builds a 64x48 picture with the same value in all four channels, so it is plain grey. The small
// size keeps encoding cheap for the publishing thread, and the width of 64 is what the server test
// looks for after decoding.
Jpeg make_jpeg(std::uint8_t shade) {
    std::vector<std::uint8_t> bgra(64 * 48 * 4, shade);
    auto j = frame_to_jpeg(bgra.data(), 64, 48);
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(j.bytes));
}

// The size must fit into 1280x720, is never enlarged, and the shortened side is rounded down. For
// 3440x1440 the width is the limit: 1440 * 1280 / 3440 = 535.8, so 535. For 1024x768 the height is
// the limit: 1024 * 720 / 768 = 960.
TEST(PreviewJpeg, ReducedSizesKeepTheAspectRatio) {
    struct Case {
        std::uint32_t w, h, ow, oh;
    };
    // 1281x720 is one pixel too wide, and 720 * 1280 / 1281 = 719.4 gives 719. 100000x2 would
    // shrink to a height of 0.03, which has to be raised to 1 because an image cannot have zero
    // rows.
    for (Case c : {Case{1280, 720, 1280, 720}, Case{1281, 720, 1280, 719}, Case{2560, 1440, 1280, 720},
                   Case{1024, 768, 960, 720}, Case{1024, 1536, 480, 720}, Case{5120, 1440, 1280, 360},
                   Case{1920, 1080, 1280, 720}, Case{3440, 1440, 1280, 535}, Case{1366, 768, 1280, 719},
                   Case{100000, 2, 1280, 1}}) {
        EXPECT_EQ(preview_size(c.w, c.h), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
    }
    // The encoded image has that size; a uniform colour survives the area average.
    std::vector<std::uint8_t> bgra(2560 * 1440 * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        // Bytes are in B, G, R, A order, so this is a strong red. The decoder delivers RGB, which
        // is why index 0 is compared with 220 and index 2 with 30 below; swapped channels would
        // fail both checks.
        bgra[i] = 30;
        bgra[i + 1] = 60;
        bgra[i + 2] = 220;
        bgra[i + 3] = 255;
    }
    auto j = frame_to_jpeg(bgra.data(), 2560, 1440);
    const auto d = decode(std::string(j.bytes.begin(), j.bytes.end()));
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 720);
    // JPEG is lossy, so the colour is compared with a tolerance of 4 and not exactly.
    EXPECT_NEAR(d.at(640, 360)[0], 220, 4);
    EXPECT_NEAR(d.at(640, 360)[2], 30, 4);
}

// The argument is the time since a frame was last taken, and the limit is inclusive: 15.999 ms is
// still too early, 16 ms is enough. The microsecond case would fail if the value were rounded to
// whole milliseconds.
TEST(PreviewJpeg, FrameAcceptanceEverySixteenMilliseconds) {
    EXPECT_FALSE(accept_preview_frame(15ms));
    EXPECT_FALSE(accept_preview_frame(15999us));
    EXPECT_TRUE(accept_preview_frame(16ms));
    EXPECT_TRUE(accept_preview_frame(1s));
}

// Three clients get the same pictures but behave differently: one drains its queue, one lets it
// fill up, one has closed. Publishing has to serve the first without being held back by the
// others.
TEST(PreviewSubscribersTest, PublishNeverWaitsSkipsFullQueuesAndForgetsGoneClients) {
    PreviewSubscribers subs;
    auto fast = subs.subscribe();
    auto slow = subs.subscribe();
    auto gone = subs.subscribe();
    // The closed client is still in the set at this point; the publish below is what drops it,
    // leaving a size of 2.
    gone->close();
    auto a = make_jpeg(10), b = make_jpeg(20), c = make_jpeg(30);
    publish_preview_jpeg(subs, a);
    EXPECT_EQ(subs.size(), 2u);
    // Comparing the shared pointers checks identity: each queue hands out the very JPEG that was
    // published, not a copy of its bytes.
    EXPECT_EQ(*fast->take(0), a);
    publish_preview_jpeg(subs, b);
    publish_preview_jpeg(subs, c);  // the slow client holds a and b: misses c
    // The fast client took a before b and c arrived, so its queue had room for both. A full queue
    // loses the newest picture and keeps the older ones in order, as the slow client shows.
    EXPECT_EQ(*fast->take(0), b);
    EXPECT_EQ(*fast->take(0), c);
    EXPECT_EQ(*slow->take(0), a);
    EXPECT_EQ(*slow->take(0), b);
    EXPECT_FALSE(slow->take(0));
    // The length has to match the JPEG that follows, and the blank line ends the part's header; a
    // client uses both to find where the image bytes begin and end.
    EXPECT_EQ(mjpeg_part_head(812), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 812\r\n\r\n");
}

// A test calls start() itself, so that it can choose the client limit first. The subscriber set is
// shared by the server and the publishing thread, and TearDown takes both down in a fixed order.
struct ServerFixture : ::testing::Test {
    std::shared_ptr<PreviewSubscribers> subs = std::make_shared<PreviewSubscribers>();
    std::unique_ptr<MjpegServer> server;
    std::atomic<bool> publishing{true};
    std::thread publisher;

    void start(std::size_t max_clients = 4) {
        MjpegServerOptions o;
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The real number is read back through server->port().
        o.port = 0;
        o.token = "s3cret-token";
        o.allowed_origins = {"http://127.0.0.1:4711"};
        o.max_clients = max_clients;
        auto started = MjpegServer::start(o, subs);
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
        publisher = std::thread([this] {
            std::uint8_t shade = 0;
            while (publishing.load()) {
                // The shade moves on by 10 for each picture and wraps within its byte: after 250
                // comes 260 - 256 = 4.
                publish_preview_jpeg(*subs, make_jpeg(shade += 10));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // The thread is joined first, since it publishes into the shared set and destroying a joinable
    // std::thread would end the process. The joinable check covers a start() that failed before
    // the thread was created.
    void TearDown() override {
        publishing = false;
        if (publisher.joinable()) publisher.join();
        server.reset();
    }
    std::string path(const std::string& token = "s3cret-token") { return "/mjpeg?token=" + token; }
};

// Each case opens its own connection and expects one status. The token is accepted from the query
// or from an Authorization header, but a valid token does not help when the Origin or the Host is
// foreign.
TEST_F(ServerFixture, RefusesRequestsWithoutTokenForeignOriginOrForeignHost) {
    start();
    const std::uint16_t port = server->port();
    struct Case {
        std::string target;
        std::vector<std::string> headers;
        // False when the case brings its own Host line, so that the request does not carry two of
        // them.
        bool default_host;
        int status;
    };
    // The third case sends a token that is one character short, so a matching beginning must not
    // be enough. The plain "/" gets 404 although it has no token: an unknown path is not answered
    // with 403.
    const std::vector<Case> cases = {
        {"/mjpeg", {}, true, 403},
        {"/mjpeg?token=wrong", {}, true, 403},
        {"/mjpeg?token=s3cret-toke", {}, true, 403},
        {"/", {}, true, 404},
        {path(), {"Origin: http://evil.example"}, true, 403},
        {path(), {"Origin: null"}, true, 403},
        {path(), {"Host: evil.example:" + std::to_string(port)}, false, 403},
        {"/mjpeg", {"Authorization: Bearer s3cret-token"}, true, 200},
        {path(), {"Origin: http://127.0.0.1:4711"}, true, 200},
        {path(), {}, true, 200},
    };
    for (const auto& c : cases) {
        MjpegClient client(port, c.target, c.headers, c.default_host);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.read_head(), c.status) << c.target << " " << (c.headers.empty() ? "" : c.headers[0]);
        // Only the allowed page origin, after the token check, may read the answer from script.
        const bool page = c.status == 200 && !c.headers.empty() && c.headers[0].starts_with("Origin: ");
        EXPECT_EQ(client.head_has("Access-Control-Allow-Origin: http://127.0.0.1:4711"), page) << client.head();
        if (!page) {
            // Stricter than the check above, which looks for one particular value: here the header
            // must be missing whatever its value.
            EXPECT_FALSE(client.head_has("Access-Control-Allow-Origin")) << client.head();
        }
        if (c.status == 200) {
            EXPECT_TRUE(client.head_has("Content-Type: multipart/x-mixed-replace; boundary=frame"));
            auto img = client.next_image();
            ASSERT_TRUE(img);
            EXPECT_EQ(decode(*img).width, 64);
        } else {
            // At one picture every 20 ms, 300 ms covers about 15 publishes, enough for a wrongly
            // subscribed client to receive one.
            EXPECT_FALSE(client.next_image(300ms));  // no image ever reaches a refused client
        }
    }
}

// Both slots are confirmed with a 200 before the third client connects, so its 503 can only come
// from the limit.
TEST_F(ServerFixture, CapsConcurrentClients) {
    start(2);
    MjpegClient a(server->port(), path(), {}), b(server->port(), path(), {});
    ASSERT_EQ(a.read_head(), 200);
    ASSERT_EQ(b.read_head(), 200);
    MjpegClient c(server->port(), path(), {});
    EXPECT_EQ(c.read_head(), 503);
    a.close();
    // The slot frees once the server notices the closed connection (its next write fails).
    bool admitted = false;
    // Closing is noticed with a delay, so new clients keep trying. Failed tries sleep 50 ms each,
    // which allows at least 5 seconds in total before the test gives up.
    for (int i = 0; i < 100 && !admitted; ++i) {
        MjpegClient d(server->port(), path(), {});
        admitted = d.read_head() == 200;
        if (!admitted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
}

// Clients leave in two ways, by a reset in the middle of the stream and by an ordinary close with
// pictures still unread. Neither may disturb a client that stays or keep a later one from being
// served.
TEST_F(ServerFixture, VanishedClientLeavesTheServerServingOthers) {
    start();
    MjpegClient stay(server->port(), path(), {});
    ASSERT_EQ(stay.read_head(), 200);
    {
        MjpegClient leave(server->port(), path(), {});
        ASSERT_EQ(leave.read_head(), 200);
        ASSERT_TRUE(leave.next_image());
        leave.abort();  // reset mid-stream
    }
    {
        MjpegClient quiet(server->port(), path(), {});
        ASSERT_EQ(quiet.read_head(), 200);
        quiet.close();  // plain close without reading
    }
    // Twenty pictures take roughly 0.4 s at the publishing rate, so the server also runs into its
    // writes to the two departed clients while this stream is watched.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(stay.next_image()) << i;
    EXPECT_FALSE(stay.malformed());
    MjpegClient later(server->port(), path(), {});
    ASSERT_EQ(later.read_head(), 200);
    EXPECT_TRUE(later.next_image());
}

// Clients without a token that trickle a header line now and then, more than the server holds
// connections: the page's stream still starts and runs, and each slow client is cut off.
TEST_F(ServerFixture, SlowClientsWithoutATokenDoNotLockThePageOut) {
    start();
    std::vector<std::unique_ptr<MjpegClient>> slow;
    for (int i = 0; i < 48; ++i) {
        slow.push_back(
            std::make_unique<MjpegClient>(server->port(), "/mjpeg", std::vector<std::string>{}, false, false));
        ASSERT_TRUE(slow.back()->connected());
    }
    std::atomic<bool> trickling{true};
    // Until the join below, only this thread touches the slow clients; the test body works with
    // its own page connection.
    std::thread trickle([&] {
        while (trickling) {
            for (auto& c : slow) c->send_raw("X-Slow: 1\r\n");
            std::this_thread::sleep_for(300ms);
        }
    });
    MjpegClient page(server->port(), path(), {});
    // The checks up to the join are EXPECT and not ASSERT: an early return would destroy a running
    // std::thread and end the whole test program.
    EXPECT_EQ(page.read_head(), 200);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(page.next_image()) << i;
    trickling = false;
    trickle.join();
    // Cut off: by the cap (the oldest waiting made room) or by the head time-out.
    std::size_t cut = 0;
    // Each successful wait adds 1, so the total equals the number of clients only if every
    // connection was closed by the server.
    for (auto& c : slow) cut += c->wait_closed(10s);
    EXPECT_EQ(cut, slow.size());
}

// Refused requests whose Host and Origin carry terminal escapes and broken bytes, in a burst:
// the log gets them escaped, one line a second at most (the rest counted), never the token.
TEST_F(ServerFixture, RefusalsAreLoggedEscapedAndRateLimited) {
    start();
    // The capture begins after start(), so it collects what is logged during the refusals.
    log::Capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) {
        MjpegClient c(server->port(), path(), {"Origin: http://evil\x1b[2J\xff.example"}, true);
        EXPECT_EQ(c.read_head(), 403);
    }
    MjpegClient host(server->port(), path(), {"Host: evil\x1b]0;x\x07:1"}, false);
    EXPECT_EQ(host.read_head(), 403);
    // Whole seconds are cut off, and the first line needs no waiting, hence the + 2 below. A run
    // of 2.7 s counts as 2 and may log at 0, 1 and 2 s, which is 3 lines against a limit of 4.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    std::size_t lines = 0;
    for (const auto& line : cap.lines()) {
        if (line.find("refused") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret-token"), std::string::npos) << line;
    }
    // The doubled backslashes stand for single ones, so the log must hold the readable text \x1b
    // and \xff instead of the raw bytes.
    EXPECT_TRUE(cap.contains("foreign origin 'http://evil\\x1b[2J\\xff.example'"));
    EXPECT_LE(lines, static_cast<std::size_t>(secs) + 2);
}

TEST(MjpegServerTest, PortInUseIsLoggedAndReported) {
    auto subs = std::make_shared<PreviewSubscribers>();
    MjpegServerOptions o;
    o.port = 0;
    o.token = "x";
    auto first = MjpegServer::start(o, subs);
    ASSERT_TRUE(first);
    // The first server stays alive to the end of the test and so keeps this port taken for both
    // attempts below.
    o.port = (*first)->port();
    log::Capture cap;
    EXPECT_THAT(MjpegServer::start(o, subs), test::FailsWith(core::Errc::Busy, "MJPEG bind :" + std::to_string(o.port) +
                                                                                   " failed: Address already in use"));
    EXPECT_TRUE(cap.contains("MJPEG bind :" + std::to_string(o.port) + " failed: Address already in use"));

    // The preview on a taken port does not start: its start says why, and nothing runs.
    LivePreviewOptions po;
    po.server.port = o.port;
    LivePreview preview(std::make_shared<SharedCompositor>(std::vector<settings::CoverSlot>{}), po);
    EXPECT_EQ(preview.start(),
              "live preview: MJPEG bind :" + std::to_string(o.port) + " failed: Address already in use");
    EXPECT_FALSE(preview.running());
    EXPECT_EQ(preview.url(), "");
}

// Runs the whole chain on a real window: capture, cover, encode, serve and decode. It checks
// single pixels inside and outside the covered area.
TEST(LivePreviewTest, StreamsCoveredFramesOfTheGameToTokenHolders) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    korvalen::testing::FakeGameProcess game({"--size", "1280x720", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    settings::CoverSlot slot;
    slot.id = "a";
    // In percent of the 1280x720 picture: y = 50 % of 720 = 360 and height = 25 % of 720 = 180, so
    // the slot ends at row 539.
    slot.x_pct = 0;
    slot.y_pct = 50;
    slot.w_pct = 12.5f;  // the white bar's lower part, 160 px wide
    slot.h_pct = 25;
    slot.fill = settings::CoverFill::color(0, 0, 255);
    auto comp = std::make_shared<SharedCompositor>(std::vector<settings::CoverSlot>{slot});
    LivePreviewOptions o;
    o.server.port = 0;
    o.window = game.window();
    LivePreview preview(comp, o);
    ASSERT_EQ(preview.start(), "");
    const std::string url = preview.url();
    ASSERT_FALSE(url.empty());
    // The search starts at index 5 to step over the colon in "http:" and so finds the one before
    // the port. stoi stops at the slash that follows the digits.
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find(':', 5) + 1)));
    const std::string target = url.substr(url.find("/mjpeg"));

    MjpegClient refused(port, "/mjpeg", {});
    EXPECT_EQ(refused.read_head(), 403);

    MjpegClient client(port, target, {});
    ASSERT_EQ(client.read_head(), 200);
    for (int i = 0; i < 3; ++i) {
        auto img = client.next_image(15s);
        ASSERT_TRUE(img) << i;
        const auto d = decode(*img);
        ASSERT_EQ(d.width, 1280);
        ASSERT_EQ(d.height, 720);
        // Colour bars (rows 90..539): bar 5 is red; the slot covers x 0..159, y 360..539 in blue.
        const auto* red = d.at(5 * 160 + 80, 300);
        EXPECT_GT(red[0], 200);
        EXPECT_LT(red[1], 50);
        const auto* cover = d.at(80, 450);
        EXPECT_LT(cover[0], 40);
        EXPECT_GT(cover[2], 210);
        const auto* white = d.at(80, 300);  // the white bar above the slot stays white
        EXPECT_GT(white[1], 220);
    }
    // New slots apply to the next frames.
    comp->set_slots({});
    bool uncovered = false;
    for (int i = 0; i < 30 && !uncovered; ++i) {
        auto img = client.next_image(15s);
        ASSERT_TRUE(img);
        uncovered = decode(*img).at(80, 450)[1] > 220;
    }
    EXPECT_TRUE(uncovered);
    preview.stop();
    EXPECT_FALSE(preview.running());
    EXPECT_TRUE(preview.url().empty());
}

}  // namespace
}  // namespace korvalen::recorder::stream

namespace korvalen::recorder {
namespace {

// Drives the preview only through the recorder's own methods. The address is empty before the
// start and after the stop, and slots can be changed while it runs.
TEST(RecorderPreview, StartStopAndSlotUpdatesThroughTheRecorder) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    korvalen::testing::FakeGameProcess game({"--size", "640x360", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    recorder::testing::TempDir dir;
    RecorderOptions opts;
    opts.preview.server.port = 0;
    opts.preview.window = game.window();
    WgcRecorder rec(dir.path(), settings::RecorderConfig{}, opts);
    EXPECT_TRUE(rec.preview_url().empty());
    auto started = rec.start_preview();
    ASSERT_TRUE(started) << started.error().display();
    const std::string url = rec.preview_url();
    ASSERT_NE(url.find("/mjpeg?token="), std::string::npos);
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find(':', 5) + 1)));
    settings::CoverSlot slot;
    slot.id = "all";
    slot.w_pct = 100;
    slot.h_pct = 100;
    slot.fill = settings::CoverFill::color(0, 255, 0);
    // Sent after the start, so the green can only come from the update. Earlier pictures may still
    // be uncovered, which the loop below allows for.
    rec.update_preview_cover_slots({slot});
    recorder::testing::MjpegClient client(port, url.substr(url.find("/mjpeg")), {});
    ASSERT_EQ(client.read_head(), 200);
    bool green = false;
    for (int i = 0; i < 30 && !green; ++i) {
        auto img = client.next_image(std::chrono::seconds(15));
        ASSERT_TRUE(img);
        const auto d = stream::decode(*img);
        // The width is tested first so that at() is not used on a picture that failed to decode. A
        // 640x360 window is below the size limit and keeps its size, with its centre at (320,
        // 180).
        green = d.width == 640 && d.at(320, 180)[1] > 220 && d.at(320, 180)[0] < 40;
    }
    EXPECT_TRUE(green);
    rec.stop_preview();
    EXPECT_TRUE(rec.preview_url().empty());
    // A new start gives a new token: the old address is refused.
    ASSERT_TRUE(rec.start_preview());
    const std::string url2 = rec.preview_url();
    EXPECT_NE(url2, url);
    const auto port2 = static_cast<std::uint16_t>(std::stoi(url2.substr(url2.find(':', 5) + 1)));
    // Joins the new port with the old path and token. The port may change between starts, so using
    // the old one could fail to connect and would prove nothing about the token.
    recorder::testing::MjpegClient old(port2, url.substr(url.find("/mjpeg")), {});
    EXPECT_EQ(old.read_head(), 403);
    rec.stop_preview();
}

}  // namespace
}  // namespace korvalen::recorder
