// Typed commands: a command's arguments and its result are records declared once with the strict
// record layer (util/strict_json.hpp). From that one declaration the registry reads the
// arguments, writes the result, and describes both to the TypeScript generator.
//
//   struct SetPermanentArgs { std::string id; bool permanent = false; };
//   template <> struct korvalen::strict_json::Record<SetPermanentArgs> {
//       static constexpr std::string_view name = "SetPermanentArgs";
//       static constexpr auto fields = std::make_tuple(
//           field("id", &SetPermanentArgs::id, Need::Required),
//           field("permanent", &SetPermanentArgs::permanent, Need::Required));
//   };
//   registry.add_typed<SetPermanentArgs, Unit>({"set_permanent", RunOn::Task},
//       [](const SetPermanentArgs& a, const Invocation&) -> CommandResult<Unit> { ...; return Unit{}; });
//
// Arguments are the payload's members, read field by field in declaration order (the command's
// parameter order); the first that fails ends the call with
// "invalid args `<key>` for command `<cmd>`: <reason>". A field whose type is std::optional may
// be absent or null; any other field is required ("command <cmd> missing required key <key>").
// Members that no field names are ignored.
#pragma once

#include "core/backend_error.hpp"
#include "core/events.hpp"
#include "core/ids.hpp"
#include "util/strict_json.hpp"
#include "util/type_traits.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvalen::commands {

// The result of a command without a value: written as null.
struct Unit {};

// No arguments.
struct NoArgs {};

// A result that is already JSON text (a large list written by its owner in one pass), typed as
// `T` for the generated TypeScript. The text must be what Codec<T> would write.
template <class T>
struct JsonText {
    std::string text;
};

template <class R>
using CommandResult = core::BackendResult<R>;

// The error of a command body that runs before the shared state is managed (the shell's text).
inline core::BackendError state_not_managed() {
    return core::BackendError::io_other("state not managed: korvalen::state::AppState");
}
// A body's own failure: shown as "backend: " + message.
inline core::BackendError fail(std::string message) { return core::BackendError::backend(std::move(message)); }

// ---- TypeScript description ----------------------------------------------------------------

// The declarations collected while describing types: interface name -> its text.
struct TsDecls {
    std::map<std::string, std::string> decls;
    std::set<std::string> in_progress;
};

// Specialise for types the record layer cannot describe:
//   template <> struct TsOverride<MyType> { static std::string ts(TsDecls&) { return "number"; } };
template <class T>
struct TsOverride;

// The recording ids are branded strings on the page: a `RecordingId` and a `CloudRecordId` are
// both strings, but neither is taken for the other (nor a plain string for either) without a cast.
template <class Tag>
struct TsOverride<core::TextId<Tag>> {
    static std::string ts(TsDecls& d) {
        const std::string name(Tag::name);
        d.decls[name] = "export type " + name + " = string & { readonly __brand: \"" + name + "\" };\n";
        return name;
    }
};

template <class T>
concept HasTsOverride = requires(TsDecls& d) {
    { TsOverride<T>::ts(d) } -> std::convertible_to<std::string>;
};

template <class T>
std::string ts_type(TsDecls& d);

// A closed vocabulary as a named union of its words, so that the page can name it too.
template <class V>
std::string ts_vocabulary(TsDecls& d) {
    std::string out;
    for (std::string_view text : V::words) out += (out.empty() ? "\"" : " | \"") + std::string(text) + "\"";
    const std::string name(V::name);
    d.decls[name] = "export type " + name + " = " + out + ";\n";
    return name;
}

namespace ts_detail {

inline std::string list_of(const std::string& inner) {
    if (inner.find('|') != std::string::npos) return "(" + inner + ")[]";
    return inner + "[]";
}

using util::IsOptional;
using util::IsSet;
using util::IsVector;
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {
    using value = V;
};
template <class T, std::size_t N>
struct IsMap<std::array<T, N>> : std::false_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {
    using elem = T;
};
template <class T>
struct IsJsonText : std::false_type {};
template <class T>
struct IsJsonText<JsonText<T>> : std::true_type {
    using type = T;
};

// The members of a record as TypeScript lines; `args` marks optional fields with "?".
template <class T>
std::string record_body(TsDecls& d, bool args) {
    std::string body;
    strict_json::detail::for_each_field<T>([&](const auto& fd, std::size_t) {
        using FD = std::remove_cvref_t<decltype(fd)>;
        using M = typename FD::member_type;
        const bool optional = IsOptional<M>::value;
        const bool may_miss = args ? optional : fd.need == strict_json::Need::SkipIfNone;
        std::string type;
        // A text field whose codec names the vocabulary its writer uses (strict_json::WordText).
        if constexpr (requires { typename FD::codec::vocabulary; }) {
            type = ts_vocabulary<typename FD::codec::vocabulary>(d);
        } else {
            type = ts_type<M>(d);
        }
        body += "  " + std::string(fd.key) + (may_miss ? "?: " : ": ") + type + ";\n";
    });
    return body;
}

template <class T>
std::string record_type(TsDecls& d, std::string_view variant_tag = {}, std::string_view variant = {}) {
    std::string name(strict_json::Record<T>::name);
    if (d.decls.count(name) || d.in_progress.count(name)) return name;
    d.in_progress.insert(name);
    std::string body;
    if (!variant_tag.empty()) body += "  " + std::string(variant_tag) + ": \"" + std::string(variant) + "\";\n";
    body += record_body<T>(d, false);
    d.decls[name] = "export interface " + name + " {\n" + body + "}\n";
    d.in_progress.erase(name);
    return name;
}

template <class U, class V>
struct UnionTs;
template <class U, class... A>
struct UnionTs<U, std::variant<A...>> {
    static std::string ts(TsDecls& d) {
        std::string out;
        const std::string_view tag = strict_json::TaggedUnion<U>::tag;
        ((out += (out.empty() ? "" : " | ") + record_type<A>(d, tag, strict_json::Record<A>::variant)), ...);
        return out;
    }
};

}  // namespace ts_detail

