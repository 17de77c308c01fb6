/*
 * Builds a support report in memory: version, system, graphics and processor lines, then the
 * masked config.toml and the scrubbed end of the newest log, packed as gzip.
 * build_diagnostics_report runs diagnostics_text and hands its result to gzip_bytes. Config text
 * is masked line by line, with a ScanState carried along so that a value spread over several lines
 * is treated as one; log text takes a separate path through scrub_log_text. A file that cannot be
 * read becomes a note in the text, so only compression can make the report fail.
 */
#include "cloud/diagnostics.hpp"

#include "cloud/api.hpp"
#include "core/data_files.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace korvalen::cloud {

namespace fs = std::filesystem;

namespace {

// Entries must be lower case, because secret_looking_key lowers the key and then looks for them
// anywhere in it. "API_KEY" matches through "key", and so does a harmless name such as "hotkey".
constexpr std::array<std::string_view, 11> kSecretWords{"token", "secret", "password",  "passwd",  "key", "credential",
                                                        "auth",  "cookie", "signature", "private", "pwd"};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// What is still open at the end of a stretch of TOML value text: a multi-line string, or
// brackets and braces. Carried from line to line.
struct ScanState {
    enum class Str { None, MultiBasic, MultiLiteral } str = Str::None;
    int depth = 0;
    bool open() const { return str != Str::None || depth > 0; }
};

// Advances `st` over one line of value text (comments end the line outside strings).
void scan_value(std::string_view text, ScanState& st) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (st.str == ScanState::Str::MultiBasic) {
            // An escape takes two characters, so an escaped quote cannot start the closing
            // delimiter. At the end of the line i may pass text.size(), which the loop condition
            // handles.
            if (text[i] == '\\') {
                i += 2;
                continue;
            }
            if (text.substr(i, 3) == "\"\"\"") {
                st.str = ScanState::Str::None;
                i += 3;
                continue;
            }
            ++i;
            continue;
        }
        if (st.str == ScanState::Str::MultiLiteral) {
            if (text.substr(i, 3) == "'''") {
                st.str = ScanState::Str::None;
                i += 3;
                continue;
            }
            ++i;
            continue;
        }
        char c = text[i];
        if (c == '#') return;
        // The triple quotes are tested before the single ones; otherwise """ would read as an
        // empty string followed by an opening quote, and the lines after it would not be seen as
        // part of the value.
        if (text.substr(i, 3) == "\"\"\"") {
            st.str = ScanState::Str::MultiBasic;
            i += 3;
            continue;
        }
        if (text.substr(i, 3) == "'''") {
            st.str = ScanState::Str::MultiLiteral;
            i += 3;
            continue;
        }
        if (c == '"') {  // a one-line basic string
            ++i;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        if (c == '\'') {
            ++i;
            while (i < text.size() && text[i] != '\'') ++i;
            ++i;
            continue;
        }
        if (c == '[' || c == '{') ++st.depth;
        // A stray closer is ignored, so depth never goes below zero and cannot cancel a later
        // opener. For "[1, [2]" the depth goes 1, 2, 1 and the value stays open.
        if ((c == ']' || c == '}') && st.depth > 0) --st.depth;
        ++i;
    }
}

// Skips one quoted string starting at text[i]; returns the index after it.
std::size_t skip_string(std::string_view text, std::size_t i) {
    char q = text[i];
    ++i;
    while (i < text.size() && text[i] != q) i += (q == '"' && text[i] == '\\') ? 2 : 1;
    // The clamp covers both an unclosed string and an escape as the last character, so callers can
    // use the result in substr.
    return std::min(i + 1, text.size());
}

