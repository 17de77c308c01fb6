/*
 * Reads a command's JSON arguments one key at a time and remembers the first refusal. Each reader
 * looks up its key through find, checks the JSON type and returns the value, or an empty optional
 * once fail has recorded the reason. After a failure the later reads come back empty without
 * looking, so a caller can read several arguments in a row and test for failure once at the end.
 * The opt_ readers wrap the value twice to keep a missing key apart from a refusal.
 */
#include "commands/cloud/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace korvalen::commands::cloud_cmd {

using nlohmann::json;

// Names the type of a value, and for a scalar the value too, to follow "invalid type: ". A string
// is written back as JSON, so quotes and line breaks inside it appear escaped; the number -3 reads
// as "integer `-3`".
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::string: return "string " + json(v.get<std::string>()).dump();
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::null: return "null";
        case json::value_t::object: return "map";
        case json::value_t::array: return "sequence";
        default: return "value";
    }
}

// Only the first failure is kept, so the message names the key that went wrong first.
void Args::fail(std::string_view key, std::string_view reason) {
    if (error_.empty()) error_ = invalid_args(key, command_, reason);
}

const json* Args::find(std::string_view key, bool optional) {
    if (failed()) return nullptr;
    auto it = args_.find(std::string(key));
    // With optional set, null counts as missing and gives nullptr without an error. A required key
    // that holds null is still returned, so the caller refuses it by type: "invalid type: null,
    // expected a string".
    if (it == args_.end() || (optional && it->is_null())) {
        if (!optional) fail(key, fmt::format("command {} missing required key {}", command_, key));
        return nullptr;
    }
    return &*it;
}

const json* Args::member(std::string_view key) { return find(key, false); }

std::optional<std::string> Args::text(std::string_view key) {
    const json* v = find(key, false);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        fail(key, "invalid type: " + describe(*v) + ", expected a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<std::optional<std::string>> Args::opt_text(std::string_view key) {
    // Tested before find, because find answers nullptr both after an earlier failure and for a
    // missing key, and only the second may become "no value". An empty outer optional means
    // refused, an empty inner one means not given.
    if (failed()) return std::nullopt;
    const json* v = find(key, true);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) {
        fail(key, "invalid type: " + describe(*v) + ", expected a string");
        return std::nullopt;
    }
    return std::optional<std::string>(v->get<std::string>());
}

std::optional<bool> Args::boolean(std::string_view key) {
    const json* v = find(key, false);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
        fail(key, "invalid type: " + describe(*v) + ", expected a boolean");
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<double> Args::number(std::string_view key) {
    const json* v = find(key, false);
    if (!v) return std::nullopt;
    // Integers pass as well, so 3 is read as 3.0.
    if (!v->is_number()) {
        fail(key, "invalid type: " + describe(*v) + ", expected f64");
        return std::nullopt;
    }
    return v->get<double>();
}

namespace {
// A JSON integer within [lo, hi], or the reader's refusal.
template <class T>
std::optional<T> integer_in(const json& v, std::string_view expected, std::string& why) {
    // Must come before the signed branch: is_number_integer is also true for unsigned values, and
    // reading a large one as int64 would change it. For u32, 4294967295 passes and 4294967296 is
    // refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
        why = fmt::format("invalid value: integer `{}`, expected {}", u, expected);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // The upper bound is compared as unsigned, and only for i >= 0, since a negative number
        // cast to unsigned would look huge. For u32 the lower bound is 0, so -1 is refused.
        if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            (i < 0 || static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return static_cast<T>(i);
        why = fmt::format("invalid value: integer `{}`, expected {}", i, expected);
        return std::nullopt;
    }
    // Floats end up here, even whole ones: 5.0 is a type error, not the integer 5.
    why = "invalid type: " + describe(v) + ", expected " + std::string(expected);
    return std::nullopt;
}
}  // namespace

std::optional<std::int64_t> Args::i64(std::string_view key) {
    const json* v = find(key, false);
    if (!v) return std::nullopt;
    std::string why;
    auto r = integer_in<std::int64_t>(*v, "i64", why);
    if (!r) fail(key, why);
    return r;
}

std::optional<std::optional<std::int64_t>> Args::opt_i64(std::string_view key) {
    // The same order as in opt_text: an earlier failure must not pass for a missing key.
    if (failed()) return std::nullopt;
    const json* v = find(key, true);
    if (!v) return std::optional<std::int64_t>{};
    std::string why;
    auto r = integer_in<std::int64_t>(*v, "i64", why);
    if (!r) {
        fail(key, why);
        return std::nullopt;
    }
    return std::optional<std::int64_t>(*r);
}

std::optional<std::uint32_t> Args::u32(std::string_view key) {
    const json* v = find(key, false);
    if (!v) return std::nullopt;
    std::string why;
    auto r = integer_in<std::uint32_t>(*v, "u32", why);
    if (!r) fail(key, why);
    return r;
}

std::optional<std::vector<std::string>> Args::texts(std::string_view key) {
    const json* v = find(key, false);
    if (!v) return std::nullopt;
    if (!v->is_array()) {
        fail(key, "invalid type: " + describe(*v) + ", expected a sequence");
        return std::nullopt;
    }
    std::vector<std::string> out;
    // One element that is not a string refuses the whole list; an empty array gives an empty list.
    for (const auto& e : *v) {
        if (!e.is_string()) {
            fail(key, "invalid type: " + describe(e) + ", expected a string");
            return std::nullopt;
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace korvalen::commands::cloud_cmd
