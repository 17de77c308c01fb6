#include "commands/cloud_records/cloud_records.hpp"

// The records are header-only; this unit checks that every one of them has a writer.
namespace korvalen::commands {
static_assert(strict_json::HasCodec<CloudUser>);
static_assert(strict_json::HasCodec<GuildInfo>);
static_assert(strict_json::HasCodec<CloudRecordingDetail>);
static_assert(strict_json::HasCodec<CloudRecording>);
static_assert(strict_json::HasCodec<BulkDeleteResult>);
static_assert(strict_json::HasCodec<PlaybackUrls>);
static_assert(strict_json::HasCodec<DiagnosticsUploadResult>);
static_assert(strict_json::HasCodec<UpdateCheck>);
}  // namespace korvalen::commands
