// Strict typed JSON records: every record type declares its fields once and gets a strict reader
// and a writer from that one declaration.
//
// Reading rules (the same for every record):
//   - a record is a JSON object (keys compared byte for byte) or a JSON array of its values in
//     declaration order; trailing values of an array may be left off when their field has a
//     default; more values than fields refuse the record;
//   - keys that name no field are skipped with their values; a field given twice refuses the
//     record ("duplicate field `x`"), also with equal values;
//   - a missing field takes its default or refuses the record ("missing field `id`");
//   - integers accept only JSON integers within their width ("invalid value: integer `300`,
//     expected u8"); a fraction or exponent is a floating point and refused;
//   - null is accepted only by std::optional members;
//   - the whole text is one JSON value followed by nothing but white space; nesting deeper than
//     128 levels is refused.
// Error texts follow the wording of the common Rust serializer, since stored records and peers
// were written against it: "invalid type: integer `5`, expected a string",
// "unknown variant `Color`, expected one of `color`, `image`, `default`, `blur`",
// "invalid length 2, expected struct CoverSlot with 8 elements".
//
// Writing gives every field in declaration order (an empty optional as null unless the field
// says `skip_if_none`); `to_text` is compact, `to_pretty` indents by two spaces, `to_value`
// gives a value tree whose objects hold their members in the byte order of their keys.
//
// Example:
//   struct CurrentRaid { std::uint32_t id = 0; std::string name; std::vector<std::uint32_t> ids; };
//   template <> struct korvalen::strict_json::Record<CurrentRaid> {
//       static constexpr std::string_view name = "CurrentRaid";
//       static constexpr auto fields = std::make_tuple(
//           field("id", &CurrentRaid::id, Need::Required),
//           field("name", &CurrentRaid::name),
//           field("encounter_ids", &CurrentRaid::ids));
//   };
//   auto r = strict_json::from_text<CurrentRaid>(R"({"id": 5})");   // r.ok(), r->id == 5
//   std::string text = strict_json::to_text(*r);   // {"id":5,"name":"","encounter_ids":[]}
//
// Tagged unions: a type that is (or derives from) std::variant<A, B, ...> whose alternatives each
// have a Record with `static constexpr std::string_view variant = "a";` is read and written as
// an object tagged by the key `TaggedUnion<T>::tag` (default "type"), the tag anywhere among the
// members; or as an array whose first element is the tag. Enumerations get a `Enum<E>` table and
// are read from the name as a JSON string, or from an object with that single key whose value is
// null or {}.
//
// Custom field codecs: `field<MyCodec>("key", &T::member)` where MyCodec has
// `static M read(const Value&)`, `static nlohmann::ordered_json write(const M&)` and
// `static std::string expected()`.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace korvalen::strict_json {

// Error is the refusal of a reader; its what() is the text shown in logs and command results.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Value is one parsed JSON value. Unlike a map-backed tree it keeps every member of an object
// in text order, duplicates included, and tells integers from floating point numbers.
class Value {
public:
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Value() = default;
    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_string() const { return kind_ == Kind::String; }

    bool as_bool() const { return b_; }
    std::int64_t as_int() const { return i_; }    // Kind::Int (always negative)
    std::uint64_t as_uint() const { return u_; }  // Kind::UInt
    double as_float() const { return f_; }        // Kind::Float
    const std::string& as_string() const { return s_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }

    // The last member named `key`, or nullptr. Only for looking into free-form values; records
    // go through Record, which refuses duplicates.
    const Value* find(std::string_view key) const;

    // Serializer-style description of the value for "invalid type" messages:
    // "integer `5`", "string \"a\"", "map", "sequence", "null", "boolean `true`".
    std::string describe() const;

    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value integer(std::int64_t i);  // stored as UInt when not negative
    static Value uinteger(std::uint64_t u);
    static Value floating(double f);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Member> members);

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double f_ = 0;
    std::string s_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

// parse reads one JSON document: one value followed only by white space. Throws Error with the
// JSON reader's text (syntax errors carry line and column).
Value parse(std::string_view text);

// to_value converts a parsed value to a plain value tree (for an object given a key twice the
// last member counts).
nlohmann::json to_json_value(const Value& v);
Value from_json_value(const nlohmann::json& j);

