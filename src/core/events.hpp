// The events the native side sends to the page, each declared here once: its name and the record
// of its payload. Emitters send them only through `emit<E>` (no event name is written anywhere
// else), and the type generator describes every event of `AllEvents` to the page (`Events` in
// ui/src/api/generated/commands.ts), so the page reads the very records written here.
//
//   core::emit<core::CloudUploadEvent>(sink, progress);   // "cloud-upload" with its JSON payload
//   core::emit<core::LibraryChangedEvent>(sink);          // "library-changed", payload null
//
//   event               payload                  sent by
//   "library-changed"   none                     the orchestrator (rows inserted or finished)
//   "window-hidden"     none                     the window handlers (minimised, hidden to tray)
//   "mic-level"         number (dB)              the microphone preview
//   "update:progress"   UpdateDownloadProgress   the update download (once per chunk)
//   "cloud-upload"      CloudUploadProgress      the upload engine, through the cloud commands
//   "reparse-phases"    ReparsePhasesProgress    the re-analysis commands
//   "recording-failed"  RecordingFailure         the orchestrator (a recording cannot start or write)
//   "startup-notice"    StartupNotice            the shell (sticky: also sent to pages that connect later)
//
// Payload records are written with the strict record layer (keys in declaration order, an
// optional marked SkipIfNone left out when empty).
#pragma once

#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace korvalen::core {

// The payload of an event that carries none: written as null.
struct NoPayload {};

// ---- Payload records ----------------------------------------------------------------------

// One step of the update download: bytes received so far and the announced length.
struct UpdateDownloadProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // the reply's Content-Length; null when not announced
};

// Where an interrupted upload can be resumed; both members hold the cloud record id.
struct UploadResumeRef {
    CloudRecordId record_id;
    std::string tus_location;
};

// Where an upload stands. No word for a cancelled or failed upload: the command that started
// it fails instead.
struct UploadStatusWords {
    static constexpr std::string_view name = "UploadStatus";
    static constexpr std::array<std::string_view, 5> words{"preparing", "uploading", "paused", "finalizing",
                                                           "uploaded"};
};
using UploadStatus = strict_json::Word<UploadStatusWords>;

// How one upload progresses; `record_id` and `tus` are left out when unset.
struct CloudUploadProgress {
    RecordingId id;
    std::uint64_t uploaded = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t total = 0;
    UploadStatus status;
    std::optional<CloudRecordId> record_id;
    std::optional<UploadResumeRef> tus;
};

// One step of the phase re-analysis: "start" before the first recording, then per recording
// "phases" (it gained phase markers), "updated" (written without gaining any), "nochange" or
// "noclog" (its slice is missing).
struct ReparseStatusWords {
    static constexpr std::string_view name = "ReparseStatus";
    static constexpr std::array<std::string_view, 5> words{"start", "phases", "updated", "nochange", "noclog"};
};
using ReparseStatus = strict_json::Word<ReparseStatusWords>;

// The re-analysis' progress; members in ascending byte order of their names.
struct ReparsePhasesProgress {
    std::uint32_t current = 0;
    std::string label;
    std::uint32_t no_clog = 0;
    ReparseStatus status;
    std::uint32_t total = 0;
    std::uint32_t updated = 0;
};

// A recording, manual or automatic, that cannot go on (its file cannot be written, its capture
// failed) or cannot start; members in ascending byte order of their names.
struct RecordingFailure {
    std::string error;  // the recording path's error text
    RecordingId id;     // the recording's library row
    std::string title;
};

// What a start-up notice is about: "library-busy" (the start waited for another program's lock
// on the library), "library-read-only" (the library was opened read-only), "library-recovered"
// (a damaged library was kept aside), "recordings-dir-refused" (the recordings folder is not
// served).
struct StartupNoticeKindWords {
    static constexpr std::string_view name = "StartupNoticeKind";
    static constexpr std::array<std::string_view, 4> words{"library-busy", "library-read-only", "library-recovered",
                                                           "recordings-dir-refused"};
};
using StartupNoticeKind = strict_json::Word<StartupNoticeKindWords>;

// Something the start-up did that the user should know. The page words each kind in its own
// language around `detail`; `message` is the whole account in the program's words, for the log.
struct StartupNotice {
    StartupNoticeKind kind;
    std::string message;  // complete, shown as it stands
    // The folder refused, the name the damaged library was kept as, the seconds waited for the
    // library, the read-only library's path.
    std::string detail;
};

