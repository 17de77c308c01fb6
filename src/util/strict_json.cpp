/*
 * Parses JSON text into a Value tree, converts such trees to and from nlohmann::json, and holds
 * the error wording and UTF-8 repair that go with them. parse hands the text to the library's
 * event reader, which drives TreeBuilder; the builder stacks one frame per open container and
 * moves each finished value into its parent. A refusal travels as a false return plus a stored
 * message, which parse turns into an Error. The fail_ functions in the second half throw the same
 * Error type, with the offending value worded by Value::describe.
 */
#include "util/strict_json.hpp"

#include <fmt/format.h>

namespace korvalen::strict_json {

namespace {

// Deeper documents are refused: reading and freeing a value recurse once per level.
constexpr std::size_t kMaxDepth = 128;

// Builds a Value tree from the reader's events, keeping every object member in order.
class TreeBuilder {
public:
    using json = nlohmann::json;

    Value result;
    // First failure seen, empty while none has occurred; parse reads it once the reader has
    // stopped.
    std::string error;

    bool null() { return put(Value::null()); }
    bool boolean(bool b) { return put(Value::boolean(b)); }
    bool number_integer(json::number_integer_t i) { return put(Value::integer(i)); }
    bool number_unsigned(json::number_unsigned_t u) { return put(Value::uinteger(u)); }
    // The number's source text is dropped, so only the double survives: 1.10 is later shown as
    // 1.1.
    bool number_float(json::number_float_t f, const json::string_t&) { return put(Value::floating(f)); }
    // Moving is allowed because the reader hands over its token buffer and refills it for the next
    // token.
    bool string(json::string_t& s) { return put(Value::string(std::move(s))); }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Frame::Object); }
    // The key waits in the object's frame until its value is complete. A nested container gets a
    // frame of its own, so keys inside it cannot overwrite this one.
    bool key(json::string_t& k) {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Frame::Array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (!what.empty() && what.front() == '[') {
            auto end = what.find("] ");
            if (end != std::string::npos) what.erase(0, end + 2);
        }
        return fail(what);
    }

private:
    // A container still being read. Depending on `kind`, only `items` or only `members` is filled.
    struct Frame {
        enum Kind { Object, Array } kind;
        std::string key;
        std::vector<Value> items;
        std::vector<Value::Member> members;
    };
    std::vector<Frame> stack_;

    // Keeps the first message and returns false, which makes the reader stop at this event.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
    // Attaches a finished value to the innermost open container, or makes it the result when none
    // is open.
    bool put(Value v) {
        if (stack_.empty()) {
            result = std::move(v);
        } else if (stack_.back().kind == Frame::Array) {
            stack_.back().items.push_back(std::move(v));
        } else {
            stack_.back().members.emplace_back(std::move(stack_.back().key), std::move(v));
        }
        return true;
    }
    bool open(Frame::Kind kind) {
        // Checked before the push, so 128 nested containers pass and opening the 129th fails.
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        stack_.push_back(Frame{kind, {}, {}, {}});
        return true;
    }
    bool close() {
        // The frame has to leave the stack before put runs, because put attaches to the top frame,
        // which must by then be the parent.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return put(f.kind == Frame::Array ? Value::array(std::move(f.items)) : Value::object(std::move(f.members)));
    }
};

}  // namespace

// Scans to the end instead of stopping at the first match, so the last duplicate wins:
// {"a":1,"a":2} gives 2 for "a". Null means no such member, which is also the answer for values
// that are not objects.
const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (const auto& [k, v] : members_)
        if (k == key) found = &v;
    return found;
}

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}
Value Value::integer(std::int64_t i) {
    // Non-negative numbers take the unsigned kind, so Int holds only negative ones and 5 has the
    // same kind whether it arrived signed or unsigned.
    if (i >= 0) return uinteger(static_cast<std::uint64_t>(i));
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
}
Value Value::uinteger(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::UInt;
    v.u_ = u;
    return v;
}
Value Value::floating(double f) {
    Value v;
    v.kind_ = Kind::Float;
    v.f_ = f;
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}
Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

