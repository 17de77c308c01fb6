/*
 * Runs the microphone tools behind the settings page's commands. Registration builds one shared
 * state object, fills in the links that were left empty, and lets the four start and stop handlers
 * capture it, so the two tool slots live as long as those handlers. A start hands its slot a
 * thread body with copied arguments; a stop reaches that thread through the same slot. Listing the
 * devices needs none of this state.
 */
#include "commands/audio/audio_commands.hpp"

#include "commands/registry/registry.hpp"
#include "recorder/audio/devices.hpp"
#include "recorder/audio/mic_preview.hpp"

#include <cmath>

namespace korvalen::commands {
namespace {

struct MicPreviewArgs {
    std::optional<std::string> deviceId;
};
struct MicMonitorArgs {
    // Must be sent by the caller (see the record below), so the 0 is no default gate.
    float gateDb = 0;
    std::optional<std::string> deviceId;
};

}  // namespace
}  // namespace korvalen::commands

namespace korvalen::strict_json {
template <>
struct Record<korvalen::commands::MicPreviewArgs> {
    static constexpr std::string_view name = "MicPreviewArgs";
    static constexpr auto fields = std::make_tuple(field("deviceId", &korvalen::commands::MicPreviewArgs::deviceId));
};
template <>
struct Record<korvalen::commands::MicMonitorArgs> {
    static constexpr std::string_view name = "MicMonitorArgs";
    static constexpr auto fields =
        std::make_tuple(field("gateDb", &korvalen::commands::MicMonitorArgs::gateDb, Need::Required),
                        field("deviceId", &korvalen::commands::MicMonitorArgs::deviceId));
};
template <>
struct Record<korvalen::recorder::audio::MicDevice> {
    using T = korvalen::recorder::audio::MicDevice;
    static constexpr std::string_view name = "MicDevice";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name));
};
}  // namespace korvalen::strict_json

namespace korvalen::commands {

namespace {

// Two separate slots, so starting the preview does not end a running monitor, nor the other way
// round.
struct AudioCommands {
    AudioCommandLinks links;
    recorder::audio::MicToolSlot preview;
    recorder::audio::MicToolSlot monitor;
};

}  // namespace

// Divides by 20 and not 10 because the result is an amplitude, not a power: 0 dB gives 1.0, -20 dB
// gives 0.1 and -40 dB gives 0.01.
float gate_threshold(float gate_db) { return std::pow(10.0f, gate_db / 20.0f); }

void register_audio_commands(CommandRegistry& r, AudioCommandLinks links) {
    auto c = std::make_shared<AudioCommands>();
    c->links = std::move(links);
    // Defaults go in before any command can run, because the start handlers copy these links as
    // they are and use them without a check.
    if (!c->links.events) c->links.events = std::make_shared<core::NullEventSink>();
    if (!c->links.run_preview) c->links.run_preview = recorder::audio::run_mic_preview;
    if (!c->links.run_monitor) c->links.run_monitor = recorder::audio::run_mic_monitor;

    r.add_typed<MicPreviewArgs, Unit>(
        {"start_mic_preview", RunOn::Task}, [c](const MicPreviewArgs& args, const Invocation&) -> CommandResult<Unit> {
            // The thread keeps copies of what it needs, never the registration that joins it.
            c->preview.start([run = c->links.run_preview, events = c->links.events, dev = args.deviceId](
                                 std::shared_ptr<std::atomic<bool>> stop) { run(std::move(stop), dev, events); });
            return Unit{};
        });
    r.add_typed<NoArgs, Unit>({"stop_mic_preview", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) -> CommandResult<Unit> {
                                  c->preview.stop();
                                  return Unit{};
                              });
    r.add_typed<MicMonitorArgs, Unit>(
        {"start_mic_monitor", RunOn::Task}, [c](const MicMonitorArgs& args, const Invocation&) -> CommandResult<Unit> {
            // The gate is turned from dB into an amplitude here, once per start, so a new gate
            // value needs a new start.
            c->monitor.start([run = c->links.run_monitor, gate = gate_threshold(args.gateDb), dev = args.deviceId](
                                 std::shared_ptr<std::atomic<bool>> stop) { run(std::move(stop), gate, dev); });
            return Unit{};
        });
    r.add_typed<NoArgs, Unit>({"stop_mic_monitor", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) -> CommandResult<Unit> {
                                  c->monitor.stop();
                                  return Unit{};
                              });
    r.add_typed<NoArgs, std::vector<recorder::audio::MicDevice>>(
        {"list_mic_devices", RunOn::Blocking},
        [](const NoArgs&, const Invocation&) -> CommandResult<std::vector<recorder::audio::MicDevice>> {
            return recorder::audio::list_mic_devices_impl();
        });
}

}  // namespace korvalen::commands
