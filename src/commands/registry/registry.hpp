// The command registry: the page calls native commands by name with a JSON object of arguments
// and gets a JSON result or an error. Command areas register their handlers here; the UI server
// looks them up for every `POST /ipc/<command>`.
//
// Typed registration (see typed.hpp) is the normal way: the argument and result records are
// declared once, and the registry reads the arguments, writes the result, turns a BackendError
// into its display text and describes the command to the TypeScript generator. The registration
// is the command's one declaration: its name, where it runs and what it accepts travel with it.
//
//   registry.add_typed<IdArgs, std::vector<HpSample>>({"get_boss_hp", RunOn::Task},
//       [links](const IdArgs& a, const Invocation&) -> CommandResult<std::vector<HpSample>> { ... });
//
// Where a command runs: the main-thread commands on the main thread, the others as tasks of the
// run time: short work on its workers, blocking work (dialogs, FFmpeg, slice passes) on its
// blocking pool, and everything that waits on the service or on another program (requests,
// uploads, the update download, the Battle.net sign-in) on its network pool, so that no number
// of slow calls holds the status poll or a recording's start and stop. The registry runs a
// command on the executor of its kind when one is set (`set_executors`), else on the calling
// thread; `invoke` waits for the answer, `invoke_async` does not.
//
// Commands of the program itself are called by any page of ours without further checks. The
// window shell's built-in commands ("plugin:<module>|<command>") pass only when the module and
// command are granted (see `granted_builtin`); the rest are refused with "<command> not allowed".
#pragma once

#include "commands/registry/typed.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::commands {

// The outcome of one command: the JSON text of its result, or the error it failed with (as
// JSON text: usually a string, some commands fail with an object).
struct Reply {
    enum class Kind { Ok = 1, Error, NotFound };
    Kind kind = Kind::Ok;
    std::string json = "null";

    static Reply ok(const nlohmann::json& value);
    static Reply ok_text(std::string json_text) { return {Kind::Ok, std::move(json_text)}; }
    static Reply ok_null() { return {}; }
    static Reply error(std::string_view message);          // the error as a JSON string
    static Reply error_json(const nlohmann::json& value);  // the error as any JSON value
    bool is_ok() const { return kind == Kind::Ok; }
};

// Where a call came from. `window` is the label of the calling window ("main"). A call whose
// body is raw bytes rather than JSON sets `bytes_payload`; no command accepts one.
struct Invocation {
    std::string command;
    std::string window = "main";
    bool bytes_payload = false;
};

using Handler = std::function<Reply(const nlohmann::json& args, const Invocation&)>;

// Where a command runs.
enum class RunOn {
    Main,      // synchronously on the main thread (short work only)
    Task,      // a task of the run time's worker pool
    Blocking,  // a task whose work blocks (dialogs, FFmpeg, device listings, slice passes)
    Network,   // a task that waits on the service or another program (requests, uploads, sign-in)
};

// What the UI server accepts for one command before it runs. The body cap is small by default
// (a command's arguments are a few fields); a command that takes more (a whole settings view, a
// screenshot) says so in its declaration. A larger body is refused before it is read.
inline constexpr std::size_t kDefaultMaxBody = 64 * 1024;
struct CommandLimits {
    std::size_t max_body = kDefaultMaxBody;
};

// A command's declaration: its name (compared byte for byte), where it runs and its limits.
// There is no default for `runs`: every registration says where its command runs.
struct CommandDecl {
    CommandDecl(std::string name_, RunOn runs_, CommandLimits limits_ = {})
        : name(std::move(name_)), runs(runs_), limits(limits_) {}
    std::string name;
    RunOn runs;
    CommandLimits limits;
};

// Runs a piece of work somewhere (a thread pool, the main loop). Must not run it inline when
// the caller could be that very executor's only thread.
using Post = std::function<void(std::function<void()>)>;
struct Executors {
    Post main;      // null: main-thread commands run on the calling thread
    Post task;      // null: on the calling thread
    Post blocking;  // null: falls back to `task`
    Post network;   // null: falls back to `blocking`
};

class CommandRegistry {
public:
    CommandRegistry();

    // The largest request body `name` accepts (the default for an unknown name, so its body is
    // capped as well).
    std::size_t max_body(std::string_view name) const;

    // Registers a command untyped. A name is meant to be registered once: a second registration
    // of it (typed or not) replaces the first, but never silently: it is logged as an error and
    // listed by duplicate_registrations() (the program's wiring test requires that list empty;
    // a test may still put a scripted handler in place of a wired one).
    void add(CommandDecl decl, Handler handler);

    // Registers a command with its argument and result records (see typed.hpp). `handler` is
    // called as handler(const Args&, const Invocation&) and returns CommandResult<R>.
    template <class Args, class R, class F>
    void add_typed(CommandDecl decl, F handler);

    // Where `name` runs, as its registration declared; none for a name not registered.
    std::optional<RunOn> runs_on(std::string_view name) const;

