/*
 * Runs the game-data commands against an HTTP server on loopback, so fetches, redirects and
 * reloads cross a real socket. SetUp starts the server, points the two base addresses in the
 * environment at it and registers the commands over a state that holds encounter database version
 * 3. The tests then call commands by name and compare the answers and the files in the data
 * folder. What the server offers as encounter database is a string in the fixture that a test
 * changes between calls.
 */
#include "commands/gamedata/gamedata_commands.hpp"

#include "commands/bridge_fixture.hpp"
#include "encounters/db/records_json.hpp"
#include "encounters/db/store.hpp"

#include <zlib.h>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Packs text as gzip: adding 16 to the window bits makes zlib write a gzip header and trailer in
// place of its own.
std::string gzip(const std::string& text) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // A single deflate call with Z_FINISH has to complete the stream, so the buffer must hold the
    // worst case, with the extra 32 bytes as room for the gzip wrapper.
    std::string out(compressBound(text.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The service on loopback: game-data files and a newer encounter database.
class GamedataCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The byte ff is not valid UTF-8; the fetch test expects U+FFFD, the bytes ef bf bd, in
        // its place.
        service.Get("/gd/plain.json",
                    [](const auto&, auto& res) { res.set_content("{\"a\":\"x\xff\"}", "application/json"); });
        service.Get("/gd/packed.json",
                    [](const auto&, auto& res) { res.set_content(gzip("[1,2]"), "application/octet-stream"); });
        // Starts with the two gzip magic bytes and goes on as plain text, so unpacking is tried
        // and fails.
        service.Get("/gd/broken",
                    [](const auto&, auto& res) { res.set_content("\x1f\x8bnot gzip", "application/octet-stream"); });
        service.Get("/gd/missing", [](const auto&, auto& res) { res.status = 404; });
        service.Get("/gd/empty", [](const auto&, auto& res) { res.status = 204; });
        // Reads remote when the request comes in, so a later assignment changes the next answer.
        service.Get("/api/encounters", [this](const auto&, auto& res) { res.set_content(remote, "application/json"); });
        // Redirects, each with a body of its own that must never be taken for the file.
        auto redirect = [](int status, std::string to) {
            return [status, to](const auto&, auto& res) {
                res.status = status;
                if (!to.empty()) res.set_header("Location", to);
                res.set_content("<html>moved</html>", "text/html");
            };
        };
        service.Get("/gd/moved", redirect(302, "/gd/plain.json"));
        // A relative Location: it resolves against /gd/moved-twice to /gd/moved, which redirects
        // once more to plain.json.
        service.Get("/gd/moved-twice", redirect(301, "moved"));
        service.Get("/gd/loop", redirect(307, "/gd/loop"));
        service.Get("/gd/nowhere", redirect(302, ""));
        service.Get("/gd/to-file", redirect(302, "file:///etc/passwd"));
        // Binding first makes the port known before listening blocks its own thread; the wait
        // below keeps requests from going out before the server runs.
        port = service.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { service.listen_after_bind(); });
        while (!service.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        base = "http://127.0.0.1:" + std::to_string(port);
        ::setenv("KORVALEN_API_BASE", (base + "/api").c_str(), 1);
        ::setenv("KORVALEN_WEB_BASE", base.c_str(), 1);
        encounter_db::EncounterDb db;
        db.schema_version = 3;
        db.generated_at = "g3";
        // These ids come without raids, and the info answer shows them sorted as 10, 20, 30 in one
        // unnamed raid with id 0.
        db.current_encounter_ids = {30, 10, 20};
        f.state->encounter_db = encounter_db::make_shared_db(db);
        register_gamedata_commands(f.registry, {f.state_fn(), f.data_dir});
    }
    void TearDown() override {
        // stop makes the blocking listen return; without it join would not come back, and
        // destroying a thread that is still joinable ends the program.
        service.stop();
        thread.join();
    }
    httplib::Server service;
    std::thread thread;
    int port = 0;
    std::string base, remote = "{}";
    test::BridgeFixture f;
};

