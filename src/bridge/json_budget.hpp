// What a command's arguments may cost while they are read. The registry turns a body into a
// tree of values, and each value of the tree costs far more memory than its text: a body of
// tens of megabytes made of tiny values ("[0,0,0,…]") would take gigabytes. So a body is first
// scanned without building anything (a count of its commas and brackets, then, only when that
// bound is exceeded, a SAX pass) and refused when it holds more values, or nests deeper, than
// any command's arguments need; large texts (a screenshot) cost no more than their bytes and
// pass.
//
//   if (std::string why = json_budget_refusal(body); !why.empty()) refuse(why);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalen::bridge {

struct JsonBudget {
    std::size_t max_values = 100'000;  // every value, key and container counted once
    std::size_t max_depth = 64;
};

// Empty when `body` stays within `budget`, or is no well-formed JSON at all (the registry's
// reader then says what is wrong with it); else the reason, e.g. "the arguments hold more than
// 100000 values". Stops scanning at the first value over the budget.
std::string json_budget_refusal(std::string_view body, const JsonBudget& budget = {});

}  // namespace korvalen::bridge
