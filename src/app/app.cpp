#include "app/app.hpp"

#include "commands/registry/registry.hpp"
#include "commands/settings/settings_commands.hpp"
#include "bridge/assets.hpp"
#include "bridge/builtin_commands.hpp"
#include "app/handlers.hpp"
#include "state/runtime.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "bridge/ui_server.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/tray.hpp"
#include "platform/gtk/window.hpp"
#include "settings/data_dir.hpp"
#include "util/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace korvalen::app {

namespace fs = std::filesystem;
using bridge::AssetTable;
using bridge::embedded_assets;
using bridge::UiServer;

namespace {

auto lg() {
    static auto l = log::get("korvalen");
    return l;
}

// How long quitting waits for a running recording to be finalised.
constexpr auto kRecordingStopWait = std::chrono::seconds(20);

std::vector<unsigned char> embedded_icon_png() {
    for (const auto& e : embedded_assets().entries()) {
        if (e.key.starts_with("/assets/icon-") && e.key.ends_with(".png")) {
            if (auto bytes = AssetTable::decompress(e)) return {bytes->begin(), bytes->end()};
        }
    }
    return {};
}

// Forwards events to the UI server while it lives.
class ServerEvents final : public core::EventSink {
public:
    explicit ServerEvents(UiServer* server) : server_(server) {}
    void emit(std::string_view event, std::string payload_json) override {
        if (server_) server_->emit(event, std::move(payload_json));
    }

private:
    UiServer* server_;
};

class DesktopShell final : public Shell {
public:
    DesktopShell(std::vector<std::string> args, bool with_window, fs::path runtime_dir, fs::path data_dir)
        : args_(std::move(args)), with_window_(with_window), runtime_dir_(std::move(runtime_dir)),
          data_dir_(std::move(data_dir)),
          server_({&embedded_assets(), &registry_}), events_(std::make_shared<ServerEvents>(&server_)) {
        bridge::register_builtin_commands(registry_, {[this] { return main_window(); }, events_.get()});
    }

    // The UI port of the last run is kept in the data folder: the page's origin (and with it
    // its local storage) stays the same from run to run while the port is free.
    bool start_server(const fs::path& port_file) {
        std::uint16_t preferred = 0;
        if (std::ifstream f{port_file}; f) {
            unsigned p = 0;
            if (f >> p && p >= 1024 && p <= 65535) preferred = static_cast<std::uint16_t>(p);
        }
        if (!server_.start(preferred)) return false;
        if (server_.port() != preferred) {
            std::ofstream(port_file, std::ios::trunc) << server_.port() << "\n";
        }
        return true;
    }
    UiServer& server() { return server_; }
    commands::CommandRegistry& registry() { return registry_; }

    void create_window() {
        platform::WindowOptions o;
        o.title = "Korvalen";
        o.width = 1200;
        o.height = 800;
        o.maximized = true;
        o.url = server_.launch_url();
        o.allowed_origin = server_.origin();
#ifdef NDEBUG
        o.developer_tools = false;
#else
        o.developer_tools = true;
#endif
        o.icon_png = embedded_icon_png();
        o.storage_dir = (data_dir_ / "webview").string();
        o.cache_dir = (data_dir_ / "webview" / "cache").string();
        platform::WindowCallbacks cb;
        cb.on_resized = [this] {
            WindowEvent e{WindowEvent::Kind::Resized};
            if (window_) on_window_event(*this, *window_, e);
        };
        cb.on_close_requested = [this] {
            WindowEvent e{WindowEvent::Kind::CloseRequested};
            if (window_) on_window_event(*this, *window_, e);
            return e.prevent_close;
        };
        window_ = platform::create_web_window(o, std::move(cb));
    }

    platform::AppWindow* main_window() override { return window_.get(); }
    core::EventSink& events() override { return *events_; }
    std::shared_ptr<core::EventSink> shared_events() override { return events_; }
    void allow_asset_folder(const fs::path& folder) override { server_.allow_folder(folder); }
    const std::vector<std::string>& args() const override { return args_; }
    Runtime& runtime() override { return runtime_; }

    void manage(std::shared_ptr<state::PendingUpdate> pending) override {
        std::lock_guard lk(mu_);
        if (!pending_) pending_ = std::move(pending);
    }
    void manage(std::shared_ptr<state::AppState> st) override {
        std::lock_guard lk(mu_);
        if (!state_) state_ = std::move(st);
    }
    std::shared_ptr<state::AppState> app_state() const override {
        std::lock_guard lk(mu_);
        return state_;
    }

