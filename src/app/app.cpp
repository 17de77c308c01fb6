#include "app/app.hpp"

#include "app/handlers.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "bridge/assets.hpp"
#include "bridge/builtin_commands.hpp"
#include "bridge/ui_server.hpp"
#include "commands/all/all_commands.hpp"
#include "commands/cloud/endpoints.hpp"
#include "commands/registry/registry.hpp"
#include "core/data_files.hpp"
#include "core/events.hpp"
#include "media/thumbnail.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/tray.hpp"
#include "platform/gtk/window.hpp"
#include "recorder/stream/mjpeg_server.hpp"
#include "settings/data_dir.hpp"
#include "settings/settings.hpp"
#include "state/runtime.hpp"
#include "util/log.hpp"

#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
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

constexpr log::ModuleLogger<"korvalen"> lg;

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

// The origins ("scheme://host[:port]") of the cloud service's configured API and web bases: the
// page plays cloud recordings and frames their embed page from there, and from nowhere else.
std::vector<std::string> cloud_origins() {
    std::vector<std::string> out;
    const auto endpoints = commands::cloud_endpoints();
    for (const std::string& base : {endpoints.api_base, endpoints.web_base}) {
        const auto scheme = base.find("://");
        if (scheme == std::string::npos) continue;
        const auto end = base.find_first_of("/?#", scheme + 3);
        std::string origin = base.substr(0, end);
        if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
    }
    return out;
}

// The live preview's stream server on this machine: the page reads it with fetch.
std::string preview_origin() {
    return "http://127.0.0.1:" + std::to_string(recorder::stream::MjpegServerOptions{}.port);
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
        : args_(std::move(args)),
          with_window_(with_window),
          runtime_dir_(std::move(runtime_dir)),
          data_dir_(std::move(data_dir)),
          server_(
              {&embedded_assets(), &registry_, {}, {commands::realtime_origin(), preview_origin()}, cloud_origins()}),
          events_(std::make_shared<ServerEvents>(&server_)) {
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
        o.frame_origins = cloud_origins();
#ifdef NDEBUG
        o.developer_tools = false;
#else
        o.developer_tools = true;
#endif
        o.icon_png = embedded_icon_png();
        o.storage_dir = (data_dir_ / core::kWebViewFolder).string();
        o.cache_dir = (data_dir_ / core::kWebViewFolder / "cache").string();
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
    void set_recordings_folder(const fs::path& folder) override {
        if (auto allowed = settings::check_recordings_dir(folder); !allowed) {
            server_.set_folder("recordings", std::nullopt);
            startup_notice({"recordings-dir-refused", "Aufnahmeordner nicht freigegeben: " + allowed.error().message,
                            folder.string()});
            return;
        }
        server_.set_folder("recordings", folder);
    }
    void startup_notice(const core::StartupNotice& notice) override {
        lg()->warn("start-up notice {}: {}", notice.kind.text(), notice.message);
        // Sticky: a page that connects after the start-up still shows it.
        server_.emit_sticky(core::StartupNoticeEvent::name, core::event_payload<core::StartupNoticeEvent>(notice));
    }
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
    std::shared_ptr<state::PendingUpdate> pending_update() const {
        std::lock_guard lk(mu_);
        return pending_;
    }

    core::Result<void> create_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items) override {
        if (!with_window_) return {};
        platform::TrayOptions o;
        o.tooltip = tooltip;
        o.icon_png = embedded_icon_png();
        o.icon_dir = runtime_dir_ / "korvalen" / "icons";
        for (const auto& i : items) o.items.push_back({i.id, i.text});
        auto r = platform::create_tray_icon(
            o, [this](const std::string& id) { on_tray_menu_event(*this, id); },
            [this] {
                // The tray host calls Activate on a left click on the icon.
                lg()->info("tray icon activated: showing the window");
                on_tray_icon_event(
                    *this, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up});
            });
        if (!r) return r.error();
        tray_ = std::move(r.value());
        return {};
    }

    void request_exit(int code) override {
        exit_code_ = code;
        if (window_) window_->hide();
        platform::quit_main_loop();
    }
    int exit_code() const { return exit_code_; }

    // Brings a running recording to a playable end before the process goes (bounded wait): its
    // owner, the orchestrator, stops it and closes its row (aborted, at its real end, naming its
    // video); nothing starts after it.
    void finish_recording() {
        auto st = app_state();
        if (!st || !st->recording_requests) return;
        auto requests = st->recording_requests;
        switch (
            exit_stop_.run([requests] { return requests->ask(state::RecordingRequests::Kind::StopForExit).stopped; },
                           kRecordingStopWait)) {
            case ExitStop::Stopped:
                lg()->info("quit: the running recording was stopped and finalised");
                break;
            case ExitStop::TimedOut:
                lg()->warn("quit: the recording did not stop within {} s", kRecordingStopWait.count());
                break;
            case ExitStop::NothingRunning:
            case ExitStop::Failed:
                break;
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
    // Its thread "exit-stop" may still run after the exit path stopped waiting for it: the
    // process then ends (_exit) without destroying the shell.
    ExitRecordingStop exit_stop_;
    mutable std::mutex mu_;
    std::shared_ptr<state::PendingUpdate> pending_;  // guarded by mu_
    std::shared_ptr<state::AppState> state_;         // guarded by mu_
    std::atomic<int> exit_code_{0};
};

// The command pools' executors and every command area with the links of this run's services (one
// wiring, shared with the type generator and the wiring test). The shell and the services live
// until the process ends.
void wire_commands(DesktopShell& shell_ref, Services& services_ref, const fs::path& data_dir, bool with_window) {
    DesktopShell* shell = &shell_ref;
    Services* services = &services_ref;
    auto state_of = [shell] { return shell->app_state(); };
    shell->registry().set_executors(
        {[](std::function<void()> f) { platform::post_to_main(std::move(f)); },
         [shell](std::function<void()> f) { asio::post(shell->runtime().context(), std::move(f)); },
         [shell](std::function<void()> f) { shell->runtime().post_blocking(std::move(f)); },
         [shell](std::function<void()> f) { asio::post(shell->runtime().network(), std::move(f)); }});
    auto dialogs = with_window ? platform::make_gtk_file_dialogs() : platform::make_cancelling_file_dialogs();
    const fs::path config = data_dir / core::kConfigFile;
    commands::AllCommandLinks links;
    links.settings = {config, state_of, [shell](const fs::path& dir) { shell->set_recordings_folder(dir); },
                      [services](bool on) { services->system->set_autostart(on); }};
    links.library = {state_of};
    links.storage = {config, state_of};
    links.reanalysis = {config, state_of, shell->shared_events(),
                        [shell](std::function<void()> f) { shell->runtime().post_blocking(std::move(f)); }};
    links.recording = {state_of, {}, {}};
    links.clips = {state_of, config, dialogs};
    links.audio = {shell->shared_events(), {}, {}};
    links.shell = {state_of, data_dir, dialogs, {}, {}};
    links.gamedata = {state_of, data_dir};
    links.cloud = {config, data_dir, state_of, shell->shared_events()};
    links.update = {config, [shell] { return shell->pending_update(); }, state_of, shell->shared_events()};
    commands::register_all_commands(shell->registry(), std::move(links));
}

}  // namespace

