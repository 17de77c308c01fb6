// The error half of the one error convention: a fallible function returns a [[nodiscard]]
// util::Result<T, E> whose error carries a code the caller can act on and a human text for the
// log and the page. Each module names its codes; the shape is the same everywhere:
//
//   enum class ErrorCode { NotFound = 1, Refused };
//   using MyError = core::Error<ErrorCode>;
//   util::Result<Row, MyError> find(...);       // if (!r && r.error().code == ErrorCode::NotFound) ...
//
// The command error that reaches the page is core::BackendError (its display text); modules
// translate their codes into it at the command boundary. Exceptions stay inside a module.
#pragma once

#include "util/result.hpp"

#include <string>

namespace korvalen::core {

template <class Code>
struct Error {
    Code code{};
    std::string message;

    const std::string& text() const { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T, class Code>
using Expected = util::Result<T, Error<Code>>;

}  // namespace korvalen::core