// Masks the values of secret-looking keys inside inline tables of one line: after "{" or ","
// inside braces, `key = value` with a secret-looking key gets "***" as value (the value ends at
// the next "," or "}" of its own level).
std::string mask_inline_tables(std::string_view line) {
    // The line is copied piece by piece and only masked values are replaced: a = { token = "x", n
    // = 1 } becomes a = { token = "***", n = 1 }.
    std::string out;
    std::size_t i = 0;
    int braces = 0;  // inline-table depth within this line
    bool expect_key = false;
    while (i < line.size()) {
        char c = line[i];
        if (c == '#' && braces == 0) {
            out.append(line.substr(i));
            break;
        }
        if (c == '"' || c == '\'') {
            std::size_t end = skip_string(line, i);
            out.append(line.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '{') {
            ++braces;
            expect_key = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '}') {
            if (braces > 0) --braces;
            expect_key = false;
            out += c;
            ++i;
            continue;
        }
        if (c == ',' && braces > 0) {
            expect_key = true;
            out += c;
            ++i;
            continue;
        }
        if (expect_key && braces > 0 && !is_ws(c)) {
            expect_key = false;
            // The key: up to "=" outside strings.
            std::size_t k = i;
            while (k < line.size() && line[k] != '=' && line[k] != '}' && line[k] != ',') {
                if (line[k] == '"' || line[k] == '\'')
                    k = skip_string(line, k);
                else
                    ++k;
            }
            // No "=" came before the comma, brace or end, so there is nothing to mask. The
            // stopping character is left for the main loop, which keeps the brace count.
            if (k >= line.size() || line[k] != '=') {
                out.append(line.substr(i, k - i));
                i = k;
                continue;
            }
            std::string_view key = line.substr(i, k - i);
            out.append(key);
            out += '=';
            i = k + 1;
            // A plain key's value goes back to the main loop, which is how a nested table gets its
            // own keys checked: in { settings = { secret_key = "x" } } the second brace sets
            // expect_key again.
            if (!secret_looking_key(util::trim(key))) continue;
            // The value: to the next "," or "}" of this level.
            int depth = 0;
            // Commas inside a nested array or table belong to the value: for keys = [1, 2], n = 3
            // the scan stops at the second comma and the whole array is replaced.
            std::size_t v = i;
            while (v < line.size()) {
                char d = line[v];
                if (d == '"' || d == '\'') {
                    v = skip_string(line, v);
                    continue;
                }
                if (d == '[' || d == '{') ++depth;
                if ((d == ']' || d == '}') && depth > 0) {
                    --depth;
                    ++v;
                    continue;
                }
                if (depth == 0 && (d == ',' || d == '}')) break;
                ++v;
            }
            // The masked value keeps the spacing around it.
            std::string_view value = line.substr(i, v - i);
            std::size_t lead = 0, trail = value.size();
            while (lead < value.size() && is_ws(value[lead])) ++lead;
            while (trail > lead && is_ws(value[trail - 1])) --trail;
            out.append(value.substr(0, lead));
            out += "\"***\"";
            out.append(value.substr(trail));
            i = v;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Reads the whole file as raw bytes. error is written only on failure, so the caller passes an
// empty string and tests it afterwards; an empty result alone can also mean an empty file.
std::string read_file(const fs::path& p, std::string& error) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        error = std::error_code(errno, std::generic_category()).message();
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // The test is on in, not ss: copying an empty file sets the fail bit of ss, and that is no
    // read error.
    if (in.bad()) {
        error = "read error";
        return {};
    }
    return ss.str();
}

// A missing os-release file is not an error here: err is dropped and the name becomes "Linux
// (unknown)". If uname fails, the kernel part is left out.
std::string os_text() {
    std::string pretty;
    std::string err;
    std::string release = read_file("/etc/os-release", err);
    std::istringstream lines(release);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("PRETTY_NAME=")) {
            pretty = line.substr(12);
            if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\''))
                pretty = pretty.substr(1, pretty.size() - 2);
        }
    }
    utsname u{};
    std::string kernel = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "";
    std::string text = pretty.empty() ? "Linux (unknown)" : pretty;
    if (!kernel.empty()) text += " (" + kernel + ")";
    return std::string(util::trim(text));
}

// Picks the file in the logs folder whose name starts with "app.log" and whose write time is
// newest, then appends its scrubbed tail. When there is no such file or it cannot be read, a note
// in brackets takes the place of the log.
void append_log_section(std::string& out, const fs::path& data_dir) {
    std::error_code ec;
    fs::directory_iterator it(data_dir / core::kLogsFolder, ec);
    if (ec) {
        out += "(no log files found)\n";
        return;
    }
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        if (!entry.path().filename().string().starts_with("app.log")) continue;
        std::error_code te;
        auto t = entry.last_write_time(te);
        if (te) continue;
        // The first candidate is taken through !newest, since real times may lie before the
        // default file_time_type value. On equal times the entry visited later wins.
        if (!newest || t >= newest_time) {
            newest = entry.path();
            newest_time = t;
        }
    }
    if (!newest) {
        out += "(no log files found)\n";
        return;
    }
    std::string err;
    std::string bytes = read_file(*newest, err);
    if (!err.empty()) {
        out += "(could not read " + newest->string() + ": " + err + ")\n";
        return;
    }
    std::string_view tail(bytes);
    // The cut counts bytes and may fall inside a UTF-8 character, so utf8_lossy runs after it. A
    // file of 819,201 bytes loses its first byte.
    if (tail.size() > kDiagnosticsLogTailBytes) tail = tail.substr(tail.size() - kDiagnosticsLogTailBytes);
    out += scrub_log_text(strict_json::utf8_lossy(tail));
}

}  // namespace

bool secret_looking_key(std::string_view key) {
    std::string k = util::ascii_lower(key);
    for (auto w : kSecretWords)
        if (k.find(w) != std::string::npos) return true;
    return false;
}

std::string redact_config_line(std::string_view line) {
    // Only the first "=" splits the line, so one inside the value does not matter: api_key = "a=b"
    // # note becomes api_key = "***", with the trailing comment dropped too.
    auto eq = line.find('=');
    std::string_view key = util::trim(eq == std::string_view::npos ? line : line.substr(0, eq));
    if (secret_looking_key(key)) {
        std::size_t indent = 0;
        while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
        return std::string(line.substr(0, indent)) + std::string(key) + " = \"***\"";
    }
    if (line.find('{') != std::string_view::npos) return mask_inline_tables(line);
    return std::string(line);
}

