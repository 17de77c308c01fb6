// The limits declared with the settings' keys (fields.hpp: short texts, list lengths, checks),
// applied where values enter: the settings file's reader drops a value that breaks one (it then
// takes its default, with a WARN), and the settings view refuses it with the same text. So a
// file that loads holds only values a save accepts.
#pragma once

#include "settings/fields.hpp"
#include "util/type_traits.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace korvalen::settings::detail {

inline std::string short_text_refusal(std::string_view what, std::string_view s) {
    if (s.size() > kMaxShortTextBytes)
        return fmt::format("{} ist zu lang (höchstens {} Bytes)", what, kMaxShortTextBytes);
    if (s.find('\0') != std::string_view::npos) return fmt::format("{} enthält ein Nullzeichen", what);
    return {};
}

// The first limit of the field's own declaration that `v` breaks (not those of records inside
// it), or an empty text.
template <class F, class M>
std::string own_limit_refusal(const F& fd, const M& v) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (!fd.short_text.empty())
            if (std::string why = short_text_refusal(fd.short_text, v); !why.empty()) return why;
    }
    if constexpr (util::IsVector<M>::value) {
        if (fd.max_items != 0 && v.size() > fd.max_items) return std::string(fd.too_many);
    }
    if (fd.check)
        if (auto checked = fd.check(v); !checked) return checked.error().message;
    return {};
}

template <class T>
std::string record_refusal(const T& rec);

template <class M>
std::string nested_refusal(const M& v) {
    if constexpr (util::IsOptional<M>::value) {
        return v ? nested_refusal(*v) : std::string();
    } else if constexpr (util::IsVector<M>::value) {
        if constexpr (SettingsRecord<typename util::IsVector<M>::elem>) {
            for (const auto& e : v)
                if (std::string why = record_refusal(e); !why.empty()) return why;
        }
        return {};
    } else if constexpr (SettingsRecord<M>) {
        return record_refusal(v);
    } else {
        return {};
    }
}

// The field's own limits, then those of the records it holds.
template <class F, class M>
std::string field_refusal(const F& fd, const M& v) {
    if (std::string why = own_limit_refusal(fd, v); !why.empty()) return why;
    return nested_refusal(v);
}

template <class T>
std::string record_refusal(const T& rec) {
    std::string why;
    for_each_setting<T>([&](const auto& fd) {
        if (why.empty()) why = field_refusal(fd, rec.*fd.member);
    });
    return why;
}

}  // namespace korvalen::settings::detail
