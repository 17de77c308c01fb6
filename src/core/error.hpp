// The one error shape at module boundaries: a fallible function returns a [[nodiscard]]
// util::Result<T, E> whose error carries a code the caller can act on and a human text for the
// log and the page. The text is the one the user and the log have always seen; callers show it
// as it stands and decide by the code.
//
//   core::Result<Slice> open_slice(...);                  // util::Result<Slice, core::Error>
//   if (!r && r.error().code == core::Errc::NotFound) ...  // act on the code
//   log(r.error().message);                               // show the text
//   return core::Error{core::Errc::Io, "write " + path + ": " + why};
//
// A module whose callers need finer distinctions names its own codes in the same shape,
// core::CodedError<Code>: the updater (`updater::ErrorCode`) and the library's database (SQLite's
// result codes). The command error that reaches the page is core::BackendError (its display
// text); the commands translate into it at that boundary. Exceptions stay inside a module.
#pragma once

#include "util/result.hpp"

#include <string>
#include <utility>

namespace korvalen::core {

// What a caller can do about a failure.
enum class Errc {
    Invalid = 1,  // the input cannot be used: malformed text, a refused value or record, a corrupt file
    NotFound,     // what was asked for is not there: a file, a window, a device, a key
    Io,           // reading or writing failed: the disk is full, a write or a read was refused
    Unavailable,  // a facility or peer cannot be reached now (sound server, display, session bus,
                  // network); a later attempt may work
    Refused,      // a peer or a rule said no: permissions, an unsafe folder, a policy
    Busy,         // in use: a port taken, a lock held
    Internal,     // a system or library call failed where nothing else was expected (a thread
                  // that cannot start, an encoder that refuses its settings)
};

template <class Code>
struct CodedError {
    Code code{};
    std::string message;

    const std::string& text() const { return message; }
    friend bool operator==(const CodedError&, const CodedError&) = default;
};

using Error = CodedError<Errc>;

template <class T>
using Result = util::Result<T, Error>;

}  // namespace korvalen::core