// Replaces byte sequences that are not valid UTF-8 by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Helpers for the error texts.
[[noreturn]] void fail_invalid_type(const Value& got, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Value& got, std::string_view expected);
std::string format_float(double f);

// ---- Codecs -------------------------------------------------------------------------------

// Codec<T> reads and writes one type. Specialize it for types of your own, or use Record,
// TaggedUnion or Enum below.
template <class T, class = void>
struct Codec;

template <class T>
concept HasCodec = requires(const Value& v, const T& t) {
    { Codec<T>::read(v) } -> std::convertible_to<T>;
    { Codec<T>::write(t) } -> std::convertible_to<nlohmann::ordered_json>;
};

template <>
struct Codec<bool> {
    static std::string expected() { return "a boolean"; }
    static bool read(const Value& v) {
        if (v.kind() != Value::Kind::Bool) fail_invalid_type(v, expected());
        return v.as_bool();
    }
    static nlohmann::ordered_json write(bool b) { return b; }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string expected() { return std::string(integer_name<T>()); }
    static T read(const Value& v) {
        if (v.kind() == Value::Kind::UInt) {
            if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                fail_invalid_value(v, expected());
            return static_cast<T>(v.as_uint());
        }
        if (v.kind() == Value::Kind::Int) {
            if constexpr (std::is_unsigned_v<T>) {
                fail_invalid_value(v, expected());
            } else {
                if (v.as_int() < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    fail_invalid_value(v, expected());
                return static_cast<T>(v.as_int());
            }
        }
        fail_invalid_type(v, expected());
    }
    static nlohmann::ordered_json write(T t) { return t; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
    static T read(const Value& v) {
        switch (v.kind()) {
            case Value::Kind::Float:
                return static_cast<T>(v.as_float());
            case Value::Kind::Int:
                return static_cast<T>(v.as_int());
            case Value::Kind::UInt:
                return static_cast<T>(v.as_uint());
            default:
                fail_invalid_type(v, expected());
        }
    }
    static nlohmann::ordered_json write(T t) { return t; }
};

template <>
struct Codec<std::string> {
    static std::string expected() { return "a string"; }
    static std::string read(const Value& v) {
        if (!v.is_string()) fail_invalid_type(v, expected());
        return v.as_string();
    }
    static nlohmann::ordered_json write(const std::string& s) { return s; }
};

// A free-form JSON value, kept as sent (for an object given a key twice the last one counts).
template <>
struct Codec<nlohmann::json> {
    static std::string expected() { return "any valid JSON value"; }
    static nlohmann::json read(const Value& v) { return to_json_value(v); }
    static nlohmann::ordered_json write(const nlohmann::json& j) { return nlohmann::ordered_json(j); }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::string expected() { return Codec<T>::expected(); }
    static std::optional<T> read(const Value& v) {
        if (v.is_null()) return std::nullopt;
        return Codec<T>::read(v);
    }
    static nlohmann::ordered_json write(const std::optional<T>& o) {
        return o ? Codec<T>::write(*o) : nlohmann::ordered_json(nullptr);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expected() { return "a sequence"; }
    static std::vector<T> read(const Value& v) {
        if (!v.is_array()) fail_invalid_type(v, expected());
        std::vector<T> out;
        out.reserve(v.items().size());
        for (const auto& item : v.items()) out.push_back(Codec<T>::read(item));
        return out;
    }
    static nlohmann::ordered_json write(const std::vector<T>& list) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : list) out.push_back(Codec<T>::write(item));
        return out;
    }
};

// Sets read from an array (repeats collapse) and are written in ascending order, so a file
// written twice from the same content is the same file.
template <class Set, class T>
struct SetCodec {
    static std::string expected() { return "a sequence"; }
    static Set read(const Value& v) {
        if (!v.is_array()) fail_invalid_type(v, expected());
        Set out;
        for (const auto& item : v.items()) out.insert(Codec<T>::read(item));
        return out;
    }
    static nlohmann::ordered_json write(const Set& set) {
        std::vector<T> sorted(set.begin(), set.end());
        std::sort(sorted.begin(), sorted.end());
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : sorted) out.push_back(Codec<T>::write(item));
        return out;
    }
};
template <class T>
struct Codec<std::set<T>> : SetCodec<std::set<T>, T> {};
template <class T>
struct Codec<std::unordered_set<T>> : SetCodec<std::unordered_set<T>, T> {};