template <class T>
std::string ts_type(TsDecls& d) {
    using namespace ts_detail;
    if constexpr (HasTsOverride<T>) {
        return TsOverride<T>::ts(d);
    } else if constexpr (std::is_same_v<T, Unit> || std::is_same_v<T, core::NoPayload>) {
        return "null";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
        return "unknown";
    } else if constexpr (IsJsonText<T>::value) {
        return ts_type<typename IsJsonText<T>::type>(d);
    } else if constexpr (IsOptional<T>::value) {
        return ts_type<typename IsOptional<T>::elem>(d) + " | null";
    } else if constexpr (IsVector<T>::value) {
        return list_of(ts_type<typename IsVector<T>::elem>(d));
    } else if constexpr (IsSet<T>::value) {
        return list_of(ts_type<typename IsSet<T>::elem>(d));
    } else if constexpr (IsArray<T>::value) {
        // A fixed-size array is a tuple of that many elements.
        std::string out;
        for (std::size_t i = 0; i < std::tuple_size_v<T>; ++i) {
            out += (i ? ", " : "") + ts_type<typename IsArray<T>::elem>(d);
        }
        return "[" + out + "]";
    } else if constexpr (IsMap<T>::value) {
        return "Record<string, " + ts_type<typename IsMap<T>::value>(d) + ">";
    } else if constexpr (strict_json::IsRecord<T>) {
        return record_type<T>(d);
    } else if constexpr (strict_json::IsTaggedUnion<T>) {
        return UnionTs<T, strict_json::detail::variant_base_t<T>>::ts(d);
    } else if constexpr (strict_json::IsWord<T>) {
        return ts_vocabulary<typename strict_json::IsWordT<T>::vocabulary>(d);
    } else if constexpr (strict_json::IsEnum<T>) {
        std::string out;
        for (const auto& [value, text] : strict_json::Enum<T>::values) {
            out += (out.empty() ? "\"" : " | \"") + std::string(text) + "\"";
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no TypeScript description for this type: add a TsOverride");
    }
}

// How a command without arguments is described.
inline constexpr std::string_view kNoArgsTs = "Record<string, never>";

// A command as the generator writes it: its arguments' type, its result's type, and whether every
// argument may be left out.
struct TsCommand {
    std::string args;
    std::string result;
    bool args_optional = false;
    std::vector<std::string> optional_keys;  // sent as null when the caller leaves them out
};

// The arguments record as an interface named `name` (optional fields marked "?").
template <class Args>
std::string ts_args(TsDecls& d, const std::string& name) {
    if constexpr (std::is_same_v<Args, NoArgs>) {
        return std::string(kNoArgsTs);
    } else {
        d.decls[name] = "export interface " + name + " {\n" + ts_detail::record_body<Args>(d, true) + "}\n";
        return name;
    }
}

// The keys of the arguments of `Args` that may be left out.
template <class Args>
std::vector<std::string> ts_args_optional_keys() {
    std::vector<std::string> out;
    if constexpr (!std::is_same_v<Args, NoArgs>) {
        strict_json::detail::for_each_field<Args>([&](const auto& fd, std::size_t) {
            using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
            if (ts_detail::IsOptional<M>::value) out.emplace_back(fd.key);
        });
    }
    return out;
}

// True when every argument of `Args` may be left out (none is required).
template <class Args>
bool ts_args_all_optional() {
    if constexpr (std::is_same_v<Args, NoArgs>) {
        return false;
    } else {
        bool all = true;
        strict_json::detail::for_each_field<Args>([&](const auto& fd, std::size_t) {
            using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
            all = all && ts_detail::IsOptional<M>::value;
        });
        return all;
    }
}

// ---- Writing results ------------------------------------------------------------------------

template <class R>
std::string write_result(const R& r) {
    if constexpr (std::is_same_v<R, Unit>) {
        return "null";
    } else if constexpr (ts_detail::IsJsonText<R>::value) {
        return r.text;
    } else {
        return strict_json::dump_compact(strict_json::Codec<R>::write(r));
    }
}

}  // namespace korvalen::commands

template <>
struct korvalen::strict_json::Record<korvalen::commands::NoArgs> {
    static constexpr std::string_view name = "NoArgs";
    static constexpr auto fields = std::make_tuple();
};
