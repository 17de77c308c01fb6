// PulseAudio access (also served by PipeWire's Pulse server): the stand-in for the system audio
// facilities of the recorder — per-application capture, the default output's monitor, the
// microphone, device and application lists, and playback for the microphone monitor.
//
// A Connection owns one libpulse threaded main loop and context. Every call blocks until the
// server has answered and may be made from any thread (the main loop's lock serialises them);
// none may be made from inside a libpulse callback. Streams keep their connection alive.
//
//   std::string err;
//   auto pa = pulse::Connection::open("korvalen", &err);
//   auto info = pa->server_info();
//   auto mic = pa->record(info->default_source, {pulse::SampleFormat::S16LE, 48000, 2}, {},
//                         std::chrono::milliseconds(20), &err);
//   std::vector<uint8_t> bytes;
//   mic->read(bytes);   // whatever arrived since the last read
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::platform::pulse {

// Sample formats a stream can carry. Sources in any other format are recorded as F32LE
// (the server converts).
enum class SampleFormat {
    S16LE = 1,
    S24LE,     // packed, 3 bytes per sample
    S24_32LE,  // 24 significant bits in the low bits of a 32-bit word
    S32LE,
    F32LE,
};

std::size_t bytes_per_sample(SampleFormat f);

struct SampleSpec {
    SampleFormat format = SampleFormat::S16LE;
    uint32_t rate = 48000;
    uint32_t channels = 2;

    std::size_t frame_bytes() const { return bytes_per_sample(format) * channels; }
};

struct ServerInfo {
    std::string default_sink;
    std::string default_source;
};

struct SinkInfo {
    uint32_t index = 0;
    std::string name;
    std::string monitor_source;  // name of the source that carries what the sink plays
};

struct SourceInfo {
    uint32_t index = 0;
    std::string name;         // stable id, e.g. "alsa_input.usb-…" or "fakemic"
    std::string description;  // human name; may be empty
    bool is_monitor = false;  // the monitor of a sink (not a microphone)
    bool available = true;    // false when its active port reports "unplugged"
    SampleSpec spec;          // native spec, or F32LE with the native rate/channels
};

// A stream that an application plays (one per playing stream, not per process).
struct SinkInputInfo {
    uint32_t index = 0;
    uint32_t sink = 0;
    std::optional<uint32_t> pid;  // application.process.id
    std::string binary;           // application.process.binary
    std::string app_name;         // application.name
};

class RecordStream {
public:
    virtual ~RecordStream() = default;
    // Appends every byte that has arrived since the last call (gaps the server reports come as
    // zero bytes). Returns false once the stream has ended: its source or monitored stream is
    // gone, or the connection broke.
    virtual bool read(std::vector<uint8_t>& out) = 0;
    virtual const SampleSpec& spec() const = 0;
};

class PlaybackStream {
public:
    virtual ~PlaybackStream() = default;
    // Bytes the server takes now without growing its buffer beyond the requested latency.
    virtual std::size_t writable() = 0;
    // False when the stream has ended.
    virtual bool write(const uint8_t* data, std::size_t bytes) = 0;
    virtual const SampleSpec& spec() const = 0;
};

class Connection {
public:
    // Connects to the default server; nullptr and `error` when none answers.
    static std::unique_ptr<Connection> open(std::string_view client_name, std::string* error);
    virtual ~Connection() = default;

    virtual std::optional<ServerInfo> server_info() = 0;
    virtual std::vector<SinkInputInfo> sink_inputs() = 0;
    virtual std::vector<SourceInfo> sources() = 0;
    virtual std::optional<SinkInfo> sink_by_index(uint32_t index) = 0;
    virtual std::optional<SinkInfo> sink_by_name(const std::string& name) = 0;
    virtual std::optional<SourceInfo> source_by_name(const std::string& name) = 0;

    // Grows whenever a sink input appears, changes or goes away; compare two readings to learn
    // that the list of playing streams may have changed.
    virtual uint64_t sink_input_events() const = 0;

    // Records `source`. With `monitor_sink_input`, `source` must be the monitor of that sink
    // input's sink and only that one stream is recorded. `fragment` is the size of the blocks
    // the server sends (small, so data arrives promptly even from an idle null sink). The stream
    // is never moved to another source: when its source goes away, it ends.
    virtual std::unique_ptr<RecordStream> record(const std::string& source, const SampleSpec& spec,
                                                 std::optional<uint32_t> monitor_sink_input,
                                                 std::chrono::milliseconds fragment, std::string* error) = 0;

    // Plays to `sink` (empty: the default sink) with about `latency` of buffering.
    virtual std::unique_ptr<PlaybackStream> play(const std::string& sink, const SampleSpec& spec,
                                                 std::chrono::milliseconds latency, std::string* error) = 0;
};

}  // namespace korvalen::platform::pulse
