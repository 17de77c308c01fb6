// The program's command wiring: every command declared once, in its area, with where it runs;
// every command and event described with its types and every command given its page wrapper.
#include "commands/all/all_commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvalen::commands {
namespace {

TEST(AllCommands, DeclaresEveryCommandOnceWithWhereItRuns) {
    CommandRegistry r;
    register_all_commands(r, {});

    EXPECT_EQ(r.duplicate_registrations(), std::vector<std::string>{}) << "a name registered twice";
    const std::vector<std::string> names = r.names();
    EXPECT_GT(names.size(), 80u);
    std::set<std::string> on_main;
    for (const auto& name : names) {
        const auto runs = r.runs_on(name);
        ASSERT_TRUE(runs.has_value()) << name;
        if (*runs == RunOn::Main) on_main.insert(name);
    }
    // The main loop runs only the short commands that must run there; everything else is a task.
    EXPECT_EQ(on_main,
              (std::set<std::string>{"cloud_resumable_uploads", "open_log_dir", "update_preview_cover_slots"}));
    EXPECT_FALSE(r.runs_on("no_such_command").has_value());
    EXPECT_EQ(r.max_body("no_such_command"), kDefaultMaxBody);
}

TEST(AllCommands, TheGeneratedTypesDescribeEveryCommandAndEvent) {
    CommandRegistry r;
    register_all_commands(r, {});
    const std::string ts = r.typescript();

    for (const auto& name : r.names()) {
        const std::string entry = "  \"" + name + "\": { args: ";
        const auto at = ts.find(entry);
        ASSERT_NE(at, std::string::npos) << name;
        const std::string line = ts.substr(at, ts.find('\n', at) - at);
        // An untyped registration would be described as "Record<string, unknown>" / "unknown".
        EXPECT_EQ(line.find("Record<string, unknown>"), std::string::npos) << line;
        EXPECT_EQ(line.find("result: unknown"), std::string::npos) << line;
    }
    // Every event with its payload record; the ids in them are the branded ones.
    for (const char* event :
         {"  \"library-changed\": null;\n", "  \"window-hidden\": null;\n", "  \"mic-level\": number;\n",
          "  \"update:progress\": UpdateDownloadProgress;\n", "  \"cloud-upload\": CloudUploadProgress;\n",
          "  \"reparse-phases\": ReparsePhasesProgress;\n", "  \"recording-failed\": RecordingFailure;\n",
          "  \"startup-notice\": StartupNotice;\n"}) {
        EXPECT_NE(ts.find(event), std::string::npos) << event;
    }
    EXPECT_NE(ts.find("export interface CloudUploadProgress {\n  id: RecordingId;\n  uploaded: number;\n"
                      "  confirmed: number;\n  total: number;\n  status: UploadStatus;\n"
                      "  record_id?: CloudRecordId | null;\n  tus?: UploadResumeRef | null;\n}"),
              std::string::npos);
    EXPECT_NE(ts.find("export interface UploadResumeRef {\n  record_id: CloudRecordId;\n  tus_location: string;\n}"),
              std::string::npos);
    EXPECT_NE(ts.find("export interface RecordingFailure {\n  error: string;\n  id: RecordingId;\n  title: string;\n}"),
              std::string::npos);
    // Spot checks of records that the page reads field by field, in their key order.
    EXPECT_NE(ts.find("\"cloud_get_me\": { args: Record<string, never>; result: CloudUser }"), std::string::npos);
    EXPECT_NE(
        ts.find("export interface CloudUser {\n  id: number;\n  name: string;\n  email: string;\n  role: string;\n"
                "  release_channel: string | null;\n  plan: Plan | null;\n"),
        std::string::npos);
    EXPECT_NE(ts.find("export interface CloudClipArgs {\n  recordingId: CloudRecordId;\n  startSecs: number;\n  "
                      "endSecs: number;\n"
                      "  title: string;\n  guildId?: number | null;\n  visibility?: string | null;\n}"),
              std::string::npos);
    // Which id is which: a library row's own id, its cloud link and its clip source.
    EXPECT_NE(ts.find("export interface RecordingRow {\n  id: RecordingId;\n"), std::string::npos);
    for (const char* member :
         {"  cloud_record_id: CloudRecordId | null;\n",
          "  recorder_tech: RecordingTech | null;\n"
          "  source_recording_id: RecordingId | null;\n",
          "  perspective_ids: CloudRecordId[];\n  clip_ids: CloudRecordId[];\n"
          "  pull_clip_ids: CloudRecordId[];\n  client_recording_id: RecordingId | null;\n",
          // A talent entry is a fixed triple.
          "  talents: [number, number, number][];\n",
          "export interface RelinkPair {\n  local_id: RecordingId;\n  cloud_id: CloudRecordId;\n}"}) {
        EXPECT_NE(ts.find(member), std::string::npos) << member;
    }
    EXPECT_NE(ts.find("\"get_abandon_countdown\": { args: Record<string, never>; result: number | null }"),
              std::string::npos);
}

// The closed vocabularies reach the page as named unions of their wire texts, and the records
// that carry them name them.
TEST(AllCommands, TheClosedVocabulariesAreStringUnions) {
    CommandRegistry r;
    register_all_commands(r, {});
    const std::string ts = r.typescript();
    for (const char* decl : {
             "export type UploadStatus = \"preparing\" | \"uploading\" | \"paused\" | \"finalizing\" | \"uploaded\";\n",
             "export type ReparseStatus = \"start\" | \"phases\" | \"updated\" | \"nochange\" | \"noclog\";\n",
             "export type StartupNoticeKind = \"library-busy\" | \"library-read-only\" | \"library-recovered\" | "
             "\"recordings-dir-refused\";\n",
             "export type ContentType = \"raid\" | \"mythic_plus\" | \"arena\" | \"battleground\" | \"manual\" | "
             "\"clip\";\n",
             "export type AmountKind = \"dmg\" | \"heal\";\n",
             "export type SpanKind = \"phase\" | \"boss\" | \"lust\" | \"round\";\n",
             "export type DefensiveKind = \"own\" | \"potion\" | \"external\";\n",
             "export type DefensiveStatus = \"available\" | \"on_cooldown\" | \"active_at_death\" | \"expired\";\n",
         }) {
        EXPECT_NE(ts.find(decl), std::string::npos) << decl;
    }
    for (const char* member : {
             "export interface RecordingRow {\n  id: RecordingId;\n  content_type: ContentType;\n",
             "export interface StartupNotice {\n  kind: StartupNoticeKind;\n",
             "  kind: AmountKind;\n",
             "export interface DefensiveState {\n  spell_id: number;\n  name: string;\n  kind: DefensiveKind;\n"
             "  status: DefensiveStatus;\n",
             "export interface TimelineSpan {\n  kind: SpanKind;\n",
         }) {
        EXPECT_NE(ts.find(member), std::string::npos) << member;
    }
}

// What the service keeps in its own words (a recording's kind and result) reaches the page as
// text: a word an older upload wrote, or one the service adds later, is the page's to read.
TEST(AllCommands, TheCloudsWordsAreTexts) {
    CommandRegistry r;
    register_all_commands(r, {});
    const std::string ts = r.typescript();
    for (const std::string record : {"CloudRecording", "CloudRecordingDetail"}) {
        const auto at = ts.find("export interface " + record + " {\n");
        ASSERT_NE(at, std::string::npos) << record;
        const std::string body = ts.substr(at, ts.find("}\n", at) - at);
        EXPECT_NE(body.find("  advanced_combatlog_enabled: boolean;\n  content_type: string;\n"
                            "  uploader_name: string | null;\n"),
                  std::string::npos)
            << body;
        EXPECT_NE(body.find("  difficulty: string | null;\n  result: string | null;\n"), std::string::npos) << body;
    }
}

// One wrapper per command, in lower camel case, taking the arguments as one object; the object
// may be left out where every argument may, and an argument left out is sent as null.
TEST(AllCommands, GeneratesOneWrapperPerCommandWithNamedArguments) {
    CommandRegistry r;
    register_all_commands(r, {});
    const std::string ts = r.typescript();
    EXPECT_EQ(ts.find("import { invoke } from \"../ipc\";\n"), ts.find("import "));

    std::size_t wrappers = 0;
    for (auto at = ts.find("\nexport const "); at != std::string::npos; at = ts.find("\nexport const ", at + 1))
        ++wrappers;
    EXPECT_EQ(wrappers, r.names().size());
    for (const char* line : {
             "export const cancelReparse = () => invoke(\"cancel_reparse\");\n",
             "export const updatePreviewCoverSlots = (args: UpdatePreviewCoverSlotsArgs) => "
             "invoke(\"update_preview_cover_slots\", args);\n",
             // An argument the caller leaves out is sent as null, never left out.
             "export const cloudUpload = (args: CloudUploadArgs) => invoke(\"cloud_upload\", { ...args, guildId: "
             "args.guildId ?? null });\n",
             "export const pickExportPath = (args: PickExportPathArgs = {}) => invoke(\"pick_export_path\", { ...args, "
             "defaultName: args.defaultName ?? null });\n",
             "export const createClip = (args: CreateClipArgs) => invoke(\"create_clip\", { ...args, audioTracks: "
             "args.audioTracks ?? null });\n",
             "export const cloudClip = (args: CloudClipArgs) => invoke(\"cloud_clip\", { ...args, guildId: "
             "args.guildId "
             "?? null, visibility: args.visibility ?? null });\n",
         }) {
        EXPECT_NE(ts.find(line), std::string::npos) << line;
    }
}

// Every command that takes arguments refuses a raw bytes payload at its first argument, before
// anything of the command runs (no state is wired here), with the dispatcher's text.
TEST(AllCommands, ABytesPayloadFailsAtTheFirstArgumentOfEveryCommand) {
    CommandRegistry r;
    register_all_commands(r, {});
    const std::string ts = r.typescript();
    int checked = 0;
    for (const auto& name : r.names()) {
        const std::string entry = "  \"" + name + "\": { args: ";
        const auto at = ts.find(entry) + entry.size();
        const std::string args = ts.substr(at, ts.find(';', at) - at);
        if (args == "Record<string, never>") continue;
        const std::string decl = "export interface " + args + " {\n  ";
        const auto d = ts.find(decl);
        ASSERT_NE(d, std::string::npos) << args;
        const auto k = d + decl.size();
        std::string key = ts.substr(k, ts.find(':', k) - k);
        if (key.ends_with("?")) key.pop_back();

        Invocation inv{name, "main", true};
        Reply reply = r.invoke(name, "", inv);
        EXPECT_EQ(reply.kind, Reply::Kind::Error) << name;
        EXPECT_EQ(reply.json, "\"invalid args `" + key + "` for command `" + name + "`: command " + name +
                                  " expected a value for key " + key + " but the IPC call used a bytes payload\"");
        ++checked;
    }
    EXPECT_GT(checked, 30);
}

}  // namespace
}  // namespace korvalen::commands
