/*
 * Checks the microphone commands through the bridge, from the call to the level events that a
 * connected client reads. A second thread collects the event stream while the test thread starts
 * and stops the preview. Argument errors are compared by their full text.
 */
#include "commands/audio/audio_commands.hpp"

#include "commands/bridge_fixture.hpp"
#include "support/wait.hpp"

#include <regex>

namespace korvalen::commands {
namespace {

// The gate is in decibels of amplitude, so the result is 10^(dB / 20): -60 gives 10^-3 = 0.001 and
// 0 gives 1.
TEST(GateThreshold, IsTheAmplitudeOfTheGate) {
    EXPECT_NEAR(gate_threshold(-60), 0.001f, 1e-6);
    EXPECT_NEAR(gate_threshold(-20), 0.1f, 1e-6);
    EXPECT_NEAR(gate_threshold(0), 1.0f, 1e-6);
}

// The microphone preview on the test sound server's fake microphone reaches an SSE client.
TEST(AudioCommands, MicLevelReachesAnEventStream) {
    test::BridgeFixture f;
    // The fixture owns the server; the commands only borrow it as their event sink.
    const std::shared_ptr<core::EventSink> to_server(std::shared_ptr<void>(), &f.server());
    register_audio_commands(f.registry, {to_server, {}, {}});
    auto devices = f.call("list_mic_devices");
    ASSERT_EQ(devices.status, 200);
    EXPECT_NE(devices.body.find(R"({"id":"fakemic","name":"fakemic"})"), std::string::npos) << devices.body;

    // The pattern includes the blank line that ends an event, so a number cut off mid-stream does
    // not match. Very small levels may be written with an exponent.
    const std::regex level("event: mic-level\ndata: -?[0-9.]+(e-?[0-9]+)?\n\n");
    std::string seen;
    std::thread reader(
        [&] { seen = f.read_events([&](const std::string& s) { return std::regex_search(s, level); }); });
    // The stream has to be open before the preview starts. This is an EXPECT because an early
    // return would destroy a thread that is still joinable and terminate the program.
    EXPECT_TRUE(test::wait_until([&] { return f.server().event_streams() > 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(f.call("start_mic_preview", {{"deviceId", "fakemic"}}).body, "null");
    // The reader writes to seen without a lock, so it may be read only after the join.
    reader.join();
    EXPECT_TRUE(std::regex_search(seen, level)) << seen;
    EXPECT_EQ(f.call("stop_mic_preview").body, "null");
    // Stopping a preview that is no longer running succeeds as well.
    EXPECT_EQ(f.call("stop_mic_preview").body, "null");

    // A null deviceId is accepted, while a missing or mistyped gateDb is refused below with
    // different texts.
    EXPECT_EQ(f.call("start_mic_monitor", {{"gateDb", -40}, {"deviceId", nullptr}}).body, "null");
    EXPECT_EQ(f.call("stop_mic_monitor").body, "null");
    EXPECT_EQ(f.call("start_mic_monitor", {{"gateDb", "loud"}}).text(),
              "invalid args `gateDb` for command `start_mic_monitor`: invalid type: string \"loud\", expected f32");
    EXPECT_EQ(
        f.call("start_mic_monitor").text(),
        "invalid args `gateDb` for command `start_mic_monitor`: command start_mic_monitor missing required key gateDb");
    EXPECT_EQ(f.call("start_mic_preview", {{"deviceId", 5}}).text(),
              "invalid args `deviceId` for command `start_mic_preview`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace korvalen::commands