    bool contains(std::string_view name) const;
    // The registered command names, in byte order.
    std::vector<std::string> names() const;
    // The names registered more than once (once per repeat), in the order of the repeats.
    std::vector<std::string> duplicate_registrations() const;
    void set_executors(Executors executors);

    // Runs the command where its declaration says and waits for its answer. `args_json` must
    // be a JSON object (an empty body counts as {}); anything else fails before the command
    // runs. Unknown names give NotFound with the error "Command <name> not found"; built-ins
    // that are not granted, "<name> not allowed". A handler that throws fails the call with the
    // exception's text.
    // The same without waiting: `done` gets the answer on the thread that ran the command (or at
    // once on the calling thread for a call refused before it runs).
    void invoke_async(std::string_view name, std::string_view args_json, const Invocation& inv,
                      std::function<void(Reply)> done) const;
    Reply invoke(std::string_view name, std::string_view args_json, const Invocation& inv) const;

    // The TypeScript module describing every registered command and every event the native side
    // sends (all of core/events.hpp).
    std::string typescript() const;

private:
    struct Payload;
    using RawHandler = std::function<Reply(const Payload&, const Invocation&)>;
    using TsDescribe = std::function<TsCommand(TsDecls&, const std::string& base)>;
    struct Entry {
        RawHandler run;
        TsDescribe describe;  // null for untyped commands
        RunOn runs = RunOn::Task;
        CommandLimits limits;
    };
    void add_raw(CommandDecl decl, Entry entry);
    // Reads argument `key` of `command` from the payload: the member, or an error text.
    static const strict_json::Value* member(const Payload& p, std::string_view key);
    static bool bytes(const Payload& p);

    template <class Args>
    static std::optional<std::string> read_args(const Payload& p, std::string_view command, Args& out);

    mutable std::mutex mu_;
    std::map<std::string, Entry, std::less<>> handlers_;  // guarded by mu_
    Executors executors_;                                 // guarded by mu_
    std::vector<std::string> duplicates_;                 // guarded by mu_
};

// True for a built-in command ("plugin:<module>|<command>") that the page may call. The page
// reads the state of its window and of the application and uses events; it changes no window
// (showing, hiding and closing are the native side's) and never reaches the updater directly:
// updates go through the program's own update commands, which check what they install.
bool granted_builtin(std::string_view name);

// "invalid args `settings` for command `save_settings`: missing field `games`".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reader_message);

// ---- Template parts -------------------------------------------------------------------------

struct CommandRegistry::Payload {
    const strict_json::Value* object = nullptr;  // the arguments object
    bool bytes = false;
};

inline const strict_json::Value* CommandRegistry::member(const Payload& p, std::string_view key) {
    return p.object ? p.object->find(key) : nullptr;
}
inline bool CommandRegistry::bytes(const Payload& p) { return p.bytes; }

template <class Args>
std::optional<std::string> CommandRegistry::read_args(const Payload& p, std::string_view command, Args& out) {
    std::optional<std::string> error;
    strict_json::detail::for_each_field<Args>([&](const auto& fd, std::size_t) {
        if (error) return;
        using FD = std::remove_cvref_t<decltype(fd)>;
        using M = typename FD::member_type;
        constexpr bool optional = ts_detail::IsOptional<M>::value;
        if (bytes(p)) {
            error = invalid_args(fd.key, command,
                                 "command " + std::string(command) + " expected a value for key " +
                                     std::string(fd.key) + " but the IPC call used a bytes payload");
            return;
        }
        const strict_json::Value* v = member(p, fd.key);
        if (!v || (optional && v->is_null())) {
            if (!optional) {
                error =
                    invalid_args(fd.key, command,
                                 "command " + std::string(command) + " missing required key " + std::string(fd.key));
            }
            return;
        }
        try {
            out.*fd.member = FD::codec::read(*v);
        } catch (const std::exception& e) {
            error = invalid_args(fd.key, command, e.what());
        }
    });
    return error;
}

template <class Args, class R, class F>
void CommandRegistry::add_typed(CommandDecl decl, F handler) {
    const std::string cmd = decl.name;
    Entry e;
    e.run = [cmd, handler = std::move(handler)](const Payload& p, const Invocation& inv) -> Reply {
        Args args{};
        if constexpr (!std::is_same_v<Args, NoArgs>) {
            if (auto err = read_args(p, cmd, args)) return Reply::error(*err);
        }
        CommandResult<R> r = handler(static_cast<const Args&>(args), inv);
        if (!r) return Reply::error(r.error().display());
        return Reply::ok_text(write_result<R>(*r));
    };
    e.describe = [](TsDecls& d, const std::string& base) {
        return TsCommand{ts_args<Args>(d, base + "Args"), ts_type<R>(d), ts_args_all_optional<Args>(),
                         ts_args_optional_keys<Args>()};
    };
    add_raw(std::move(decl), std::move(e));
}

}  // namespace korvalen::commands