std::string redact_config_text(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    ScanState carry;        // open value of the previous lines
    bool dropping = false;  // the open value belongs to a masked key
    bool first = true;
    for (auto l : lines) {
        if (carry.open()) {
            // A continuation line of a multi-line value.
            scan_value(l, carry);
            // The line was scanned first, so the one that closes a masked value is dropped with
            // the rest. token = """ followed by two lines, the second of them """, leaves just
            // token = "***".
            if (dropping) continue;
            if (!first) out += '\n';
            first = false;
            // carry.str is the state after this line. Outside a string, a row such as { token =
            // "x" }, in an array spread over lines is still masked.
            out += carry.str == ScanState::Str::None ? mask_inline_tables(l) : std::string(l);
            continue;
        }
        std::string masked = redact_config_line(l);
        auto eq = l.find('=');
        bool was_masked = secret_looking_key(util::trim(eq == std::string_view::npos ? l : l.substr(0, eq)));
        if (eq != std::string_view::npos) scan_value(l.substr(eq + 1), carry);
        // Set anew on each line that starts outside an open value, so dropping ends with the value
        // it was set for.
        dropping = was_masked && carry.open();
        if (!first) out += '\n';
        first = false;
        out += masked;
    }
    return out;
}

std::string scrub_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    auto starts = [&](std::size_t at, std::string_view w) {
        return text.size() - at >= w.size() && util::ascii_lower(text.substr(at, w.size())) == w;
    };
    while (i < text.size()) {
        if (starts(i, "bearer ")) {
            out.append(text.substr(i, 7));
            i += 7;
            std::size_t j = i;
            while (j < text.size() && !is_ws(text[j]) && text[j] != '"' && text[j] != '\'') ++j;
            if (j > i) out += "***";
            i = j;
            continue;
        }
        if (starts(i, "http://") || starts(i, "https://")) {
            std::size_t j = i;
            while (j < text.size() && !is_ws(text[j]) && text[j] != '"' && text[j] != '\'' && text[j] != '?') ++j;
            // The address is kept up to "?", so the log still shows where a request went; the
            // rest, up to a space or quote, is dropped.
            out.append(text.substr(i, j - i));
            if (j < text.size() && text[j] == '?') {
                out += "?<redacted>";
                while (j < text.size() && !is_ws(text[j]) && text[j] != '"' && text[j] != '\'') ++j;
            }
            i = j;
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string gpu_text(const std::optional<platform::gpu::Adapter>& adapter) {
    if (!adapter) return "unknown";
    const std::string& driver = adapter->driver;
    if (adapter->vendor == 0) return driver.empty() ? "unknown" : driver;
    std::string out = fmt::format("PCI {:04x}:{:04x}", adapter->vendor, adapter->device);
    if (!driver.empty()) out += " (" + driver + ")";
    return out;
}

std::string diagnostics_text(const fs::path& data_dir) {
    std::string out = "==== Korvalen Diagnostics ====\n";
    out += std::string("app_version: ") + kAppVersion + "\n";
    out += "os: " + os_text() + "\n";
    out += "gpu: " + gpu_text(platform::gpu::first_render_adapter()) + "\n";
    out += "cpu_cores: " + std::to_string(std::thread::hardware_concurrency()) + "\n";
    out += "\n==== config.toml (secrets redacted) ====\n";
    std::string err;
    std::string config = read_file(data_dir / core::kConfigFile, err);
    if (!err.empty()) {
        out += "(could not read config.toml: " + err + ")\n";
    } else {
        out += redact_config_text(strict_json::utf8_lossy(config));
    }
    out += "\n==== log (most recent, last " + std::to_string(kDiagnosticsLogTailBytes / 1024) + " KB) ====\n";
    append_log_section(out, data_dir);
    return out;
}

core::Result<std::vector<char>> gzip_bytes(std::string_view data) {
    z_stream zs{};
    // windowBits 15 + 16: a gzip wrapper with an empty header (no name, mtime 0, OS unknown).
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return core::Error{core::Errc::Internal, std::string("gzip diagnostics: ") + (zs.msg ? zs.msg : "init failed")};
    gz_header header{};
    header.os = 255;
    (void)deflateSetHeader(&zs, &header);
    // deflateBound is asked after the level and header are set, as its result depends on them.
    // With that much room a single deflate call with Z_FINISH can finish, so anything but
    // Z_STREAM_END is an error.
    std::vector<char> out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) {
        std::string why = zs.msg ? zs.msg : "deflate " + std::to_string(rc);
        deflateEnd(&zs);
        return core::Error{core::Errc::Internal, "gzip finish: " + why};
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

core::Result<DiagnosticsReport> build_diagnostics_report(const fs::path& data_dir) {
    std::string text = diagnostics_text(data_dir);
    auto gz = gzip_bytes(text);
    // Passes on the zlib error; a file that could not be read is already a note in the text.
    if (!gz) return gz.error();
    return DiagnosticsReport{std::string(gz->begin(), gz->end()), kDiagnosticsFileName};
}

}  // namespace korvalen::cloud
