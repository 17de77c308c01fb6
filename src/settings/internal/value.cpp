/*
 * Gives TOML nodes and JSON values one common face and turns them into checked C++ values. Each
 * constructor of Value sets one of two pointers, and the methods branch on `t_`: set means TOML,
 * null means JSON. A Value owns nothing, so the parsed document must outlive it. The as_ accessors
 * expect the caller to have tested kind() first; the scalar readers do that and report a mismatch
 * through invalid_type and fail. A failure starts with an empty path, which at_seg fills from the
 * inside out.
 */
#include "settings/internal/value.hpp"

#include "util/debug_quote.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace korvalen::settings::detail {

std::string ReadError::path_text() const {
    std::string out;
    for (const auto& s : path) {
        // An index attaches to the text before it without a dot: after "recorder.cover_slots",
        // index 0 gives "recorder.cover_slots[0]".
        if (s.key.empty()) {
            out += "[" + std::to_string(s.index) + "]";
        } else {
            if (!out.empty()) out += '.';
            out += s.key;
        }
    }
    return out;
}

Value::Kind Value::kind() const {
    if (t_) {
        switch (t_->type()) {
            case toml::node_type::table:
                return Kind::Table;
            case toml::node_type::array:
                return Kind::Array;
            case toml::node_type::string:
                return Kind::String;
            case toml::node_type::integer:
                return Kind::Int;
            case toml::node_type::floating_point:
                return Kind::Float;
            case toml::node_type::boolean:
                return Kind::Bool;
            // The three date and time types share one kind. JSON has no counterpart, so DateTime
            // implies the settings file.
            case toml::node_type::date:
            case toml::node_type::time:
            case toml::node_type::date_time:
                return Kind::DateTime;
            default:
                return Kind::Null;
        }
    }
    switch (j_->type()) {
        case nlohmann::json::value_t::object:
            return Kind::Table;
        case nlohmann::json::value_t::array:
            return Kind::Array;
        case nlohmann::json::value_t::string:
            return Kind::String;
        // Signed and unsigned numbers are one kind to the readers; as_int tells them apart again.
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return Kind::Int;
        case nlohmann::json::value_t::number_float:
            return Kind::Float;
        case nlohmann::json::value_t::boolean:
            return Kind::Bool;
        default:
            return Kind::Null;
    }
}

bool Value::as_bool() const { return t_ ? t_->as_boolean()->get() : j_->get<bool>(); }

// 128 bits hold the whole range of both int64 and uint64, so range checks can compare the true
// value.
__int128 Value::as_int() const {
    if (t_) return t_->as_integer()->get();
    // The unsigned case needs its own branch: 2^64 - 1 fetched as int64 would come out as -1.
    if (j_->is_number_unsigned()) return static_cast<__int128>(j_->get<std::uint64_t>());
    return j_->get<std::int64_t>();
}

// Integers are accepted too, so a whole number written without a fraction still serves as a float.
double Value::as_float() const {
    if (kind() == Kind::Int) return static_cast<double>(as_int());
    return t_ ? t_->as_floating_point()->get() : j_->get<double>();
}

std::string Value::as_string() const { return t_ ? t_->as_string()->get() : j_->get<std::string>(); }

// Call it only for an array or a table: a TOML node that is not an array is taken to be a table
// without a check.
std::size_t Value::size() const {
    if (t_) return t_->is_array() ? t_->as_array()->size() : t_->as_table()->size();
    return j_->size();
}

// `i` must be below size(); the index is not checked here.
Value Value::at(std::size_t i) const {
    if (t_) return Value(*t_->as_array()->get(i));
    return Value((*j_)[i]);
}

// The key text of a TOML entry and the Value handed to `fn` are temporaries. A callback that wants
// to keep the key must copy it.
void Value::for_each_entry(const std::function<void(const std::string&, const Value&)>& fn) const {
    if (t_) {
        for (const auto& [k, n] : *t_->as_table()) fn(std::string(k.str()), Value(n));
        return;
    }
    for (const auto& [k, n] : j_->items()) fn(k, Value(n));
}

std::size_t Value::line() const { return t_ ? t_->source().begin.line : 0; }

