// Drives command areas through the real bridge: a UiServer on 127.0.0.1 with a registry, a
// session cookie from its launch address, and POST /ipc/<command> over HTTP. The shared state
// has a real library.db in a temp data folder.
//
//   BridgeFixture f;
//   register_clip_commands(f.registry, {...});
//   auto a = f.call("create_clip", {{"recordingId", "x"}});
//   EXPECT_EQ(a.status, 400); EXPECT_EQ(a.text(), "backend: Aufnahme nicht gefunden");
#pragma once

#include "bridge/assets.hpp"
#include "bridge/ui_server.hpp"
#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "library/db/library_db.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::commands::test {

using namespace korvalen::test;

struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json value() const { return nlohmann::json::parse(body); }
    std::string text() const {
        auto v = nlohmann::json::parse(body, nullptr, false);
        return v.is_string() ? v.get<std::string>() : body;
    }
};

class BridgeFixture {
public:
    BridgeFixture() : tmp_("korvalen-cmd"), server_({&bridge::embedded_assets(), &registry}) {
        data_dir = tmp_.path() / "data";
        recordings = tmp_.path() / "Videos" / "Korvalen";
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(recordings);
        auto db = library::open_library_db(data_dir / "library.db");
        if (!db.ok()) throw std::runtime_error("library: " + db.error().message);
        state = std::make_shared<state::AppState>();
        state->data_dir_path = data_dir;
        state->db = std::make_shared<library::SharedLibrary>(std::move(*db));
        state->active_recording = std::make_shared<state::RecordingSlot>();
        state->flush_requested = std::make_shared<combatlog::FlushRequests>();
        state->abandon_deadline = std::make_shared<state::Guarded<std::optional<std::int64_t>>>();
        state->local_player = std::make_shared<combatlog::LocalPlayerSlot>();
        // config.toml names the temp recordings folder.
        std::ofstream(data_dir / "config.toml") << "recordings_dir = \"" << recordings.string() << "\"\n";
        if (!server_.start()) throw std::runtime_error("UI server did not start");
        httplib::Client c("127.0.0.1", server_.port());
        const std::string launch = server_.launch_url();
        auto res = c.Get(launch.substr(launch.find("/launch")));
        if (!res) throw std::runtime_error("launch failed");
        std::string set = res->get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
    }
    ~BridgeFixture() { server_.stop(); }

    std::function<std::shared_ptr<state::AppState>()> state_fn() {
        return [this] { return state; };
    }

    Answer call_raw(const std::string& name, const std::string& body,
                    const std::string& content_type = "application/json") {
        httplib::Client c("127.0.0.1", server_.port());
        c.set_read_timeout(120, 0);
        auto res = c.Post("/ipc/" + name, {{"Cookie", cookie}}, body, content_type);
        if (!res) return {0, ""};
        return {res->status, res->body};
    }
    Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        return call_raw(name, args.dump());
    }

    bridge::UiServer& server() { return server_; }

    // Collects the events of one SSE stream until `until` says so (or 20 s passed).
    std::string read_events(const std::function<bool(const std::string&)>& until) {
        std::string seen;
        httplib::Client c("127.0.0.1", server_.port());
        c.set_read_timeout(20, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        c.Get("/events", {{"Cookie", cookie}}, [&](const char* data, size_t n) {
            seen.append(data, n);
            return !until(seen) && std::chrono::steady_clock::now() < deadline;
        });
        return seen;
    }

    CommandRegistry registry;
    std::filesystem::path data_dir;
    std::filesystem::path recordings;
    std::shared_ptr<state::AppState> state;
    std::string cookie;

private:
    test::TempDir tmp_;
    bridge::UiServer server_;
};

}  // namespace korvalen::commands::test