    std::string create_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items) override {
        if (!with_window_) return {};
        platform::TrayOptions o;
        o.tooltip = tooltip;
        o.icon_png = embedded_icon_png();
        o.icon_dir = runtime_dir_ / "korvalen" / "icons";
        for (const auto& i : items) o.items.push_back({i.id, i.text});
        auto r = platform::create_tray_icon(o, [this](const std::string& id) { on_tray_menu_event(*this, id); });
        if (!r.error.empty()) return r.error;
        tray_ = std::move(r.icon);
        return {};
    }

    void request_exit(int code) override {
        exit_code_ = code;
        if (window_) window_->hide();
        platform::quit_main_loop();
    }
    int exit_code() const { return exit_code_; }

    // Brings a running recording to a playable end before the process goes (bounded wait).
    void finish_recording(RecorderService& recorders) {
        auto st = app_state();
        if (!st || !st->recorder) return;
        auto recorder = st->recorder;
        switch (stop_recording_before_exit([&recorders, recorder] { return recorders.stop_for_exit(*recorder); },
                                           kRecordingStopWait)) {
        case ExitStop::Stopped: lg()->info("quit: the running recording was stopped and finalised"); break;
        case ExitStop::TimedOut:
            lg()->warn("quit: the recording did not stop within {} s", kRecordingStopWait.count());
            break;
        case ExitStop::NothingRunning: break;
        }
    }

private:
    std::vector<std::string> args_;
    bool with_window_;
    fs::path runtime_dir_;
    fs::path data_dir_;
    Runtime runtime_;
    commands::CommandRegistry registry_;
    UiServer server_;
    std::shared_ptr<ServerEvents> events_;
    std::unique_ptr<platform::AppWindow> window_;
    std::unique_ptr<platform::TrayIcon> tray_;
    mutable std::mutex mu_;
    std::shared_ptr<state::PendingUpdate> pending_;  // guarded by mu_
    std::shared_ptr<state::AppState> state_;          // guarded by mu_
    std::atomic<int> exit_code_{0};
};

}  // namespace

int run(int argc, char** argv) {
    // The console copy of the log is read line by line (a terminal, or a test through a pipe).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path data_dir = settings::data_dir();
    std::unique_ptr<log::Guard> guard;
    try {
        guard = log::init(data_dir / "logs");
    } catch (const log::InitError& e) {
        log::fatal_stop(e.what());
    }
    std::vector<std::string> args(argv, argv + argc);
    const bool with_window = std::find(args.begin(), args.end(), "--no-window") == args.end();
    lg()->info("Korvalen {} starting, data folder {}", KORVALEN_VERSION, data_dir.string());

    // A later start hands over to the running instance and ends before any window exists.
    DesktopShell* shell_ptr = nullptr;
    std::mutex shell_mu;
    const fs::path runtime_dir = platform::runtime_dir(data_dir);
    auto instance = platform::SingleInstance::acquire(runtime_dir, [&] {
        platform::post_to_main([&] {
            std::lock_guard lk(shell_mu);
            if (!shell_ptr) return;
            lg()->info("second start: showing the window");
            on_second_instance(*shell_ptr);
        });
    });
    if (instance->role() == platform::SingleInstance::Role::Secondary) {
        lg()->info("Korvalen is already running: asked it to show its window");
        return 0;
    }

    if (with_window && !platform::init_gui()) log::fatal_stop("running the application failed: no display");

    auto shell = std::make_unique<DesktopShell>(args, with_window, runtime_dir, data_dir);
    if (!shell->start_server(data_dir / "ui_port")) log::fatal_stop("running the application failed: the UI server could not start");
    if (with_window) shell->create_window();
    {
        std::lock_guard lk(shell_mu);
        shell_ptr = shell.get();
    }

    // Installed before the set-up: a stop request from then on ends the loop with code 0.
    platform::on_terminate_signal([&] { shell->request_exit(0); });
    Services services = make_services();
    commands::register_settings_commands(
        shell->registry(), {data_dir / "config.toml", [&] { return shell->app_state(); },
                            [&](const fs::path& dir) { shell->allow_asset_folder(dir); },
                            [&](bool on) { services.system->set_autostart(on); }});
    SetupError err = setup_app(*shell, services, data_dir);
    if (!err.ok()) log::fatal_stop(err.message);

    if (!with_window) {
        std::printf("KORVALEN_UI=%s\n", shell->server().launch_url().c_str());
        std::fflush(stdout);
    }
    platform::run_main_loop();

    // Exit: finalise a running recording, stop serving, write out the log, and end without
    // waiting for the background tasks.
    const int code = shell->exit_code();
    shell->finish_recording(*services.recorder);
    shell->server().stop();
    lg()->info("Korvalen exiting with code {}", code);
    guard.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace korvalen::app