TEST_F(GamedataCommands, EncounterDbInfoAndVersionCheckedReload) {
    const std::string info = R"({"schema_version":3,"generated_at":"g3","encounter_count":0,"url":")" + base +
                             R"(/api/encounters","current_raids":[{"id":0,"name":"","encounter_ids":[10,20,30]}]})";
    EXPECT_EQ(f.call("get_encounter_db_info").body, info);
    // Unreadable, then the same version: nothing written, nothing swapped.
    EXPECT_EQ(f.call("reload_encounter_db").body, info);
    encounter_db::EncounterDb same;
    // Only the version matches here: generated_at is empty, not g3, and the reload still changes
    // nothing.
    same.schema_version = 3;
    remote = strict_json::to_text(same);
    EXPECT_EQ(f.call("reload_encounter_db").body, info);
    EXPECT_FALSE(fs::exists(f.data_dir / "encounter_db.json"));
    encounter_db::EncounterDb newer;
    newer.schema_version = 4;
    newer.generated_at = "g4";
    newer.current_raids = {{7, "Raid", {2, 1}}};
    remote = strict_json::to_text(newer);
    EXPECT_EQ(f.call("reload_encounter_db").body,
              R"({"schema_version":4,"generated_at":"g4","encounter_count":0,"url":")" + base +
                  R"(/api/encounters","current_raids":[{"id":7,"name":"Raid","encounter_ids":[2,1]}]})");
    EXPECT_TRUE(fs::exists(f.data_dir / "encounter_db.json"));
    EXPECT_EQ(f.state->encounter_db->schema_version(), 4u);
}

TEST_F(GamedataCommands, DefensivesCacheAcceptsOnlyACatalogue) {
    // Valid JSON is not enough: an object is refused and no cache file appears, while the empty
    // array below is stored as it came.
    EXPECT_EQ(f.call("set_defensives_cache", {{"json", "{}"}}).text().rfind("backend: invalid defensives JSON: ", 0),
              0u);
    EXPECT_FALSE(fs::exists(f.data_dir / "defensives_cache.json"));
    EXPECT_EQ(f.call("set_defensives_cache", {{"json", "[]"}}).body, "null");
    std::ifstream in(f.data_dir / "defensives_cache.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
    EXPECT_EQ(f.call("set_defensives_cache").text(),
              "invalid args `json` for command `set_defensives_cache`: command set_defensives_cache missing required "
              "key json");
}

TEST_F(GamedataCommands, FetchReachesOnlyTheServiceAndDecodesBodies) {
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/plain.json"}}).value(), "{\"a\":\"x\xef\xbf\xbd\"}");
    // The handler sets no Content-Encoding and a plain binary type, so the body itself has to show
    // that it is gzip.
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/packed.json"}}).value(), "[1,2]");
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/empty"}}).value(), "");
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/missing"}}).text(),
              "backend: HTTP status 404 for url (" + base + "/gd/missing)");
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/broken"}}).text().rfind("backend: gzip: ", 0), 0u);
    // A redirect is followed (a relative one too) and its own page is never the answer.
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/moved"}}).value(), "{\"a\":\"x\xef\xbf\xbd\"}");
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/moved-twice"}}).value(), "{\"a\":\"x\xef\xbf\xbd\"}");
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/loop"}}).text(),
              "backend: too many redirects for url (" + base + "/gd/loop)");
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/nowhere"}}).text(),
              "backend: HTTP status 302 without a location for url (" + base + "/gd/nowhere)");
    EXPECT_EQ(f.call("gamedata_fetch", {{"url", base + "/gd/to-file"}}).text(),
              "backend: redirect refused: address without host");
    // Host, port and user part all count: the first address differs from the service's by its port
    // alone, the second by its host alone, and the last only by a user name before the host.
    const std::string other_port = "http://127.0.0.1:" + std::to_string(port + 1) + "/gd/plain.json";
    for (const std::string& url :
         {other_port, std::string("http://127.0.0.2:") + std::to_string(port) + "/gd/plain.json",
          std::string("file:///etc/passwd"), std::string("https://evil.example/x"),
          "http://user@127.0.0.1:" + std::to_string(port) + "/gd/plain.json"}) {
        EXPECT_EQ(f.call("gamedata_fetch", {{"url", url}}).text(), "backend: not an address of the service: " + url);
    }
}

}  // namespace
}  // namespace korvalen::commands