// Decimal text made by hand, since std::to_string has no overload for __int128. Zero is handled
// first because the digit loop would leave it empty.
std::string int_text(__int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    // Negating in the unsigned type is defined even for the lowest value, whose positive
    // counterpart does not fit the signed type.
    unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string s;
    while (u) {
        // Digits come out lowest first and go to the front: 205 grows as "5", "05", "205".
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return neg ? "-" + s : s;
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    // Drops the plus sign of an exponent: "1e+20" becomes "1e20".
    if (auto p = s.find("e+"); p != std::string::npos) s.erase(p + 1, 1);
    // A whole value such as 5.0 is formatted as "5"; the suffix keeps it from looking like an
    // integer in messages.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string Value::describe() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return std::string("boolean `") + (as_bool() ? "true" : "false") + "`";
        case Kind::Int:
            return "integer `" + int_text(as_int()) + "`";
        case Kind::Float:
            return "floating point `" + float_text(as_float()) + "`";
        case Kind::String:
            return "string " + util::debug_quote(as_string());
        case Kind::Array:
            return "sequence";
        case Kind::Table:
            return "map";
        case Kind::DateTime:
            return "datetime";
    }
    return "value";
}

// The line is taken from `v`, so the value passed decides where the failure is reported.
void fail(const Value& v, std::string message) { throw ReadError{std::move(message), {}, v.line()}; }

std::string invalid_type(const Value& v, std::string_view expected) {
    return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

std::string read_string(const Value& v, std::string_view expected) {
    if (v.kind() != Value::Kind::String) fail(v, invalid_type(v, expected));
    return v.as_string();
}

bool read_bool(const Value& v) {
    if (v.kind() != Value::Kind::Bool) fail(v, invalid_type(v, "a boolean"));
    return v.as_bool();
}

namespace {
// Both bounds are inclusive, which lets the callers narrow the result without loss. For u8, 300 is
// an integer but above 255, so it fails as an invalid value, while 1.0 fails as an invalid type.
__int128 read_int_in(const Value& v, __int128 lo, __int128 hi, std::string_view type) {
    if (v.kind() != Value::Kind::Int) fail(v, invalid_type(v, type));
    __int128 i = v.as_int();
    if (i < lo || i > hi) fail(v, "invalid value: integer `" + int_text(i) + "`, expected " + std::string(type));
    return i;
}
}  // namespace

std::uint8_t read_u8(const Value& v) { return static_cast<std::uint8_t>(read_int_in(v, 0, 255, "u8")); }

std::uint32_t read_u32(const Value& v) {
    return static_cast<std::uint32_t>(read_int_in(v, 0, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(const Value& v) {
    // TOML integers end at 2^63 - 1; larger ids are stored as their decimal text.
    if (v.kind() == Value::Kind::String) {
        const std::string s = v.as_string();
        // Only digits pass, without sign or spaces. The largest uint64 has 20 digits, and any
        // 20-digit number fits into 128 bits, so the sum below cannot overflow before it is
        // compared.
        if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
            fail(v, invalid_type(v, "u64"));
        unsigned __int128 n = 0;
        for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
        // Needed because 20 digits can still be too much: 99999999999999999999 passes the test
        // above and fails here.
        if (n > std::numeric_limits<std::uint64_t>::max()) fail(v, "invalid value: " + v.describe() + ", expected u64");
        return static_cast<std::uint64_t>(n);
    }
    return static_cast<std::uint64_t>(read_int_in(v, 0, std::numeric_limits<std::uint64_t>::max(), "u64"));
}

std::int64_t read_i64(const Value& v) {
    return static_cast<std::int64_t>(
        read_int_in(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64"));
}

std::optional<std::int64_t> read_opt_i64(const Value& v, Source src) {
    if (src == Source::FrontEnd && v.kind() == Value::Kind::Null) return std::nullopt;
    return read_i64(v);
}

float read_f32(const Value& v) {
    if (v.kind() != Value::Kind::Int && v.kind() != Value::Kind::Float) fail(v, invalid_type(v, "f32"));
    const double d = v.as_float();
    // Beyond the single-precision range the value becomes an infinity of the same sign (the
    // range checks where values enter replace it).
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    // Left for this cast are values within range, NaN and infinities, which float can all
    // represent. A finite value beyond the range, such as 1e39, must not get here, since
    // converting it is undefined behaviour.
    return static_cast<float>(d);
}

}  // namespace korvalen::settings::detail
