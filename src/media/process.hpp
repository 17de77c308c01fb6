// Runs an external program with an argument vector (never through a shell), standard input
// from /dev/null, standard output and standard error captured, and waits for it.
//
// Example:
//   auto r = run_program("ffmpeg", {"-version"});
//   if (r.spawn_error) ...;            // errno of the start (ENOENT: program not found)
//   else if (!r.success()) ... r.status_text() ... last_lines(r.err, 4);
#pragma once

#include <string>
#include <vector>

namespace korvalen::clip {

struct ProcessResult {
    int spawn_error = 0;  // errno when the program could not be started; 0 otherwise
    bool exited = false;  // ended by exit (not a signal)
    int exit_code = 0;    // exit code, or the signal number when !exited
    std::string out;      // standard output
    std::string err;      // standard error
    bool success() const { return spawn_error == 0 && exited && exit_code == 0; }
    // "exit code: N", or "signal: N" for a program ended by a signal.
    std::string status_text() const;
};

// `program` without a "/" is searched on PATH.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args);

// The last `n` lines of `text` (decoded as UTF-8 with invalid bytes replaced, "\n" or "\r\n"
// line ends removed, empty trailing line dropped), oldest first.
std::vector<std::string> last_lines(const std::string& text, std::size_t n);

}  // namespace korvalen::clip
