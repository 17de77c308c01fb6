// Typed command arguments and results on top of the strict record layer: a command declares its
// argument record once (a strict_json Record whose keys are the payload keys, in parameter
// order) and its result as a record or plain value; these helpers read the payload and write
// the result by the dispatcher's conventions.
//
//   struct OpenUrlArgs { std::string url; };
//   template <> struct strict_json::Record<OpenUrlArgs> {
//       static constexpr std::string_view name = "OpenUrlArgs";
//       static constexpr auto fields = std::make_tuple(field("url", &OpenUrlArgs::url, Need::Required));
//   };
//   auto args = read_args<OpenUrlArgs>("open_url", payload);
//   if (!args.ok()) return Reply::error(args.error);
//
// Reading, field by field in declaration order; the first failure ends it with
// "invalid args `<key>` for command `<cmd>`: <reason>":
//   - a missing key: "command <cmd> missing required key <key>", unless the member is a
//     std::optional (then absent); JSON null likewise only for std::optional members;
//   - a value of the wrong type or out of range: the strict reader's text ("invalid type:
//     floating point `1.5`, expected u32", "invalid value: integer `-1`, expected u32");
//   - keys that no field names are ignored.
#pragma once

#include "commands/registry/registry.hpp"
#include "util/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvalen::commands {

template <class T>
struct ArgsRead {
    std::optional<T> value;
    std::string error;  // the whole "invalid args ..." text
    bool ok() const { return value.has_value(); }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
};

namespace detail {
template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};
}  // namespace detail

template <strict_json::IsRecord T>
ArgsRead<T> read_args(std::string_view command, const nlohmann::json& payload) {
    ArgsRead<T> out;
    T value{};
    std::string error;
    strict_json::detail::for_each_field<T>([&](const auto& fd, std::size_t) {
        if (!error.empty()) return;
        using FD = std::remove_cvref_t<decltype(fd)>;
        using M = typename FD::member_type;
        const std::string key(fd.key);
        auto it = payload.is_object() ? payload.find(key) : payload.end();
        if (!payload.is_object() || it == payload.end()) {
            if constexpr (detail::IsOptional<M>::value) return;
            error = invalid_args(key, command, "command " + std::string(command) + " missing required key " + key);
            return;
        }
        try {
            value.*fd.member = FD::codec::read(strict_json::from_json_value(*it));
        } catch (const std::exception& e) {
            error = invalid_args(key, command, e.what());
        }
    });
    if (error.empty()) {
        out.value = std::move(value);
    } else {
        out.error = std::move(error);
    }
    return out;
}

// A successful reply carrying `value` written by its codec (records keep their field order).
template <strict_json::HasCodec T>
Reply reply_with(const T& value) {
    return Reply{Reply::Kind::Ok, strict_json::to_text(value)};
}

}  // namespace korvalen::commands
