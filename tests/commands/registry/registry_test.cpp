/*
 * Calls commands through CommandRegistry::invoke and compares the reply's kind and exact JSON
 * text, which pins what a caller sees on the wire. A handler is added either untyped, taking
 * parsed JSON and returning a Reply, or through add_typed, where a strict_json record converts the
 * argument and result structs. The typed registrations also feed the TypeScript text, which is
 * searched for exact declarations. Tests that register commands build their own registry, so no
 * registration carries over. The free helpers granted_builtin and invalid_args are checked without
 * a registry.
 */
#include "commands/registry/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace korvalen::commands {
namespace {
// Holds an id in three shapes: required, optional and in a list. The test below uses it as
// argument and as result, so one call covers both reading and writing.
struct LinkArgs {
    core::RecordingId local;
    std::optional<core::CloudRecordId> cloud;
    std::vector<core::CloudRecordId> others;
};
}  // namespace
}  // namespace korvalen::commands

// A specialization has to stand in a namespace that encloses strict_json, so the unnamed namespace
// is closed above and reopened below. It must also come before add_typed<LinkArgs, LinkArgs> makes
// use of it.
template <>
struct korvalen::strict_json::Record<korvalen::commands::LinkArgs> {
    using R = korvalen::commands::LinkArgs;
    static constexpr std::string_view name = "LinkArgs";
    // The echoed JSON and the TypeScript interface are both expected in this order: local, cloud,
    // others. That is not alphabetical, so reordering the tuple would break the text comparisons.
    static constexpr auto fields =
        std::make_tuple(field("local", &R::local), field("cloud", &R::cloud), field("others", &R::others));
};