int run(int argc, char** argv) {
    // The console copy of the log is read line by line (a terminal, or a test through a pipe).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path data_dir = settings::data_dir();
    // A data folder the program cannot write ends the start with that reason: on standard error
    // always, and in the log when the log can be written.
    std::string folder_problem = data_folder_problem(data_dir);
    std::unique_ptr<log::Guard> guard;
    try {
        guard = log::init(data_dir / core::kLogsFolder);
    } catch (const log::InitError& e) {
        log::fatal_stop(folder_problem.empty() ? std::string(e.what()) : folder_problem);
    }
    // Logged first, then written out, then said on standard error: the fatal stop ends the
    // process at once.
    auto stop_setup = [&guard](const std::string& message) {
        lg()->error("start-up failed: {}", message);
        guard.reset();
        log::fatal_stop(message);
    };
    if (!folder_problem.empty()) stop_setup(folder_problem);
    std::vector<std::string> args(argv, argv + argc);
    const bool with_window = std::find(args.begin(), args.end(), "--no-window") == args.end();
    lg()->info("Korvalen {} starting, data folder {}", KORVALEN_VERSION, data_dir.string());

    // A later start hands over to the running instance and ends before any window exists.
    DesktopShell* shell_ptr = nullptr;
    std::mutex shell_mu;
    const fs::path runtime_dir = platform::runtime_dir(data_dir);
    auto instance = platform::SingleInstance::acquire(
        runtime_dir,
        [&] {
            platform::post_to_main([&] {
                std::lock_guard lk(shell_mu);
                if (!shell_ptr) return;
                lg()->info("second start: showing the window");
                on_second_instance(*shell_ptr);
            });
        },
        5000, data_dir);
    if (instance->role() == platform::SingleInstance::Role::Secondary) {
        lg()->info("Korvalen is already running: asked it to show its window");
        return 0;
    }

    if (with_window && !platform::init_gui()) stop_setup("running the application failed: no display");

    auto shell = std::make_unique<DesktopShell>(args, with_window, runtime_dir, data_dir);
    if (!shell->start_server(data_dir / core::kUiPortFile))
        stop_setup("running the application failed: the UI server could not start");
    if (with_window) shell->create_window();
    {
        std::lock_guard lk(shell_mu);
        shell_ptr = shell.get();
    }

    // Installed before the set-up: a stop request from then on ends the loop with code 0.
    platform::on_terminate_signal([&] { shell->request_exit(0); });
    Services services = make_services(shell->server().origin());
    wire_commands(*shell, services, data_dir, with_window);
    SetupError err = setup_app(*shell, services, data_dir);
    if (!err.ok()) stop_setup(err.message);

    if (!with_window) {
        std::printf("KORVALEN_UI=%s\n", shell->server().launch_url().c_str());
        std::fflush(stdout);
    }
    platform::run_main_loop();

    // Exit: finalise a running recording, stop serving, write out the log, and end without
    // waiting for the background tasks.
    const int code = shell->exit_code();
    shell->finish_recording();
    shell->server().stop();
    thumbnail::stop_thumbnails();
    lg()->info("Korvalen exiting with code {}", code);
    guard.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace korvalen::app
