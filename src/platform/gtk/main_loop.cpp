/*
 * Wraps a GLib main loop so that other threads can stop it or give it work. run_main_loop() puts
 * its loop in g_loop under the mutex; quit_main_loop() finds it there, or leaves a flag that makes
 * the next run return at once.
 */
#include "platform/gtk/main_loop.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <csignal>
#include <mutex>

namespace korvalen::platform {

namespace {
std::mutex g_loop_mu;
GMainLoop* g_loop = nullptr;  // guarded by g_loop_mu
bool g_quit_early = false;    // guarded by g_loop_mu: quit asked before the loop ran

// Runs once: it frees the copy post_to_main() allocated, and G_SOURCE_REMOVE ends the source.
gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
}
}  // namespace

bool init_gui() { return gtk_init_check(nullptr, nullptr); }

void run_main_loop() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
        std::lock_guard lk(g_loop_mu);
        if (g_quit_early) {
            g_quit_early = false;
            g_main_loop_unref(loop);
            return;
        }
        g_loop = loop;
    }
    // Runs without the mutex, which quit_main_loop() needs to reach the loop.
    g_main_loop_run(loop);
    {
        std::lock_guard lk(g_loop_mu);
        g_loop = nullptr;
    }
    g_main_loop_unref(loop);
}

void quit_main_loop() {
    std::lock_guard lk(g_loop_mu);
    if (g_loop) {
        g_main_loop_quit(g_loop);
    } else {
        g_quit_early = true;
    }
}

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

void on_terminate_signal(std::function<void()> fn) {
    // Static because the C callback can capture nothing. A later call replaces the handler for
    // both signals.
    static std::function<void()> handler;
    handler = std::move(fn);
    auto cb = [](gpointer) -> gboolean {
        if (handler) handler();
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, cb, nullptr);
    g_unix_signal_add(SIGTERM, cb, nullptr);
}

}  // namespace korvalen::platform