// Map keys: strings as they are; unsigned integers as plain decimal text (digits only, no sign,
// no leading zero, within the width).
template <class K>
struct KeyCodec;
template <>
struct KeyCodec<std::string> {
    static std::string read(const std::string& key) { return key; }
    static std::string write(const std::string& key) { return key; }
};
template <class K>
requires std::is_unsigned_v<K>
struct KeyCodec<K> {
    static K read(const std::string& key) {
        bool digits = !key.empty() && (key == "0" || key[0] != '0');
        std::uint64_t value = 0;
        for (char c : key) {
            if (!digits) break;
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                digits = false;  // does not fit in 64 bits
                break;
            }
            value = value * 10 + digit;
        }
        if (!digits || value > std::numeric_limits<K>::max())
            fail_invalid_value(Value::string(key), std::string(integer_name<K>()) + " map key");
        return static_cast<K>(value);
    }
    static std::string write(K key) { return std::to_string(key); }
};

// Maps read from an object (a key given twice: the later value wins) and are written with
// their keys in ascending order.
template <class Map, class K, class V>
struct MapCodec {
    static std::string expected() { return "a map"; }
    static Map read(const Value& v) {
        if (!v.is_object()) fail_invalid_type(v, expected());
        Map out;
        for (const auto& [key, value] : v.members())
            out.insert_or_assign(KeyCodec<K>::read(key), Codec<V>::read(value));
        return out;
    }
    static nlohmann::ordered_json write(const Map& map) {
        std::vector<const typename Map::value_type*> entries;
        for (const auto& e : map) entries.push_back(&e);
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
        auto out = nlohmann::ordered_json::object();
        for (auto* e : entries) out[KeyCodec<K>::write(e->first)] = Codec<V>::write(e->second);
        return out;
    }
};
template <class K, class V>
struct Codec<std::map<K, V>> : MapCodec<std::map<K, V>, K, V> {};
template <class K, class V>
struct Codec<std::unordered_map<K, V>> : MapCodec<std::unordered_map<K, V>, K, V> {};

// ---- Records --------------------------------------------------------------------------------

// What a missing field does.
enum class Need {
    Default,     // the member keeps the value of a default-constructed record
    Required,    // "missing field `x`"
    SkipIfNone,  // like Default; the writer leaves the key out when the optional is empty
};

template <class Owner, class M, class C>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    using codec = C;
    std::string_view key;
    M Owner::*member;
    Need need;
};

template <class C = void, class Owner, class M>
constexpr auto field(std::string_view key, M Owner::*member, Need need = Need::Default) {
    using Codec_ = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<Owner, M, Codec_>{key, member, need};
}

// Record<T>: specialize with `static constexpr std::string_view name` and
// `static constexpr auto fields = std::make_tuple(field(...), ...)`; for an alternative of a
// tagged union add `static constexpr std::string_view variant`.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    Record<T>::fields;
};

