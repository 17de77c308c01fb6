/*
 * Carries out the page's requests that reach the desktop or the player's identity. One
 * ShellCommands object holds the links and is shared by all handlers; it fetches the program state
 * and reads config.toml again when a command needs them. The identity lives in two places, the
 * running state and the file: reading lets the running one win, setting writes the file first.
 * Picked paths go back as text, with null for a cancelled or failed pick. Revealing a path goes
 * through a separate function that resolves it and compares it with the recordings folder before
 * the opener is called.
 */
#include "commands/shell/shell_commands.hpp"

#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "core/backend_error.hpp"
#include "core/data_files.hpp"
#include "settings/settings.hpp"
#include "settings/user_settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <unistd.h>

namespace korvalen::commands {
namespace {
// The name as the page sent it; set_identity trims and checks it.
struct SetIdentityArgs {
    std::string name;
};
// Any text the page sends. It is used as a path only after reveal_in_file_manager has compared it
// with the recordings folder.
struct RevealArgs {
    std::string path;
};
}  // namespace
}  // namespace korvalen::commands

namespace korvalen::strict_json {
// A specialisation has to be declared in the template's own namespace and before add_typed uses
// it, so korvalen::commands is closed here and opened again below.
template <>
struct Record<korvalen::commands::SetIdentityArgs> {
    static constexpr std::string_view name = "SetIdentityArgs";
    static constexpr auto fields =
        std::make_tuple(field("name", &korvalen::commands::SetIdentityArgs::name, Need::Required));
};
template <>
struct Record<korvalen::commands::RevealArgs> {
    static constexpr std::string_view name = "RevealArgs";
    static constexpr auto fields =
        std::make_tuple(field("path", &korvalen::commands::RevealArgs::path, Need::Required));
};
// The local player as get_identity answers it.
template <>
struct Record<korvalen::core::Identity> {
    using T = korvalen::core::Identity;
    static constexpr std::string_view name = "Identity";
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("realm", &T::realm), field("guid", &T::guid));
};
}  // namespace korvalen::strict_json

