// The main thread's event loop (GLib; GTK runs on it when there is a display).
#pragma once

#include <functional>

namespace korvalen::platform {

// Initialises GTK for the process; false when there is no display.
bool init_gui();

// Runs the loop on the calling thread until quit_main_loop().
void run_main_loop();
// Ends run_main_loop(); callable from any thread.
void quit_main_loop();
// Runs `fn` on the main loop's thread, soon; callable from any thread.
void post_to_main(std::function<void()> fn);
// Calls `fn` on the main loop's thread when SIGINT or SIGTERM arrives.
void on_terminate_signal(std::function<void()> fn);

}  // namespace korvalen::platform
