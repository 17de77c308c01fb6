// Which standard container a member type is, and of what: for the code that reads and writes
// records field by field (the settings file and view, the command records).
//
//   if constexpr (util::IsOptional<M>::value) { using Inner = typename util::IsOptional<M>::elem; }
#pragma once

#include <optional>
#include <set>
#include <type_traits>
#include <vector>

namespace korvalen::util {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using elem = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using elem = T;
};
template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<std::set<T>> : std::true_type {
    using elem = T;
};

}  // namespace korvalen::util
