// BackendError: the error of the storage back ends, and the error in which the commands, the
// recorder's start, the cloud client and the upload engine carry their failures.
//
//   variant          holds                    display()
//   Backend          a message                "backend: " + message
//   UnknownBackend   a back-end kind          "unknown backend \"" + kind + "\""
//   Io               an operating-system      the I/O error's own text
//                    I/O error
//
// debug() is the variant name with the held value in parentheses: Backend("x"),
// UnknownBackend("xyz"), Io(Os { code: 2, message: "No such file or directory" }).
//
// Example:
//   BackendResult<std::uint64_t> r = backend.fetch(key, dest, {});
//   if (!r) return r.error();            // hands the error on
//   use(*r);
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/debug_quote.hpp"
#include "util/result.hpp"

namespace korvalen::core {

class BackendError {
public:
    enum class Kind { Backend = 1, UnknownBackend, Io };

    // A plain message; shown as "backend: " + message.
    static BackendError backend(std::string message);
    // An unknown back-end kind (the text of `BackendConfig::kind`).
    static BackendError unknown_backend(std::string kind);
    // An operating-system I/O error; its text is the system's message for `code`.
    static BackendError io(std::error_code code);
    // An I/O error with its own text (e.g. "background task failed"), kind unspecified
    // unless `code` says otherwise.
    static BackendError io_other(std::string text, std::error_code code = {});

    Kind kind() const { return kind_; }
    // The held text: the message, the unknown kind, or the I/O error's text.
    const std::string& message() const { return text_; }
    // The I/O error code (empty for the other variants and for io_other without a code).
    std::error_code io_code() const { return code_; }

    std::string display() const;
    std::string debug() const;

    bool operator==(const BackendError& o) const { return kind_ == o.kind_ && text_ == o.text_ && code_ == o.code_; }

private:
    BackendError(Kind kind, std::string text, std::error_code code)
        : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    std::error_code code_;
    bool custom_io_ = false;
};

std::ostream& operator<<(std::ostream& os, const BackendError& e);

// Text written between double quotes with escapes, as the debug form writes texts.
using util::debug_quote;

// BackendResult<T>: a value or a BackendError. [[nodiscard]] so a dropped error warns.
template <class T>
using BackendResult = util::Result<T, BackendError>;

}  // namespace korvalen::core

template <>
struct fmt::formatter<korvalen::core::BackendError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korvalen::core::BackendError& e, Ctx& ctx) const {
        const std::string s = e.display();
        return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
    }
};