namespace detail {

template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T, class F>
void for_each_field(F&& f) {
    std::apply(
        [&](const auto&... fd) {
            std::size_t i = 0;
            (f(fd, i++), ...);
        },
        Record<T>::fields);
}

template <class T>
std::string struct_expectation() {
    return "struct " + std::string(Record<T>::name) + " with " + std::to_string(field_count<T>()) +
           (field_count<T>() == 1 ? " element" : " elements");
}

[[noreturn]] void fail_missing(std::string_view key);
[[noreturn]] void fail_duplicate(std::string_view key);
[[noreturn]] void fail_length(std::size_t got, std::string_view expected);

// Reads the fields of T from object members; `skip` is a key that belongs to an enclosing
// tagged union and is neither a field nor an unknown key.
template <class T>
T read_record_members(const std::vector<Value::Member>& members, std::string_view skip = {}) {
    T out{};
    std::array<bool, field_count<T>()> seen{};
    for (const auto& member : members) {
        // Named references, not a structured binding: clang 14 (the fuzz build) cannot capture one.
        const auto& key = member.first;
        const auto& value = member.second;
        if (!skip.empty() && key == skip) continue;
        for_each_field<T>([&](const auto& fd, std::size_t i) {
            if (key != fd.key) return;
            if (seen[i]) fail_duplicate(fd.key);
            seen[i] = true;
            out.*fd.member = std::remove_cvref_t<decltype(fd)>::codec::read(value);
        });
    }
    for_each_field<T>([&](const auto& fd, std::size_t i) {
        if (!seen[i] && fd.need == Need::Required) fail_missing(fd.key);
    });
    return out;
}

// Reads the fields of T from array items starting at `first`.
template <class T>
T read_record_items(const std::vector<Value>& items, std::size_t first, std::string_view expectation) {
    T out{};
    std::size_t given = items.size() - first;
    if (given > field_count<T>()) fail_length(items.size(), expectation);
    for_each_field<T>([&](const auto& fd, std::size_t i) {
        if (i < given) {
            out.*fd.member = std::remove_cvref_t<decltype(fd)>::codec::read(items[first + i]);
        } else if (fd.need == Need::Required) {
            fail_length(first + i, expectation);
        }
    });
    return out;
}

template <class T>
void write_record_members(const T& t, nlohmann::ordered_json& out) {
    for_each_field<T>([&](const auto& fd, std::size_t) {
        using FD = std::remove_cvref_t<decltype(fd)>;
        const auto& m = t.*fd.member;
        if constexpr (requires { m.has_value(); }) {
            if (fd.need == Need::SkipIfNone && !m.has_value()) return;
        }
        out[std::string(fd.key)] = FD::codec::write(m);
    });
}

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
    static std::string expected() { return "struct " + std::string(Record<T>::name); }
    static T read(const Value& v) {
        if (v.is_object()) return detail::read_record_members<T>(v.members());
        if (v.is_array()) return detail::read_record_items<T>(v.items(), 0, detail::struct_expectation<T>());
        fail_invalid_type(v, expected());
    }
    static nlohmann::ordered_json write(const T& t) {
        auto out = nlohmann::ordered_json::object();
        detail::write_record_members(t, out);
        return out;
    }
};

// ---- Tagged unions ------------------------------------------------------------------------

// TaggedUnion<T>: optional specialization giving the name in messages and the tag key.
template <class T>
struct TaggedUnion {
    static constexpr std::string_view name = "enum";
    static constexpr std::string_view tag = "type";
};

namespace detail {
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class T>
using variant_base_t = decltype(variant_base(std::declval<const T&>()));

template <class V>
struct AllTagged : std::false_type {};
template <class... A>
struct AllTagged<std::variant<A...>>
    : std::bool_constant<(... && (IsRecord<A> && requires {
    Record<A>::variant; }))> {};

template <class V>
struct VariantNames;
template <class... A>
struct VariantNames<std::variant<A...>> {
    static constexpr std::array<std::string_view, sizeof...(A)> names{Record<A>::variant...};
};

std::string one_of(const std::string_view* names, std::size_t count);
[[noreturn]] void fail_unknown_variant(std::string_view got, const std::string_view* names, std::size_t count);
}  // namespace detail

template <class T>
concept IsTaggedUnion = requires {
    typename detail::variant_base_t<T>;
}
&&detail::AllTagged<detail::variant_base_t<T>>::value && !IsRecord<T>;

template <IsTaggedUnion T>
struct Codec<T> {
    using V = detail::variant_base_t<T>;
    static constexpr auto& names = detail::VariantNames<V>::names;

    static std::string expected() { return "internally tagged enum " + std::string(TaggedUnion<T>::name); }

