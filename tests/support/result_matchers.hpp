// Matchers for a failed Result: its code and its text in one expectation, and a message that
// names both when it does not hold.
//
//   EXPECT_THAT(store.open(path), test::FailsWith(core::Errc::Invalid, HasSubstr("version")));
//   EXPECT_THAT(updater::check(...), test::FailsWith(updater::ErrorCode::NotNewer, _));
//
// Any error with a `code` and a `message` (core::CodedError<Code>) will do.
#pragma once

#include "core/error.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <string>

namespace korvalen::core {

// Errc by name in failure messages instead of a number.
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

// `message` as a matcher of the error text: a matcher, or a text the error must equal.
template <class M>
::testing::Matcher<const std::string&> text_matcher(const M& message) {
    return ::testing::Matcher<const std::string&>(message);
}

// The result failed with `code`, and its text matches `message` (a matcher of std::string, or a
// text it must equal).
MATCHER_P2(FailsWith, code, message,
           std::string(negation ? "does not fail" : "fails") + " with code " + ::testing::PrintToString(code) +
               " and a text that " + ::testing::DescribeMatcher<const std::string&>(text_matcher(message))) {
    if (arg.ok()) {
        *result_listener << "which succeeded";
        return false;
    }
    const auto& e = arg.error();
    if (e.code != code) {
        *result_listener << "which failed with code " << ::testing::PrintToString(e.code) << ": \"" << e.message
                         << "\"";
        return false;
    }
    *result_listener << "whose text is \"" << e.message << "\"";
    return text_matcher(message).Matches(e.message);
}

}  // namespace korvalen::test
