// A text as the debug forms of errors and values show it: between double quotes, with quotes,
// backslashes, \n, \r and \t escaped, other control bytes (and DEL) as \u{hex}, every other
// byte as it stands.
//
//   debug_quote("a\"b\n")  ->  "a\"b\n" (with the backslashes written out)
#pragma once

#include <string>
#include <string_view>

namespace korvalen::util {

std::string debug_quote(std::string_view text);

}  // namespace korvalen::util