namespace korvalen::commands {

namespace fs = std::filesystem;
using core::BackendError;

namespace {

constexpr log::ModuleLogger<"korvalen::commands"> lg;

// `path` is `root` or lies below it (both canonical).
bool within(const fs::path& path, const fs::path& root) {
    // Compares whole path components and not text. With the root /data/rec, the path
    // /data/record/a.mp4 fails at "record" against "rec", although its text begins with the root's
    // text.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // The end test has to come first, because a path shorter than the root runs out of
        // components and its end iterator must not be dereferenced.
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// On Linux this link points at the running executable. An unreadable link gives an empty path,
// which open_licenses reports as an unknown folder.
fs::path program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// File names on Linux are plain bytes while JSON text has to be UTF-8, hence the conversion before
// a path goes to the page.
std::optional<std::string> path_text(const fs::path& p) { return strict_json::utf8_lossy(p.string()); }
constexpr std::nullopt_t kNoPath = std::nullopt;

class ShellCommands {
public:
    // Fills the gaps once, so the methods call dialogs, opener and resource_dir without a null
    // test. `state` gets no default and is tested at each use.
    explicit ShellCommands(ShellCommandLinks links) : links_(std::move(links)) {
        if (!links_.dialogs) links_.dialogs = platform::make_cancelling_file_dialogs();
        if (!links_.opener) links_.opener = std::make_shared<platform::DesktopOpener>();
        if (!links_.resource_dir) links_.resource_dir = program_folder;
    }

    fs::path config_path() const { return links_.data_dir / core::kConfigFile; }

    CommandResult<std::optional<core::Identity>> get_identity() {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        std::optional<settings::Identity> live = st->local_player ? st->local_player->get() : std::nullopt;
        if (!live) return std::optional<core::Identity>{};
        // The file is written only when its copy differs, so repeated calls with the same identity
        // just read it.
        if (settings::load_config(config_path()).identity != live) {
            // The live identity is still answered; only the copy for the next start is lost.
            if (auto saved =
                    settings::update_config([&](settings::AppConfig& cfg) { cfg.identity = live; }, config_path());
                !saved)
                lg()->error("identity not stored in the settings: {}", saved.error().message);
        }
        return live;
    }

    // A name that passes the check but is empty after trimming leaves `value` unset, which clears
    // the identity both in the file and at run time.
    CommandResult<Unit> set_identity(const SetIdentityArgs& args) {
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        const std::string name = util::trimmed(args.name);
        if (auto allowed = settings::check_identity_name(name); !allowed) return fail(allowed.error().message);
        std::optional<settings::Identity> value;
        // A typed name brings no realm or guid, so those of an earlier identity are dropped and
        // not combined with the new name.
        if (!name.empty()) value = settings::Identity{name, std::nullopt, ""};
        // Stored first: a name that could not be written is reported, not taken as set.
        if (auto saved =
                settings::update_config([&](settings::AppConfig& cfg) { cfg.identity = value; }, config_path());
            !saved.ok()) {
            return fail(saved.error().message);
        }
        // Without a holder for the player only the file changes, and the command still succeeds.
        if (st->local_player) st->local_player->set(value);
        return Unit{};
    }

    // Shared by the recordings and the log folder commands, which differ in the title. It stores
    // nothing; the page gets the path and decides what to do with it.
    std::optional<std::string> pick_folder(const std::string& title) {
        auto chosen = links_.dialogs->pick_folder(title);
        return chosen ? path_text(*chosen) : kNoPath;
    }

    // Copies the picked image into the covers folder and answers the path of the copy, so the
    // cover does not depend on the original staying where it was. A failed copy answers null, just
    // like a cancelled dialog.
    std::optional<std::string> pick_cover_image() {
        auto chosen =
            links_.dialogs->pick_file("Cover-Bild wählen", {"Bilder", {"png", "jpg", "jpeg", "gif", "apng", "webp"}});
        if (!chosen) return kNoPath;
        const fs::path covers = links_.data_dir / core::kCoversFolder;
        std::error_code ec;
        fs::create_directories(covers, ec);
        if (ec) {
            lg()->error("covers dir: {}", ec.message());
            return kNoPath;
        }
        // Without a file name the target below would be the covers folder itself.
        if (!chosen->has_filename()) return kNoPath;
        const fs::path copy = covers / chosen->filename();
        // The copy keeps the file name, so picking a/logo.png and later b/logo.png leaves one
        // covers/logo.png with the later content.
        fs::copy_file(*chosen, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) return kNoPath;
        return path_text(copy);
    }

    CommandResult<Unit> open_licenses() {
        const fs::path dir = links_.resource_dir();
        // An empty folder would make the path below relative, and the file would be looked for in
        // the working directory.
        if (dir.empty()) return fail("resource folder unknown");
        const fs::path file = dir / "THIRD-PARTY-LICENSES.txt";
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return fail("license file missing from installation");
        if (auto opened = links_.opener->open(file.string()); !opened)
            return fail("open browser failed (" + opened.error().message + ")");
        return Unit{};
    }

    // The result is dropped on purpose of the command's contract: the page cannot tell a refused
    // path from a shown one.
    Unit reveal(const RevealArgs& args) {
        const settings::AppConfig cfg = settings::load_config(config_path());
        (void)reveal_in_file_manager(args.path, cfg.recordings_dir, *links_.opener);
        return Unit{};
    }

    Unit open_log_dir() {
        const fs::path logs = links_.data_dir / core::kLogsFolder;
        std::error_code ec;
        // Made first, so that there is a folder to open even when nothing has been logged yet.
        fs::create_directories(logs, ec);
        if (auto opened = links_.opener->open(logs.string()); !opened)
            lg()->warn("open_log_dir: {}", opened.error().message);
        return Unit{};
    }

private:
    ShellCommandLinks links_;
};

}  // namespace

bool reveal_in_file_manager(const std::string& path, const fs::path& root, platform::DesktopOpener& opener) {
    const fs::path given(path);
    // A relative path would be resolved against the working directory, which has nothing to do
    // with the recordings folder.
    if (path.empty() || !given.is_absolute()) return false;
    std::error_code ec;
    // Resolves links and ".." on both sides, which the comparison by components relies on. With
    // the root /rec, the path /rec/../etc/x becomes /etc/x and is refused, and so is a link inside
    // /rec that leads out of it.
    const fs::path real_root = fs::canonical(root, ec);
    // A root of "/" would contain every path and make the check below meaningless, so it is
    // refused like a missing one.
    if (ec || real_root == real_root.root_path()) return false;
    if (fs::path real = fs::canonical(given, ec); !ec) {
        // The root itself is refused here, since showing it selected would open its parent, which
        // lies outside.
        if (real == real_root || !within(real, real_root)) return false;
        return opener.show_item(real).ok();
    }
    // Gone: the folder that held it, when that folder is inside.
    const fs::path folder = fs::canonical(given.parent_path(), ec);
    // Here the root itself is allowed: for a deleted /rec/a.mp4 the folder is /rec, and opening it
    // shows nothing outside.
    if (ec || !fs::is_directory(folder, ec) || !within(folder, real_root)) return false;
    return opener.open(folder.string()).ok();
}

// Each handler holds a copy of the shared pointer, so the object lives as long as any handler
// does.
void register_shell_commands(CommandRegistry& r, ShellCommandLinks links) {
    auto c = std::make_shared<ShellCommands>(std::move(links));
    using Path = std::optional<std::string>;
    r.add_typed<NoArgs, std::optional<core::Identity>>(
        {"get_identity", RunOn::Task}, [c](const NoArgs&, const Invocation&) { return c->get_identity(); });
    r.add_typed<SetIdentityArgs, Unit>({"set_identity", RunOn::Task},
                                       [c](const SetIdentityArgs& a, const Invocation&) { return c->set_identity(a); });
    // A dialog waits for the user for as long as they like, so the pick commands are registered as
    // blocking work.
    r.add_typed<NoArgs, Path>({"pick_recordings_dir", RunOn::Blocking},
                              [c](const NoArgs&, const Invocation&) -> CommandResult<Path> {
                                  return c->pick_folder("Aufnahme-Verzeichnis wählen");
                              });
    r.add_typed<NoArgs, Path>({"pick_log_dir", RunOn::Blocking},
                              [c](const NoArgs&, const Invocation&) -> CommandResult<Path> {
                                  return c->pick_folder("WoW Logs-Ordner wählen");
                              });
    r.add_typed<NoArgs, Path>(
        {"pick_cover_image", RunOn::Blocking},
        [c](const NoArgs&, const Invocation&) -> CommandResult<Path> { return c->pick_cover_image(); });
    r.add_typed<NoArgs, Unit>({"open_licenses", RunOn::Task},
                              [c](const NoArgs&, const Invocation&) { return c->open_licenses(); });
    r.add_typed<RevealArgs, Unit>(
        {"reveal_in_explorer", RunOn::Blocking},
        [c](const RevealArgs& a, const Invocation&) -> CommandResult<Unit> { return c->reveal(a); });
    r.add_typed<NoArgs, Unit>(
        {"open_log_dir", RunOn::Main},
        [c](const NoArgs&, const Invocation&) -> CommandResult<Unit> { return c->open_log_dir(); });
}

}  // namespace korvalen::commands