namespace korvalen::commands {
namespace {

// A local recording id and a cloud record id are both text, but neither is taken for the other.
static_assert(std::is_convertible_v<std::string, core::RecordingId>);
static_assert(std::is_convertible_v<core::RecordingId, const std::string&>);
// An implicit conversion may contain just one user-defined step, so the path from one id to
// std::string to the other id is already closed here.
static_assert(!std::is_convertible_v<core::RecordingId, core::CloudRecordId>);
static_assert(!std::is_convertible_v<core::CloudRecordId, core::RecordingId>);
// Direct construction is the harder case: a constructor taking std::string could accept the other
// id through its text conversion. The convertibility checks above would not notice that.
static_assert(!std::is_constructible_v<core::CloudRecordId, core::RecordingId>);
static_assert(!std::is_assignable_v<core::RecordingId&, core::CloudRecordId>);

// The ids travel as JSON strings and reach the page as two branded types.
TEST(CommandRegistry, RecordingIdsAreBrandedTextOnTheWire) {
    CommandRegistry r;
    r.add_typed<LinkArgs, LinkArgs>({"link", RunOn::Task},
                                    [](const LinkArgs& a, const Invocation&) -> CommandResult<LinkArgs> {
                                        EXPECT_EQ(a.local.str(), "17");
                                        return a;
                                    });
    // The reply is compared with this text as a whole, so it is written without blanks and in the
    // field order of the record.
    const std::string args = R"({"local":"17","cloud":"c-9","others":["c-1","c-2"]})";
    const Reply reply = r.invoke("link", args, {"link"});
    EXPECT_EQ(reply.json, args);
    EXPECT_EQ(r.invoke("link", R"({"local":17})", {"link"}).kind, Reply::Kind::Error);

    const std::string ts = r.typescript();
    // The brand exists just for the TypeScript type checker; at run time both ids are plain
    // strings. The optional field becomes `cloud?: CloudRecordId | null`, so the page may leave it
    // out or send null, and the vector becomes an array type.
    for (const char* decl : {"export type RecordingId = string & { readonly __brand: \"RecordingId\" };\n",
                             "export type CloudRecordId = string & { readonly __brand: \"CloudRecordId\" };\n",
                             "export interface LinkArgs {\n  local: RecordingId;\n  cloud?: CloudRecordId | null;\n"
                             "  others: CloudRecordId[];\n}\n",
                             "\"link\": { args: LinkArgs; result: LinkArgs }"}) {
        EXPECT_NE(ts.find(decl), std::string::npos) << decl << "\n" << ts;
    }
}

using nlohmann::json;

void fill(CommandRegistry& r) {
    // Hands back what it received, so the reply shows how invoke parsed the argument text.
    r.add({"echo", RunOn::Task}, [](const json& args, const Invocation&) { return Reply::ok(args); });
    r.add({"fails", RunOn::Task}, [](const json&, const Invocation&) { return Reply::error("no such recording"); });
    // The return type is spelled out because a lambda that just throws would be deduced as
    // returning void.
    r.add({"throws", RunOn::Task}, [](const json&, const Invocation&) -> Reply { throw std::runtime_error("boom"); });
    r.add({"plugin:app|version", RunOn::Task}, [](const json&, const Invocation&) { return Reply::ok("0.1.0"); });
    r.add({"plugin:window|minimize", RunOn::Task}, [](const json&, const Invocation&) { return Reply::ok(true); });
}

TEST(CommandRegistry, RunsCommandsAndReportsEveryKindOfFailure) {
    CommandRegistry r;
    fill(r);
    struct Case {
        std::string name, args;
        Reply::Kind kind;
        std::string json;
    };
    // The expected texts carry their own quotes because errors travel as JSON strings too: the
    // exception text boom arrives as "boom". An empty argument text reaches the handler as {},
    // while an array and broken JSON share one message. An unregistered plain name gives NotFound,
    // but the unregistered plugin:updater|install gives "not allowed", so the grant is checked
    // before the lookup.
    const std::vector<Case> cases = {
        {"echo", R"({"a":[1,2]})", Reply::Kind::Ok, R"({"a":[1,2]})"},
        {"echo", "", Reply::Kind::Ok, "{}"},
        {"echo", "[1]", Reply::Kind::Error, R"("invalid args for command `echo`: expected a JSON object")"},
        {"echo", "{broken", Reply::Kind::Error, R"("invalid args for command `echo`: expected a JSON object")"},
        {"fails", "{}", Reply::Kind::Error, R"("no such recording")"},
        {"throws", "{}", Reply::Kind::Error, R"("boom")"},
        {"missing", "{}", Reply::Kind::NotFound, R"("Command missing not found")"},
        {"plugin:app|version", "{}", Reply::Kind::Ok, R"("0.1.0")"},
        // Registered, but a built-in that changes the window: refused before it runs.
        {"plugin:window|minimize", "{}", Reply::Kind::Error, R"("plugin:window|minimize not allowed")"},
        {"plugin:updater|install", "{}", Reply::Kind::Error, R"("plugin:updater|install not allowed")"},
    };
    for (const auto& c : cases) {
        Reply reply = r.invoke(c.name, c.args, {c.name});
        EXPECT_EQ(reply.kind, c.kind) << c.name << " " << c.args;
        EXPECT_EQ(reply.json, c.json) << c.name << " " << c.args;
    }
}

TEST(CommandRegistry, GrantsReadingTheWindowButNotChangingItOrTheUpdater) {
    for (const char* ok :
         {"plugin:app|version", "plugin:event|listen", "plugin:event|emit", "plugin:window|is_maximized"}) {
        EXPECT_TRUE(granted_builtin(ok)) << ok;
    }
    // The grant goes by the full name, not by the plugin: plugin:app|version is granted above, yet
    // plugin:app|set_app_theme is refused here. For the updater even the check is refused.
    for (const char* no : {"plugin:window|minimize", "plugin:window|set_size", "plugin:window|close",
                           "plugin:webview|create_webview_window", "plugin:updater|check",
                           "plugin:updater|download_and_install", "plugin:app|set_app_theme"}) {
        EXPECT_FALSE(granted_builtin(no)) << no;
    }
}

// A second registration of a name is never silent: it is listed (and logged), typed or not.
TEST(CommandRegistry, ListsEverySecondRegistrationOfOneName) {
    CommandRegistry r;
    r.add({"get_x", RunOn::Task}, [](const json&, const Invocation&) { return Reply::ok("first"); });
    r.add_typed<NoArgs, Unit>({"get_y", RunOn::Task},
                              [](const NoArgs&, const Invocation&) -> CommandResult<Unit> { return Unit{}; });
    EXPECT_TRUE(r.duplicate_registrations().empty());

    // get_x is now added twice more, first untyped and then typed, and get_y once more, untyped
    // over typed.
    r.add({"get_x", RunOn::Task}, [](const json&, const Invocation&) { return Reply::ok("second"); });
    r.add_typed<NoArgs, Unit>({"get_x", RunOn::Task},
                              [](const NoArgs&, const Invocation&) -> CommandResult<Unit> { return Unit{}; });
    r.add({"get_y", RunOn::Task}, [](const json&, const Invocation&) { return Reply::ok("replaced"); });

    // A name is listed once per extra registration, so three registrations of get_x give two
    // entries, while names() holds it once.
    EXPECT_EQ(r.duplicate_registrations(), (std::vector<std::string>{"get_x", "get_x", "get_y"}));
    EXPECT_EQ(r.names(), (std::vector<std::string>{"get_x", "get_y"}));
    // The last registration answers. The "null" is the JSON form of Unit from the typed get_x, not
    // the text of "first" or "second".
    EXPECT_EQ(r.invoke("get_x", "{}", {"get_x"}).json, "null");
    EXPECT_EQ(r.invoke("get_y", "{}", {"get_y"}).json, R"("replaced")");
}

TEST(CommandRegistry, InvalidArgsText) {
    // The helper returns the bare sentence, without the JSON quotes that surround an error text in
    // a Reply.
    EXPECT_EQ(invalid_args("settings", "save_settings", "missing field `games`"),
              "invalid args `settings` for command `save_settings`: missing field `games`");
}

}  // namespace
}  // namespace korvalen::commands
