/*
 * Drives the handlers for window events, tray menu, tray icon and second instance directly, with
 * no real window or tray. Each test arranges a FakeShell, passes it an event, then reads back the
 * window's operations, the emitted events and the requested exit codes. Comparing whole vectors
 * checks order and count as well as content, so an extra call fails a test too.
 */
#include "app/handlers.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

namespace korvalen::app {
namespace {

using test::FakeShell;

std::shared_ptr<state::AppState> state_with_hide_to_tray(bool on) {
    auto st = std::make_shared<state::AppState>();
    // The flag is a shared object of its own, so a test can flip it later through the state the
    // handler reads.
    st->hide_to_tray = std::make_shared<state::Flag>(on);
    return st;
}

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(WindowEvent, MinimisingEmitsWindowHiddenEveryTimeRestoringNothing) {
    FakeShell shell;
    WindowEvent resized{WindowEvent::Kind::Resized};
    on_window_event(shell, *shell.window, resized);
    EXPECT_TRUE(shell.sink->events().empty());
    shell.window->minimized = true;
    on_window_event(shell, *shell.window, resized);
    // The same event again must emit again: the handler may not suppress a repeat while the window
    // stays minimised.
    on_window_event(shell, *shell.window, resized);
    EXPECT_EQ(shell.sink->events(), (Events{{"window-hidden", "null"}, {"window-hidden", "null"}}));
    // The window is still minimised here, so only the kind of event can keep the count at 2.
    WindowEvent other{WindowEvent::Kind::Other};
    on_window_event(shell, *shell.window, other);
    EXPECT_EQ(shell.sink->events().size(), 2u);
}

TEST(WindowEvent, CloseHidesToTrayOrExitsByTheCurrentFlag) {
    FakeShell shell;
    shell.state = state_with_hide_to_tray(true);
    shell.window->visible = true;

    WindowEvent close{WindowEvent::Kind::CloseRequested};
    on_window_event(shell, *shell.window, close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_FALSE(shell.window->visible);
    EXPECT_TRUE(shell.exits.empty());
    EXPECT_EQ(shell.sink->events(), (Events{{"window-hidden", "null"}}));

    // The settings turn the flag off while the program runs: the next close follows it.
    shell.state->hide_to_tray->store(false);
    // A fresh event is needed because the first one already carries prevent_close = true.
    WindowEvent close2{WindowEvent::Kind::CloseRequested};
    on_window_event(shell, *shell.window, close2);
    EXPECT_FALSE(close2.prevent_close);
    EXPECT_EQ(shell.exits, std::vector<int>{0});
    // Still the one event from the first close: exiting emits no window-hidden.
    EXPECT_EQ(shell.sink->events().size(), 1u);
}

TEST(TrayMenu, QuitExitsShowShowsAndFocusesOthersNothing) {
    FakeShell shell;
    on_tray_menu_event(shell, "unknown");
    // Item ids are case-sensitive, so "Show" counts as unknown.
    on_tray_menu_event(shell, "Show");
    EXPECT_TRUE(shell.window->ops.empty());
    EXPECT_TRUE(shell.exits.empty());
    shell.window->minimized = true;
    on_tray_menu_event(shell, "show");
    EXPECT_EQ(shell.window->ops, (std::vector<std::string>{"show", "focus"}));
    EXPECT_TRUE(shell.window->minimized) << "the tray does not unminimise";
    on_tray_menu_event(shell, "quit");
    EXPECT_EQ(shell.exits, std::vector<int>{0});

    // Nothing is left to inspect afterwards; the check is that the handler copes with a null main
    // window.
    shell.window.reset();  // no window: "show" does nothing
    on_tray_menu_event(shell, "show");
}

TEST(TrayIcon, OnlyALeftButtonReleaseShowsTheWindow) {
    using E = TrayIconEvent;
    struct Case {
        E event;
        bool shows;
    };
    // Each case after the first differs from it in exactly one field, so a failure points to the
    // condition that was missed.
    const std::vector<Case> cases = {
        {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
        {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
        {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
        {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
        {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
        {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
        {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
        {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new shell per case keeps ops from carrying over.
        FakeShell shell;
        on_tray_icon_event(shell, cases[i].event);
        const std::vector<std::string> expected =
            cases[i].shows ? std::vector<std::string>{"show", "focus"} : std::vector<std::string>{};
        EXPECT_EQ(shell.window->ops, expected) << "case " << i;
    }
}

TEST(SecondInstance, ShowsRestoresAndFocusesInThisOrder) {
    FakeShell shell;
    shell.window->minimized = true;
    on_second_instance(shell);
    // Unlike the tray's "show", this path also restores a minimised window, and does so before
    // focusing it.
    EXPECT_EQ(shell.window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_FALSE(shell.window->minimized);
    EXPECT_TRUE(shell.sink->events().empty());
}

}  // namespace
}  // namespace korvalen::app