    static std::size_t index_of(const Value& tag) {
        if (!tag.is_string()) fail_invalid_type(tag, "variant identifier");
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == tag.as_string()) return i;
        detail::fail_unknown_variant(tag.as_string(), names.data(), names.size());
    }

    template <std::size_t I = 0>
    static T read_alternative(std::size_t index, const Value& v) {
        if constexpr (I < std::variant_size_v<V>) {
            if (index != I) return read_alternative<I + 1>(index, v);
            using A = std::variant_alternative_t<I, V>;
            const std::string_view tag = TaggedUnion<T>::tag;
            if (v.is_object()) return T(detail::read_record_members<A>(v.members(), tag));
            return T(detail::read_record_items<A>(v.items(), 1, detail::struct_expectation<A>()));
        } else {
            throw Error("internal: variant index out of range");
        }
    }

    static T read(const Value& v) {
        const std::string_view tag = TaggedUnion<T>::tag;
        if (v.is_object()) {
            const Value* found = nullptr;
            for (const auto& [key, value] : v.members()) {
                if (key != tag) continue;
                if (found) detail::fail_duplicate(tag);
                found = &value;
            }
            if (!found) detail::fail_missing(tag);
            return read_alternative(index_of(*found), v);
        }
        if (v.is_array()) {
            if (v.items().empty()) detail::fail_missing(tag);
            return read_alternative(index_of(v.items().front()), v);
        }
        fail_invalid_type(v, expected());
    }

    static nlohmann::ordered_json write(const T& t) {
        return std::visit(
            [](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                auto out = nlohmann::ordered_json::object();
                out[std::string(TaggedUnion<T>::tag)] = std::string(Record<A>::variant);
                detail::write_record_members(alt, out);
                return out;
            },
            static_cast<const V&>(t));
    }
};

// ---- Enumerations -------------------------------------------------------------------------

// Enum<E>: specialize with `static constexpr std::string_view name` and
// `static constexpr std::array<std::pair<E, std::string_view>, N> values`.
template <class E>
struct Enum;

template <class E>
concept IsEnum = requires {
    { Enum<E>::name } -> std::convertible_to<std::string_view>;
    Enum<E>::values;
};

template <IsEnum E>
struct Codec<E> {
    static std::string expected() { return "enum " + std::string(Enum<E>::name); }
    static std::array<std::string_view, Enum<E>::values.size()> names() {
        std::array<std::string_view, Enum<E>::values.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = Enum<E>::values[i].second;
        return out;
    }
    static E by_name(const std::string& name) {
        for (const auto& [value, text] : Enum<E>::values)
            if (text == name) return value;
        auto all = names();
        detail::fail_unknown_variant(name, all.data(), all.size());
    }
    static E read(const Value& v) {
        if (v.is_string()) return by_name(v.as_string());
        if (v.is_object() && v.members().size() == 1) {
            const auto& [key, unit] = v.members().front();
            E e = by_name(key);
            bool empty_object = unit.is_object() && unit.members().empty();
            if (!unit.is_null() && !empty_object) fail_invalid_type(unit, "unit variant");
            return e;
        }
        if (v.is_object()) fail_invalid_value(v, "map with a single key");
        fail_invalid_type(v, expected());
    }
    static nlohmann::ordered_json write(E e) {
        for (const auto& [value, text] : Enum<E>::values)
            if (value == e) return std::string(text);
        return nullptr;
    }
};

// ---- Closed vocabularies ------------------------------------------------------------------

// Word<V>: one word of a closed vocabulary of texts that crosses the seam as a JSON string (a
// status, a kind). `V` declares `static constexpr std::string_view name` and
// `static constexpr std::array<std::string_view, N> words`, and may declare
// `static constexpr std::size_t fallback`: the index of the word that a text read from outside
// (a peer's record) becomes when it is no word of the vocabulary, and the default; without it
// such a text refuses the value like an unknown enumeration name, and the first word is the
// default.
//
// A word written in the code is checked when it is compiled, so a misspelt word does not build:
//   struct UploadStatusWords { static constexpr std::string_view name = "UploadStatus";
//       static constexpr std::array<std::string_view, 2> words{"uploading", "paused"}; };
//   using UploadStatus = Word<UploadStatusWords>;
//   UploadStatus s = "paused";        // "pasued" would not compile
//   if (s == "paused") ...            // compares the texts
template <class V>
class Word {
public:
    // The vocabulary's fallback word, or its first.
    constexpr Word() {
        if constexpr (requires { V::fallback; }) index_ = V::fallback;
    }
    // A word written in the code.
    consteval Word(const char* text) : index_(index_of(text)) {}  // NOLINT(google-explicit-constructor)
    // A text read at run time: none unless it is a word of the vocabulary.
    static constexpr std::optional<Word> parse(std::string_view text) {
        for (std::size_t i = 0; i < V::words.size(); ++i)
            if (V::words[i] == text) return Word(i, 0);
        return std::nullopt;
    }
    // A text read at run time, the vocabulary's fallback word when it is no word of it.
    static constexpr Word parse_or_fallback(std::string_view text) requires requires { V::fallback; }
    {
        if (auto w = parse(text)) return *w;
        return Word(V::fallback, 0);
    }
    constexpr std::string_view text() const { return V::words[index_]; }

