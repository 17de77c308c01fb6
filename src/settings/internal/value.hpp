// A read-only view of one parsed value of either source of settings records: the settings file
// (toml++) or the front end's JSON (nlohmann). The record readers are written once against this
// view; the few rules that differ between the sources ask `Source`.
#pragma once

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::settings::detail {

enum class Source { File, FrontEnd };

// One step of the path from the document root to a value.
struct PathSeg {
    std::string key;          // table key, or empty for an index
    std::size_t index = 0;    // array index when key is empty
    bool positional = false;  // an element of a record given as an array (not of a list)
};

// A reading failure: the serializer-style message, where it happened and the line (file only).
struct ReadError {
    std::string message;
    std::vector<PathSeg> path;  // root first
    std::size_t line = 0;       // 1-based line of the faulty value in config.toml, 0 if unknown

    std::string path_text() const;  // "recorder.cover_slots[0].x_pct"
};

class Value {
public:
    enum class Kind { Null, Bool, Int, Float, String, Array, Table, DateTime };

    explicit Value(const toml::node& n) : t_(&n) {}
    explicit Value(const nlohmann::json& j) : j_(&j) {}

    Kind kind() const;
    bool as_bool() const;
    __int128 as_int() const;  // Kind::Int
    double as_float() const;  // Kind::Float or Kind::Int
    std::string as_string() const;
    std::size_t size() const;       // Array or Table
    Value at(std::size_t i) const;  // Array
    // Table entries in the order the parsed value keeps them (ascending key order for both).
    void for_each_entry(const std::function<void(const std::string&, const Value&)>& fn) const;
    std::size_t line() const;  // 0 for JSON

    // How the value is named in "invalid type: …" messages: null, boolean `true`, integer `5`,
    // floating point `1.5`, string "x", sequence, map, datetime.
    std::string describe() const;

private:
    const toml::node* t_ = nullptr;
    const nlohmann::json* j_ = nullptr;
};

std::string int_text(__int128 v);
// Shortest text that reads back to the same double, always with a fraction or an exponent.
std::string float_text(double v);

[[noreturn]] void fail(const Value& v, std::string message);
std::string invalid_type(const Value& v, std::string_view expected);

// Scalar readers; each throws ReadError with the message of its kind.
std::string read_string(const Value& v, std::string_view expected = "a string");
bool read_bool(const Value& v);
std::uint8_t read_u8(const Value& v);
std::uint32_t read_u32(const Value& v);
std::uint64_t read_u64(const Value& v);  // also a decimal text (ids beyond the TOML range)
std::int64_t read_i64(const Value& v);
std::optional<std::int64_t> read_opt_i64(const Value& v, Source src);  // null only from JSON
float read_f32(const Value& v);

// Runs `fn` and, when it fails, puts `seg` in front of the failure's path.
template <class F>
decltype(auto) at_seg(PathSeg seg, F&& fn) {
    try {
        return fn();
    } catch (ReadError& e) {
        e.path.insert(e.path.begin(), std::move(seg));
        throw;
    }
}

template <class T, class F>
std::vector<T> read_list(const Value& v, F&& elem) {
    if (v.kind() != Value::Kind::Array) fail(v, invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back(at_seg(PathSeg{"", i, false}, [&] { return elem(v.at(i)); }));
    return out;
}

// A record read from a table/object by keys or from an array by position.
template <class R>
struct Field {
    std::string_view name;
    bool required;
    std::function<void(const Value&, R&, Source)> read;
    bool required_in_array = false;  // optional by key, but its position must be filled
};

template <class R>
struct RecordDef {
    std::string_view name;             // "CoverSlot"
    std::vector<Field<R>> fields;      // declaration order
    std::size_t positional_count = 0;  // fields readable by position; 0 = all
};

template <class R>
R read_record(const Value& v, Source src, const RecordDef<R>& def, R rec) {
    const std::size_t n = def.fields.size();
    const std::size_t npos = def.positional_count ? def.positional_count : n;
    std::vector<bool> seen(n, false);
    auto missing_required = [&]() {
        for (std::size_t i = 0; i < n; ++i)
            if (def.fields[i].required && !seen[i]) fail(v, "missing field `" + std::string(def.fields[i].name) + "`");
    };
    switch (v.kind()) {
        case Value::Kind::Table:
            v.for_each_entry([&](const std::string& key, const Value& val) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (def.fields[i].name != key) continue;
                    if (seen[i]) fail(val, "duplicate field `" + key + "`");
                    seen[i] = true;
                    at_seg(PathSeg{key, 0, false}, [&] { def.fields[i].read(val, rec, src); });
                    return;
                }
            });
            missing_required();
            return rec;
        case Value::Kind::DateTime:  // a date-time where a record is expected: every key missing
            if (src == Source::File) {
                missing_required();
                return rec;
            }
            break;
        case Value::Kind::Array: {
            const std::size_t size = v.size();
            for (std::size_t i = 0; i < npos; ++i) {
                if (i < size) {
                    seen[i] = true;
                    at_seg(PathSeg{"", i, true}, [&] { def.fields[i].read(v.at(i), rec, src); });
                } else if (def.fields[i].required || def.fields[i].required_in_array) {
                    fail(v, "invalid length " + std::to_string(i) + ", expected struct " + std::string(def.name) +
                                " with " + std::to_string(npos) + " elements");
                }
            }
            if (size > npos && src == Source::FrontEnd)
                fail(v, "invalid length " + std::to_string(size) + ", expected fewer elements in array");
            return rec;
        }
        default:
            break;
    }
    fail(v, invalid_type(v, "struct " + std::string(def.name)));
}

}  // namespace korvalen::settings::detail
