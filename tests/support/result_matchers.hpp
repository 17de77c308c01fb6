// Matchers for a failed Result: its code and its text in one expectation, and a message that
// names both when it does not hold.
//
//   EXPECT_THAT(store.open(path), test::FailsWith(core::Errc::Invalid, HasSubstr("version")));
//   EXPECT_THAT(updater::check(...), test::FailsWith(updater::ErrorCode::NotNewer, _));
//
// Any error with a `code` and a `message` (core::CodedError<Code>) will do.
#pragma once

#include "core/error.hpp"
#include "util/result.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>

namespace korvalen::core {

// Errc by name in failure messages instead of a byte dump.
inline void PrintTo(Errc code, std::ostream* os) {
    switch (code) {
        case Errc::Invalid:
            *os << "Invalid";
            return;
        case Errc::NotFound:
            *os << "NotFound";
            return;
        case Errc::Io:
            *os << "Io";
            return;
        case Errc::Unavailable:
            *os << "Unavailable";
            return;
        case Errc::Refused:
            *os << "Refused";
            return;
        case Errc::Busy:
            *os << "Busy";
            return;
        case Errc::Internal:
            *os << "Internal";
            return;
    }
    *os << "Errc(" << static_cast<int>(code) << ")";
}

}  // namespace korvalen::core

namespace korvalen::test {

// A code for a failure message: Errc by name, another module's enum by its number.
template <class Code>
std::string code_text(Code code) {
    if constexpr (std::is_same_v<Code, core::Errc>) {
        return ::testing::PrintToString(code);
    } else if constexpr (std::is_enum_v<Code>) {
        return "code " + std::to_string(static_cast<long long>(code));
    } else {
        return ::testing::PrintToString(code);
    }
}

// `message` as a matcher of the error text: a matcher, or a text the error must equal.
template <class M>
::testing::Matcher<const std::string&> text_matcher(const M& message) {
    return ::testing::Matcher<const std::string&>(message);
}

// The result failed with `code`, and its text matches `message` (a matcher of std::string, or a
// text it must equal).
MATCHER_P2(FailsWith, code, message,
           std::string(negation ? "does not fail" : "fails") + " with " + code_text(code) + " and a text that " +
               ::testing::DescribeMatcher<const std::string&>(text_matcher(message))) {
    // The result itself is printed (PrintTo below); the listener says which part differs.
    if (arg.ok()) return false;
    if (arg.error().code != code) {
        *result_listener << "whose code differs";
        return false;
    }
    return ::testing::ExplainMatchResult(text_matcher(message), arg.error().message, result_listener);
}

}  // namespace korvalen::test

namespace korvalen::util {

// A Result in failure messages: "ok", or its error's code and text.
template <class T, class E>
void PrintTo(const Result<T, E>& r, std::ostream* os) {
    if (r.ok()) {
        *os << "ok";
    } else if constexpr (requires {
                             r.error().code;
                             r.error().message;
                         }) {
        *os << "failed with " << test::code_text(r.error().code) << ": \"" << r.error().message << "\"";
    } else {
        *os << "failed";
    }
}

}  // namespace korvalen::util