    friend constexpr bool operator==(const Word& a, const Word& b) { return a.index_ == b.index_; }
    template <std::size_t N>
    friend constexpr bool operator==(const Word& a, const char (&b)[N]) {
        return a.text() == std::string_view(b, N - 1);
    }
    friend constexpr bool operator==(const Word& a, std::string_view b) { return a.text() == b; }
    friend std::ostream& operator<<(std::ostream& os, const Word& w) { return os << w.text(); }

private:
    constexpr Word(std::size_t index, int) : index_(index) {}
    static consteval std::size_t index_of(const char* text) {
        const std::string_view t(text);
        for (std::size_t i = 0; i < V::words.size(); ++i)
            if (V::words[i] == t) return i;
        throw "not a word of this vocabulary";
    }
    std::size_t index_ = 0;
};

template <class T>
struct IsWordT : std::false_type {};
template <class V>
struct IsWordT<Word<V>> : std::true_type {
    using vocabulary = V;
};
template <class T>
concept IsWord = IsWordT<T>::value;

template <class V>
struct Codec<Word<V>> {
    static std::string expected() { return "enum " + std::string(V::name); }
    static Word<V> read(const Value& v) {
        if (!v.is_string()) fail_invalid_type(v, expected());
        if constexpr (requires { V::fallback; }) {
            return Word<V>::parse_or_fallback(v.as_string());
        } else {
            if (auto w = Word<V>::parse(v.as_string())) return *w;
            detail::fail_unknown_variant(v.as_string(), V::words.data(), V::words.size());
        }
    }
    static nlohmann::ordered_json write(const Word<V>& w) { return std::string(w.text()); }
};

// WordText<V>: the field codec of a text member whose writer writes only words of `V`, but whose
// stored values are read with any text (kept as they stand). Read and written as a plain text;
// the type generator describes the field as the vocabulary's union:
//   field<WordText<AmountKindWords>>("kind", &RecapEntry::kind, Need::Required)
template <class V>
struct WordText : Codec<std::string> {
    using vocabulary = V;
};

// ---- Entry points ---------------------------------------------------------------------------

// Result of reading a whole text: the value, or the reader's error text.
template <class T>
struct [[nodiscard]] ReadResult {
    std::optional<T> value;
    std::string error;

    bool ok() const { return value.has_value(); }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }
};

// read converts a parsed value; throws Error.
template <HasCodec T>
T read(const Value& v) {
    return Codec<T>::read(v);
}

// from_text parses a whole document and reads it as T; never throws.
template <HasCodec T>
ReadResult<T> from_text(std::string_view text) {
    ReadResult<T> out;
    try {
        out.value = Codec<T>::read(parse(text));
    } catch (const Error& e) {
        out.error = e.what();
    } catch (const std::exception& e) {  // allocation failures and the like
        out.error = e.what();
    }
    return out;
}

template <HasCodec T>
nlohmann::ordered_json to_json(const T& t) {
    return Codec<T>::write(t);
}

// Compact text, keys in declaration order. Never throws (invalid UTF-8 is replaced).
std::string dump_compact(const nlohmann::ordered_json& j);
// Two-space indented text without a final newline. Never throws.
std::string dump_pretty(const nlohmann::ordered_json& j);

template <HasCodec T>
std::string to_text(const T& t) {
    return dump_compact(Codec<T>::write(t));
}
template <HasCodec T>
std::string to_pretty(const T& t) {
    return dump_pretty(Codec<T>::write(t));
}
// The value form: object members in the byte order of their keys.
template <HasCodec T>
nlohmann::json to_value(const T& t) {
    return nlohmann::json(Codec<T>::write(t));
}

}  // namespace korvalen::strict_json
