// The command registry: the page calls native commands by name with a JSON object of arguments
// and gets a JSON result or an error. Command handlers plug in here; the UI server looks them
// up for every `POST /ipc/<command>`.
//
//   registry.add("get_identity", [&](const nlohmann::json& args, const Invocation&) {
//       return Reply::ok(identity_json());
//   });
//
// Commands of the program itself are called by any page of ours without further checks. The
// window shell's built-in commands ("plugin:<module>|<command>") pass only when the module and
// command are granted (see `granted_builtin`); the rest are refused with "<command> not allowed".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace korvalen::commands {

// The outcome of one command: the JSON text of its result, or the error it failed with (as
// JSON text: usually a string, some commands fail with an object).
struct Reply {
    enum class Kind { Ok = 1, Error, NotFound };
    Kind kind = Kind::Ok;
    std::string json = "null";

    static Reply ok(const nlohmann::json& value);
    static Reply ok_null() { return {}; }
    static Reply error(std::string_view message);           // the error as a JSON string
    static Reply error_json(const nlohmann::json& value);   // the error as any JSON value
    bool is_ok() const { return kind == Kind::Ok; }
};

// Where a call came from. `window` is the label of the calling window ("main").
struct Invocation {
    std::string command;
    std::string window = "main";
};

using Handler = std::function<Reply(const nlohmann::json& args, const Invocation&)>;

class CommandRegistry {
public:
    // Registers `name`; a second registration of the same name replaces the first.
    void add(std::string name, Handler handler);
    bool contains(std::string_view name) const;

    // Runs the command on the calling thread. `args_json` must be a JSON object (an empty body
    // counts as {}); anything else fails before the command runs. Unknown names give NotFound
    // with the error "command <name> not found"; built-ins that are not granted, "<name> not
    // allowed". A handler that throws fails the call with the exception's text.
    Reply invoke(std::string_view name, std::string_view args_json, const Invocation& inv) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Handler, std::less<>> handlers_;  // guarded by mu_
};

// True for a built-in command ("plugin:<module>|<command>") that the page may call. The page
// reads the state of its window and of the application and uses events; it changes no window
// (showing, hiding and closing are the native side's) and never reaches the updater directly:
// updates go through the program's own update commands, which check what they install.
bool granted_builtin(std::string_view name);

// Reads the "invalid args" form of an argument error, as commands report it:
// "invalid args `settings` for command `save_settings`: missing field `games`".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reader_message);

}  // namespace korvalen::commands
