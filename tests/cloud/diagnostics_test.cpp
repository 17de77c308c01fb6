// The diagnostics report: secrets masked in the settings (also inside inline tables and in
// values that run over several lines), the newest log's tail by bytes, scrubbed of tokens and
// signed query strings, and a gzip member that inflates back to the text.
#include "cloud/diagnostics.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

using namespace korvalen;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

namespace {

// Inflates a whole gzip member in one call. The text has to fit the 4 MiB buffer (1 << 22); a
// longer one would not reach Z_STREAM_END and would fail the check.
std::string gunzip(const std::string& gz) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper, so a bare
    // zlib stream fails here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out(1 << 22, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END is returned only after the checksum and length in the gzip trailer matched, so
    // this checks more than the decoded bytes.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// Replaces an existing file and creates missing parent folders. The temporary stream closes at the
// end of its statement, so the content can be read by path once this returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct LineCase {
    // Becomes part of the test's name through the generator below, so it has to be unique and made
    // of letters and digits only.
    const char* name;
    const char* line;
    const char* masked;
};

class RedactLine : public testing::TestWithParam<LineCase> {};

TEST_P(RedactLine, MasksByTheKeyAlone) { EXPECT_EQ(cloud::redact_config_line(GetParam().line), GetParam().masked); }

// The key decides, whatever its letter case, and a masked value becomes the string "***" even
// where it was a number; spacing around the equals sign is evened out and a trailing comment goes.
// A line without an equals sign is taken as a key as a whole, so "[tokens]" gains a value. In
// inline tables each inner key is judged by itself, and a comma or equals sign inside quotes does
// not start a new entry: "a, token = b" stays a label.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactLine,
    testing::Values(
        LineCase{"AuthToken", R"(auth_token = "abc.def")", R"(auth_token = "***")"},
        LineCase{"AuthTokenId", "auth_token_id = 42", R"(auth_token_id = "***")"},
        LineCase{"IndentedPasswordWithComment", R"(  Password = "hunter2" # mine)", R"(  Password = "***")"},
        LineCase{"ApiKey", R"(api_key="k-123")", R"(api_key = "***")"},
        LineCase{"Credentials", R"(aws_credentials = "x")", R"(aws_credentials = "***")"},
        LineCase{"TableHeadingWithoutEquals", "[tokens]", R"([tokens] = "***")"},
        LineCase{"CommentMentioningPassword", "# the password is below", R"(# the password is below = "***")"},
        LineCase{"ClientIdStays", R"(client_id = "c-1")", R"(client_id = "c-1")"},
        LineCase{"SecretValueUnderHarmlessKeyStays", R"(name = "my password")", R"(name = "my password")"},
        LineCase{
            "InlineTable",
            R"(backend = { kind = "s3", settings = { bucket = "b", secret_access_key = "SK", access_key_id = "AK" } })",
            R"(backend = { kind = "s3", settings = { bucket = "b", secret_access_key = "***", access_key_id = "***" } })"},
        LineCase{"InlineTableQuotedComma", R"(x = { label = "a, token = b", token = "T" })",
                 R"(x = { label = "a, token = b", token = "***" })"},
        LineCase{"EmptyLine", "", ""}),
    [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// CRLF becomes LF, the blank line between entries stays, and the line end after the last entry is
// dropped.
TEST(RedactText, LineEndsAndValuesOverSeveralLines) {
    EXPECT_EQ(cloud::redact_config_text("a = 1\r\nauth_token = \"t\"\r\n\r\nb = 2\n"),
              "a = 1\nauth_token = \"***\"\n\nb = 2");
    EXPECT_EQ(cloud::redact_config_text(""), "");
    // A masked value that goes on over later lines takes them with it.
    EXPECT_EQ(cloud::redact_config_text("secret = \"\"\"line1\nline2\"\"\"\nafter = 1"), "secret = \"***\"\nafter = 1");
    // The value ends at its closing bracket, not at the first line end: four lines shrink to one,
    // and "after" must survive.
    EXPECT_EQ(cloud::redact_config_text("tokens = [\n  \"t1\",\n  \"t2\",\n]\nafter = 1"),
              "tokens = \"***\"\nafter = 1");
    // An unmasked array of inline tables keeps its lines but loses the secrets in them.
    EXPECT_EQ(cloud::redact_config_text("games = [\n  { version = \"retail\", password = \"p\" },\n]"),
              "games = [\n  { version = \"retail\", password = \"***\" },\n]");
}

// A token ends at the next space, so "ok" stays. An address loses everything after its question
// mark, whatever the parameters are called, and one without a query is left as it is.
TEST(ScrubLog, TokensAndSignedAddresses) {
    EXPECT_EQ(cloud::scrub_log_text("GET /me Authorization: Bearer abc.def ok"),
              "GET /me Authorization: Bearer *** ok");
    EXPECT_EQ(cloud::scrub_log_text("PUT http://127.0.0.1:9/storage/r/1?X-Amz-Signature=s3cr3t done"),
              "PUT http://127.0.0.1:9/storage/r/1?<redacted> done");
    EXPECT_EQ(cloud::scrub_log_text("plain https://x.example/a line"), "plain https://x.example/a line");
}

class DiagnosticsReport : public testing::Test {
protected:
    test::TempDir tmp{"korvalen-diag"};
};

TEST_F(DiagnosticsReport, HoldsSummaryMaskedSettingsAndTheNewestLogTail) {
    // The same token stands in the settings and in the log below, so the one search for it in the
    // report covers both the masking and the scrubbing.
    write(tmp / "config.toml", "language = \"de\"\n[recorder]\nauth_token = \"tok-SECRET\"\nclient_id = \"c-1\"\n");
    std::string old_log = "old log\n";
    write(tmp / "logs" / "app.log.2024-01-01", old_log);
    write(tmp / "logs" / "other.txt", "never taken");
    // The newest log: more than the cap, a token and a presigned address near its end.
    std::string newest(cloud::kDiagnosticsLogTailBytes + 10, 'x');
    // These lines stand at the end so that they fall inside the tail. Further up they would be cut
    // off, and the checks for missing secrets would pass without any scrubbing.
    newest += "\nPUT https://s3.example/p?X-Amz-Signature=SIG\nBearer tok-SECRET\n";
    write(tmp / "logs" / "app.log.2024-01-02", newest);
    // Both logs were written moments apart; two hours make their order by modification time
    // certain.
    fs::last_write_time(tmp / "logs" / "app.log.2024-01-01", fs::file_time_type::clock::now() - std::chrono::hours(2));

    auto report = cloud::build_diagnostics_report(tmp.path());
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_EQ(report->file_name, "diagnostics.log.gz");
    // A gzip header has at least ten bytes, so the byte checks that follow stay in range.
    ASSERT_GE(report->bytes.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(report->bytes[0]), 0x1f);
    // A fixed time keeps the header from changing with the moment the report is built.
    EXPECT_EQ(report->bytes.substr(4, 4), std::string(4, '\0'));  // modification time 0
    std::string text = gunzip(report->bytes);

    EXPECT_TRUE(text.starts_with("==== Korvalen Diagnostics ====\napp_version: 0.1.0\nos: ")) << text.substr(0, 200);
    // The machine's own adapter, as the recorder's card paths find it.
    EXPECT_THAT(text, HasSubstr("\ngpu: " + cloud::gpu_text(platform::gpu::first_render_adapter()) + "\ncpu_cores: "));
    // One unbroken piece from heading to heading, so nothing extra can slip in between the
    // settings and the log section.
    EXPECT_THAT(text,
                HasSubstr("\n==== config.toml (secrets redacted) ====\nlanguage = \"de\"\n[recorder]\n"
                          "auth_token = \"***\"\nclient_id = \"c-1\"\n==== log (most recent, last 800 KB) ====\n"));
    EXPECT_THAT(text, Not(HasSubstr("tok-SECRET")));
    EXPECT_THAT(text, Not(HasSubstr("SIG")));
    EXPECT_THAT(text, Not(HasSubstr("old log")));
    EXPECT_THAT(text, Not(HasSubstr("never taken")));
    // Proves that the line with the signed address was in the tail and was rewritten, not merely
    // left out.
    EXPECT_THAT(text, HasSubstr("?<redacted>"));
    // The log section is the tail of the newest file, cut by bytes.
    auto log_at = text.find("KB) ====\n") + 9;
    // At most, not exactly: scrubbing shortens the text, for example "tok-SECRET" (10 characters)
    // to "***".
    EXPECT_LE(text.size() - log_at, cloud::kDiagnosticsLogTailBytes);
}

// The ids are printed as four lowercase hex digits, vendor before device, with the driver in
// brackets if there is one. Without ids the driver stands alone, and without either, as without an
// adapter, the text is "unknown".
TEST(DiagnosticsGpu, NamesTheAdapterByPciIdsAndDriver) {
    using platform::gpu::Adapter;
    struct Case {
        std::optional<Adapter> adapter;
        const char* text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {Adapter{"renderD128", 0x1002, 0x73bf, "amdgpu", {}}, "PCI 1002:73bf (amdgpu)"},
             {Adapter{"renderD129", 0x8086, 0x46a6, "", {}}, "PCI 8086:46a6"},
             {Adapter{"renderD128", 0, 0, "panfrost", {}}, "panfrost"},  // not on PCI
             {Adapter{"renderD128", 0, 0, "", {}}, "unknown"},
             {std::nullopt, "unknown"},
         })
        EXPECT_EQ(cloud::gpu_text(c.adapter), c.text) << c.text;
}

