#include "commands/shell/shell_commands.hpp"

#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "commands/registry/typed_args.hpp"
#include "core/backend_error.hpp"
#include "settings/settings.hpp"
#include "settings/user_settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <unistd.h>

namespace korvalen::commands {
namespace {
struct SetIdentityArgs {
    std::string name;
};
struct RevealArgs {
    std::string path;
};
}  // namespace
}  // namespace korvalen::commands

namespace korvalen::strict_json {
template <>
struct Record<korvalen::commands::SetIdentityArgs> {
    static constexpr std::string_view name = "SetIdentityArgs";
    static constexpr auto fields =
        std::make_tuple(field("name", &korvalen::commands::SetIdentityArgs::name, Need::Required));
};
template <>
struct Record<korvalen::commands::RevealArgs> {
    static constexpr std::string_view name = "RevealArgs";
    static constexpr auto fields = std::make_tuple(field("path", &korvalen::commands::RevealArgs::path, Need::Required));
};
}  // namespace korvalen::strict_json

namespace korvalen::commands {

namespace fs = std::filesystem;
using core::BackendError;
using nlohmann::json;

namespace {

auto lg() {
    static auto l = log::get("korvalen::commands");
    return l;
}

constexpr const char* kNotManaged = "state not managed: korvalen::state::AppState";

Reply fail(const std::string& message) { return Reply::error(BackendError::backend(message).display()); }

// `path` is `root` or lies below it (both canonical).
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

fs::path program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

json path_text(const fs::path& p) { return json(strict_json::utf8_lossy(p.string())); }

class ShellCommands {
public:
    explicit ShellCommands(ShellCommandLinks links) : links_(std::move(links)) {
        if (!links_.dialogs) links_.dialogs = platform::make_cancelling_file_dialogs();
        if (!links_.opener) links_.opener = std::make_shared<platform::DesktopOpener>();
        if (!links_.resource_dir) links_.resource_dir = program_folder;
    }

    fs::path config_path() const { return links_.data_dir / "config.toml"; }

    Reply get_identity() {
        auto st = links_.state();
        if (!st) return Reply::error(kNotManaged);
        std::optional<settings::Identity> live = st->local_player ? st->local_player->get() : std::nullopt;
        if (!live) return Reply::ok(nullptr);
        if (settings::load_config(config_path()).identity != live) {
            (void)settings::update_config([&](settings::AppConfig& cfg) { cfg.identity = live; }, config_path());
        }
        return Reply{Reply::Kind::Ok, settings::to_json(*live).dump()};
    }

    Reply set_identity(const json& payload) {
        auto args = read_args<SetIdentityArgs>("set_identity", payload);
        if (!args.ok()) return Reply::error(args.error);
        auto st = links_.state();
        if (!st) return Reply::error(kNotManaged);
        const std::string name = util::trimmed(args->name);
        if (std::string why = settings::check_identity_name(name); !why.empty()) return Reply::error(why);
        std::optional<settings::Identity> value;
        if (!name.empty()) value = settings::Identity{name, std::nullopt, ""};
        // Stored first: a name that could not be written is reported, not taken as set.
        if (auto saved = settings::update_config([&](settings::AppConfig& cfg) { cfg.identity = value; }, config_path());
            !saved.ok()) {
            return Reply::error(saved.error);
        }
        if (st->local_player) st->local_player->set(value);
        return Reply::ok_null();
    }

    Reply pick_folder(const std::string& title) {
        auto chosen = links_.dialogs->pick_folder(title);
        return chosen ? Reply::ok(path_text(*chosen)) : Reply::ok(nullptr);
    }

    Reply pick_cover_image() {
        auto chosen = links_.dialogs->pick_file("Cover-Bild wählen",
                                                {"Bilder", {"png", "jpg", "jpeg", "gif", "apng", "webp"}});
        if (!chosen) return Reply::ok(nullptr);
        const fs::path covers = links_.data_dir / "covers";
        std::error_code ec;
        fs::create_directories(covers, ec);
        if (ec) {
            lg()->error("covers dir: {}", ec.message());
            return Reply::ok(nullptr);
        }
        if (!chosen->has_filename()) return Reply::ok(nullptr);
        const fs::path copy = covers / chosen->filename();
        fs::copy_file(*chosen, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) return Reply::ok(nullptr);
        return Reply::ok(path_text(copy));
    }

    Reply open_licenses() {
        const fs::path dir = links_.resource_dir();
        if (dir.empty()) return fail("resource folder unknown");
        const fs::path file = dir / "THIRD-PARTY-LICENSES.txt";
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return fail("license file missing from installation");
        std::string err = links_.opener->open(file.string());
        if (!err.empty()) return fail("open browser failed (" + err + ")");
        return Reply::ok_null();
    }

    Reply reveal(const json& payload) {
        auto args = read_args<RevealArgs>("reveal_in_explorer", payload);
        if (!args.ok()) return Reply::error(args.error);
        const settings::AppConfig cfg = settings::load_config(config_path());
        (void)reveal_in_file_manager(args->path, cfg.recordings_dir, *links_.opener);
        return Reply::ok_null();
    }

    Reply open_log_dir() {
        const fs::path logs = links_.data_dir / "logs";
        std::error_code ec;
        fs::create_directories(logs, ec);
        (void)links_.opener->open(logs.string());
        return Reply::ok_null();
    }

private:
    ShellCommandLinks links_;
};

}  // namespace

bool reveal_in_file_manager(const std::string& path, const fs::path& root, platform::DesktopOpener& opener) {
    const fs::path given(path);
    if (path.empty() || !given.is_absolute()) return false;
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec || real_root == real_root.root_path()) return false;
    if (fs::path real = fs::canonical(given, ec); !ec) {
        if (real == real_root || !within(real, real_root)) return false;
        return opener.show_item(real).empty();
    }
    // Gone: the folder that held it, when that folder is inside.
    const fs::path folder = fs::canonical(given.parent_path(), ec);
    if (ec || !fs::is_directory(folder, ec) || !within(folder, real_root)) return false;
    return opener.open(folder.string()).empty();
}

void register_shell_commands(CommandRegistry& r, ShellCommandLinks links) {
    auto c = std::make_shared<ShellCommands>(std::move(links));
    r.add("get_identity", [c](const json&, const Invocation&) { return c->get_identity(); });
    r.add("set_identity", [c](const json& a, const Invocation&) { return c->set_identity(a); });
    r.add("pick_recordings_dir",
          [c](const json&, const Invocation&) { return c->pick_folder("Aufnahme-Verzeichnis wählen"); });
    r.add("pick_log_dir", [c](const json&, const Invocation&) { return c->pick_folder("WoW Logs-Ordner wählen"); });
    r.add("pick_cover_image", [c](const json&, const Invocation&) { return c->pick_cover_image(); });
    r.add("open_licenses", [c](const json&, const Invocation&) { return c->open_licenses(); });
    r.add("reveal_in_explorer", [c](const json& a, const Invocation&) { return c->reveal(a); });
    r.add("open_log_dir", [c](const json&, const Invocation&) { return c->open_log_dir(); });
}

}  // namespace korvalen::commands