std::string format_float(double f) {
    // Non-finite values return early, since their text has neither '.' nor 'e' and would get ".0"
    // appended below.
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", f);
    // Keeps a whole float distinct from an integer in messages: 3.0 formats as "3" and becomes
    // "3.0", while 1e+20 stays as it is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string Value::describe() const {
    switch (kind_) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return fmt::format("boolean `{}`", b_);
        case Kind::Int:
            return fmt::format("integer `{}`", i_);
        case Kind::UInt:
            return fmt::format("integer `{}`", u_);
        case Kind::Float:
            return fmt::format("floating point `{}`", format_float(f_));
        case Kind::String:
            // Dumping through the library adds the quotes and escapes; the replace handler keeps
            // ill-formed UTF-8 from throwing here.
            return fmt::format("string {}",
                               nlohmann::json(s_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

void fail_invalid_type(const Value& got, std::string_view expected) {
    throw Error(fmt::format("invalid type: {}, expected {}", got.describe(), expected));
}

void fail_invalid_value(const Value& got, std::string_view expected) {
    throw Error(fmt::format("invalid value: {}, expected {}", got.describe(), expected));
}

namespace detail {

void fail_missing(std::string_view key) { throw Error(fmt::format("missing field `{}`", key)); }

void fail_duplicate(std::string_view key) { throw Error(fmt::format("duplicate field `{}`", key)); }

void fail_length(std::size_t got, std::string_view expected) {
    throw Error(fmt::format("invalid length {}, expected {}", got, expected));
}

// Words the accepted names by count: `a`, then `a` or `b`, and from three on one of `a`, `b`, `c`.
std::string one_of(const std::string_view* names, std::size_t count) {
    if (count == 0) return "there are no variants";
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

void fail_unknown_variant(std::string_view got, const std::string_view* names, std::size_t count) {
    throw Error(fmt::format("unknown variant `{}`, expected {}", got, one_of(names, count)));
}

}  // namespace detail

Value parse(std::string_view text) {
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        // Library exceptions are rethrown as Error, so callers have one type to catch.
        throw Error(e.what());
    }
    if (!ok) throw Error(builder.error.empty() ? "invalid JSON" : builder.error);
    // A member of a local is not moved implicitly on return; without std::move the whole tree
    // would be copied.
    return std::move(builder.result);
}

nlohmann::json to_json_value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::Bool:
            return v.as_bool();
        case Value::Kind::Int:
            return v.as_int();
        case Value::Kind::UInt:
            return v.as_uint();
        case Value::Kind::Float:
            return v.as_float();
        case Value::Kind::String:
            return v.as_string();
        case Value::Kind::Array: {
            // Starts as an explicit array, because a default-made json is null and an empty list
            // would come out as null.
            auto out = nlohmann::json::array();
            for (const auto& item : v.items()) out.push_back(to_json_value(item));
            return out;
        }
        case Value::Kind::Object: {
            auto out = nlohmann::json::object();
            // Assigning by key lets a later duplicate overwrite an earlier one, matching
            // Value::find. Member order is lost, as nlohmann::json sorts its keys.
            for (const auto& [key, value] : v.members()) out[key] = to_json_value(value);
            return out;
        }
    }
    return nullptr;
}

Value from_json_value(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::boolean:
            return Value::boolean(j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Value::integer(j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return Value::uinteger(j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return Value::floating(j.get<double>());
        case nlohmann::json::value_t::string:
            return Value::string(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            std::vector<Value> items;
            for (const auto& item : j) items.push_back(from_json_value(item));
            return Value::array(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            std::vector<Value::Member> members;
            for (const auto& [key, value] : j.items()) members.emplace_back(key, from_json_value(value));
            return Value::object(std::move(members));
        }
        // Takes null as well as the library's binary and discarded types, which have no Value
        // kind.
        default:
            return Value::null();
    }
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = in.size(), i = 0;
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = p[i];
        std::size_t len = 0;
        // Allowed range of the second byte only. The lead bytes below narrow it to shut out
        // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if (c >= 0xE1 && c <= 0xEC)
            len = 3;
        else if (c == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (c >= 0xEE && c <= 0xEF)
            len = 3;
        else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        }
        // No sequence starts with this byte: a stray continuation byte, C0, C1 or F5 and above.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix; an invalid sequence becomes one replacement character.
        std::size_t good = 1;
        while (good < len && i + good < n) {
            unsigned char cc = p[i + good];
            unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
            ++good;
        }
        if (good == len)
            out.append(in.substr(i, len));
        else
            out += kReplacement;
        // Skips only the bytes that fitted, so the one that broke the sequence is read afresh: E2
        // 82 41 gives one replacement and then "A".
        i += good;
    }
    return out;
}

// Single-line output with members in insertion order. Non-ASCII text is written as it is, and
// ill-formed UTF-8 is replaced instead of throwing.
std::string dump_compact(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& j) {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvalen::strict_json
