// Readers of the settings records from either source (see value.hpp), made from the field
// tables of fields.hpp. Each throws ReadError.
#pragma once

#include "settings/fields.hpp"
#include "settings/internal/limits.hpp"
#include "settings/internal/value.hpp"
#include "settings/records.hpp"
#include "util/type_traits.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace korvalen::settings::detail {

// The records whose reading is not a plain table of fields.
CoverFill read_cover_fill(const Value& v, Source src);
RecorderMode read_recorder_mode(const Value& v, Source src);
std::map<std::string, std::string> read_string_map(const Value& v);

template <class T>
const RecordDef<T>& record_def();

using util::IsOptional;
using util::IsVector;

// One value of member type M. `expected` names a text in messages ("path string"); empty: "a
// string".
template <class M>
M read_value(const Value& v, Source src, std::string_view expected = {}) {
    const std::string_view text = expected.empty() ? std::string_view("a string") : expected;
    if constexpr (std::is_same_v<M, std::string>) {
        return read_string(v, text);
    } else if constexpr (std::is_same_v<M, std::filesystem::path>) {
        return std::filesystem::path(read_string(v, text));
    } else if constexpr (std::is_same_v<M, bool>) {
        return read_bool(v);
    } else if constexpr (std::is_same_v<M, std::uint8_t>) {
        return read_u8(v);
    } else if constexpr (std::is_same_v<M, std::uint32_t>) {
        return read_u32(v);
    } else if constexpr (std::is_same_v<M, std::uint64_t>) {
        return read_u64(v);
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
        return read_i64(v);
    } else if constexpr (std::is_same_v<M, float>) {
        return read_f32(v);
    } else if constexpr (IsOptional<M>::value) {
        // Only the front end's JSON can say null.
        if (src == Source::FrontEnd && v.kind() == Value::Kind::Null) return std::nullopt;
        return M(read_value<typename IsOptional<M>::elem>(v, src, expected));
    } else if constexpr (IsVector<M>::value) {
        using E = typename IsVector<M>::elem;
        return read_list<E>(v, [src](const Value& e) { return read_value<E>(e, src); });
    } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
        return read_string_map(v);
    } else if constexpr (std::is_same_v<M, CoverFill>) {
        return read_cover_fill(v, src);
    } else if constexpr (std::is_same_v<M, RecorderMode>) {
        return read_recorder_mode(v, src);
    } else {
        static_assert(SettingsRecord<M>, "no settings reader for this member type");
        return read_record(v, src, record_def<M>(), M{});
    }
}

// The reading table of record T, made once from RecordFields<T>. From the settings file, a value
// that breaks a limit of its key fails like a value of the wrong type (it is dropped and takes
// its default); the view's values are checked when they are applied (apply_user_settings).
template <class T>
const RecordDef<T>& record_def() {
    static const RecordDef<T> def = [] {
        RecordDef<T> d{RecordFields<T>::name, {}};
        for_each_setting<T>([&](const auto& fd) {
            using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
            d.fields.push_back(Field<T>{fd.key, fd.is_required(), [fd](const Value& v, T& r, Source s) {
                                            r.*fd.member = read_value<M>(v, s, fd.expected);
                                            if (s != Source::File || fd.checked_only_when_changed) return;
                                            if (std::string why = own_limit_refusal(fd, r.*fd.member); !why.empty())
                                                fail(v, std::move(why));
                                        }});
        });
        return d;
    }();
    return def;
}

// The whole settings file; keys that are missing take the values of `default_app_config()`.
AppConfig read_app_config(const Value& root);

}  // namespace korvalen::settings::detail
