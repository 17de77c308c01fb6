// Test doubles of the window shell and its window, recording what the code under test did.
#pragma once

#include "app/shell.hpp"
#include "state/runtime.hpp"
#include "support/event_log.hpp"

#include <memory>
#include <string>
#include <vector>

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::app::test {

using namespace korvalen::test;

// Each call that changes the window appends its name to ops, so a test can compare the exact
// sequence, and show, hide, minimize and unminimize also update the flag that the matching query
// returns. The two flags are independent: show on a minimised window leaves it both visible and
// minimised.
class FakeWindow final : public platform::AppWindow {
public:
    std::vector<std::string> ops;
    // Tests may set these flags directly to arrange a starting state, which adds nothing to ops.
    bool minimized = false;
    bool visible = false;
    void show() override { ops.push_back("show"), visible = true; }
    void hide() override { ops.push_back("hide"), visible = false; }
    void minimize() override { ops.push_back("minimize"), minimized = true; }
    void unminimize() override { ops.push_back("unminimize"), minimized = false; }
    void set_focus() override { ops.push_back("focus"); }
    bool is_minimized() const override { return minimized; }
    bool is_visible() const override { return visible; }
    bool is_maximized() const override { return true; }
    // Stays false even after set_focus, so a focus request can be seen only in ops.
    bool is_focused() const override { return false; }
    std::string title() const override { return "Korvalen"; }
};

class FakeShell final : public Shell {
public:
    // events() and shared_events() both lead to this one log, so its order holds across the two
    // routes.
    std::shared_ptr<korvalen::test::EventLog> sink = std::make_shared<korvalen::test::EventLog>();
    // A test may reset this pointer; main_window() then returns null.
    std::unique_ptr<FakeWindow> window = std::make_unique<FakeWindow>();
    std::vector<std::string> argv{"korvalen"};
    std::vector<int> exits;
    std::vector<std::filesystem::path> folders;
    std::vector<std::string> calls;  // manage and tray calls, in order
    std::string tray_error;
    std::vector<TrayMenuItem> tray_items;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<state::PendingUpdate> pending;
    Runtime rt{1, 1};

    platform::AppWindow* main_window() override { return window.get(); }
    core::EventSink& events() override { return *sink; }
    std::shared_ptr<core::EventSink> shared_events() override { return sink; }
    // Only notes the code and returns, so the test carries on after an exit request.
    void request_exit(int code) override { exits.push_back(code); }
    void allow_asset_folder(const std::filesystem::path& f) override { folders.push_back(f); }
    const std::vector<std::string>& args() const override { return argv; }
    Runtime& runtime() override { return rt; }
    void manage(std::shared_ptr<state::PendingUpdate> p) override {
        calls.push_back("manage PendingUpdate");
        // The first object wins: a second call is still logged in calls, but its object is not
        // kept.
        if (!pending) pending = std::move(p);
    }
    void manage(std::shared_ptr<state::AppState> s) override {
        calls.push_back("manage AppState");
        if (!state) state = std::move(s);
    }
    std::shared_ptr<state::AppState> app_state() const override { return state; }
    core::Result<void> create_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items) override {
        calls.push_back("tray " + tooltip);
        tray_items = items;
        // A non-empty tray_error makes the call fail, after the tooltip and items have been
        // recorded.
        if (!tray_error.empty()) return core::Error{core::Errc::Unavailable, tray_error};
        return {};
    }
};

}  // namespace korvalen::app::test