// The folder is empty here. Neither gap makes the report fail; each leaves a note in its own
// section.
TEST_F(DiagnosticsReport, MissingFilesBecomeTextsInTheReport) {
    std::string text = cloud::diagnostics_text(tmp.path());
    EXPECT_THAT(text, HasSubstr("(could not read config.toml: "));
    EXPECT_TRUE(text.ends_with("KB) ====\n(no log files found)\n")) << text;
}

TEST_F(DiagnosticsReport, ALogOfExactlyTheCapIsTakenWhole) {
    write(tmp / "config.toml", "");
    write(tmp / "logs" / "app.log", std::string(cloud::kDiagnosticsLogTailBytes, 'a'));
    std::string text = cloud::diagnostics_text(tmp.path());
    EXPECT_THAT(text, HasSubstr("====\n\n==== log"));  // an empty settings body
    EXPECT_TRUE(text.ends_with("KB) ====\n" + std::string(cloud::kDiagnosticsLogTailBytes, 'a')));
    // One byte over the cap: the "b" is the oldest byte and has to go. Since the heading is part
    // of the expected ending, a "b" left between it and the log would fail the check.
    write(tmp / "logs" / "app.log", "b" + std::string(cloud::kDiagnosticsLogTailBytes, 'a'));
    EXPECT_TRUE(cloud::diagnostics_text(tmp.path())
                    .ends_with("KB) ====\n" + std::string(cloud::kDiagnosticsLogTailBytes, 'a')));
}

}  // namespace
