// The diagnostics report the user sends to support: one gzip-compressed text,
// "diagnostics.log.gz", built in memory and never stored.
//
// Text (UTF-8, "\n" line ends):
//   ==== Korvalen Diagnostics ====
//   app_version: <the build's version, e.g. 0.1.0>
//   os: <PRETTY_NAME of /etc/os-release> (<kernel release>)
//   gpu: <the first render node's adapter: "PCI <vendor>:<device> (<driver>)", or "unknown">
//   cpu_cores: <logical processors>
//
//   ==== config.toml (secrets redacted) ====
//   <config.toml as stored, every secret-looking value masked>
//   ==== log (most recent, last 800 KB) ====
//   <the last 819,200 bytes of the newest logs/app.log*, account tokens and signed query
//    strings scrubbed>
//
// Masking: a line whose key (the text before the first "=") contains a secret-looking word
// (token, secret, password, passwd, key, credential, auth, cookie, signature, pwd,
// private) becomes `<indent><key> = "***"`; a line without "=" that contains one is masked as
// a whole. A masked value that continues on later lines (a multi-line string or array) loses
// those lines too. Inside inline tables (`backend = { settings = { secret_key = "x" } }`) each
// secret-looking key keeps its name and gets "***" as value.
//
// Example:
//   auto report = cloud::build_diagnostics_report(settings::data_dir());
//   if (report) post(report->bytes, report->file_name);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/gpu/adapter.hpp"
#include "util/result.hpp"

namespace korvalen::cloud {

inline constexpr const char* kDiagnosticsFileName = "diagnostics.log.gz";
inline constexpr std::size_t kDiagnosticsLogTailBytes = 800 * 1024;

struct DiagnosticsReport {
    std::string bytes;      // one gzip member, level 6, no name, mtime 0
    std::string file_name;  // "diagnostics.log.gz"
};

// Builds the report from `data_dir` (config.toml and logs/). Fails only when compressing fails
// ("gzip diagnostics: {}" / "gzip finish: {}").
core::Result<DiagnosticsReport> build_diagnostics_report(const std::filesystem::path& data_dir);

// The "gpu:" line's value for an adapter (that of the first render node, the one the recorder's
// card paths use): "PCI 1002:73bf (amdgpu)"; without PCI ids the driver alone; "unknown" without
// an adapter.
std::string gpu_text(const std::optional<platform::gpu::Adapter>& adapter);

// The uncompressed text (tests, and the builder itself).
std::string diagnostics_text(const std::filesystem::path& data_dir);

// The masking of config.toml: whole text (lines split at "\n", a "\r" before it dropped, no
// extra empty line for a final line feed, joined by "\n") and one line on its own.
std::string redact_config_text(std::string_view text);
std::string redact_config_line(std::string_view line);
// True when a settings key looks like it holds a secret (ASCII case ignored).
bool secret_looking_key(std::string_view key);

// The log tail with secrets that may have slipped into it scrubbed: "Bearer <x>" becomes
// "Bearer ***" and the query of every http(s) address is replaced by "?<redacted>" (presigned
// addresses carry their signature there).
std::string scrub_log_text(std::string_view text);

// gzip (RFC 1952) at level 6 with an empty header (no name, mtime 0).
// Fails (Internal) only when zlib does.
core::Result<std::vector<char>> gzip_bytes(std::string_view data);

}  // namespace korvalen::cloud