// ---- The events ---------------------------------------------------------------------------

struct LibraryChangedEvent {
    static constexpr std::string_view name = "library-changed";
    using Payload = NoPayload;
};
struct WindowHiddenEvent {
    static constexpr std::string_view name = "window-hidden";
    using Payload = NoPayload;
};
struct MicLevelEvent {
    static constexpr std::string_view name = "mic-level";
    using Payload = float;  // dB, written in the shortest form that reads back the same
};
struct UpdateProgressEvent {
    static constexpr std::string_view name = "update:progress";
    using Payload = UpdateDownloadProgress;
};
struct CloudUploadEvent {
    static constexpr std::string_view name = "cloud-upload";
    using Payload = CloudUploadProgress;
};
struct ReparsePhasesEvent {
    static constexpr std::string_view name = "reparse-phases";
    using Payload = ReparsePhasesProgress;
};
struct RecordingFailedEvent {
    static constexpr std::string_view name = "recording-failed";
    using Payload = RecordingFailure;
};
struct StartupNoticeEvent {
    static constexpr std::string_view name = "startup-notice";
    using Payload = StartupNotice;
};

// Every event, for the type generator.
using AllEvents = std::tuple<LibraryChangedEvent, WindowHiddenEvent, MicLevelEvent, UpdateProgressEvent,
                             CloudUploadEvent, ReparsePhasesEvent, RecordingFailedEvent, StartupNoticeEvent>;

// The JSON text of a payload.
template <class E>
std::string event_payload(const typename E::Payload& p) {
    using P = typename E::Payload;
    if constexpr (std::is_same_v<P, NoPayload>) {
        return "null";
    } else if constexpr (std::is_floating_point_v<P>) {
        return fmt::format("{}", p);
    } else {
        return strict_json::to_text(p);
    }
}

template <class E>
void emit(EventSink& sink, const typename E::Payload& p) {
    sink.emit(E::name, event_payload<E>(p));
}
template <class E>
requires std::is_same_v<typename E::Payload, NoPayload>
void emit(EventSink& sink) { sink.emit(E::name, "null"); }

}  // namespace korvalen::core

// ---- Records ------------------------------------------------------------------------------

template <>
struct korvalen::strict_json::Record<korvalen::core::UpdateDownloadProgress> {
    using R = korvalen::core::UpdateDownloadProgress;
    static constexpr std::string_view name = "UpdateDownloadProgress";
    static constexpr auto fields = std::make_tuple(field("downloaded", &R::downloaded), field("total", &R::total));
};

template <>
struct korvalen::strict_json::Record<korvalen::core::UploadResumeRef> {
    using R = korvalen::core::UploadResumeRef;
    static constexpr std::string_view name = "UploadResumeRef";
    static constexpr auto fields =
        std::make_tuple(field("record_id", &R::record_id), field("tus_location", &R::tus_location));
};

template <>
struct korvalen::strict_json::Record<korvalen::core::CloudUploadProgress> {
    using R = korvalen::core::CloudUploadProgress;
    static constexpr std::string_view name = "CloudUploadProgress";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("uploaded", &R::uploaded), field("confirmed", &R::confirmed),
                        field("total", &R::total), field("status", &R::status),
                        field("record_id", &R::record_id, Need::SkipIfNone), field("tus", &R::tus, Need::SkipIfNone));
};

template <>
struct korvalen::strict_json::Record<korvalen::core::ReparsePhasesProgress> {
    using R = korvalen::core::ReparsePhasesProgress;
    static constexpr std::string_view name = "ReparsePhasesProgress";
    static constexpr auto fields =
        std::make_tuple(field("current", &R::current), field("label", &R::label), field("no_clog", &R::no_clog),
                        field("status", &R::status), field("total", &R::total), field("updated", &R::updated));
};

template <>
struct korvalen::strict_json::Record<korvalen::core::RecordingFailure> {
    using R = korvalen::core::RecordingFailure;
    static constexpr std::string_view name = "RecordingFailure";
    static constexpr auto fields =
        std::make_tuple(field("error", &R::error), field("id", &R::id), field("title", &R::title));
};

template <>
struct korvalen::strict_json::Record<korvalen::core::StartupNotice> {
    using R = korvalen::core::StartupNotice;
    static constexpr std::string_view name = "StartupNotice";
    static constexpr auto fields =
        std::make_tuple(field("kind", &R::kind), field("message", &R::message), field("detail", &R::detail));
};
