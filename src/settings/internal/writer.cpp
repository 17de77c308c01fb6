/*
 * Produces the TOML text of the settings from an AppConfig. write_table goes over a record's
 * fields three times: to see which places they need, to write the plain values, and to write the
 * tables through write_sub, which calls write_table again for nested records. The order matters,
 * because in TOML a key belongs to the last header above it. place_of makes the choice that
 * plain_of and write_sub rely on. The text collects in one Out, and a path that is not valid UTF-8
 * throws before any text is returned.
 */
#include "settings/internal/writer.hpp"

#include "settings/fields.hpp"

#include "util/type_traits.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

namespace korvalen::settings::detail {
namespace {

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up, the parts of multi-byte UTF-8
    // characters, are not taken for control characters below 0x20. They pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A key stays unquoted only if it is made of letters, digits, `_` and `-`. Anything else needs
// quotes: a bare a.b would be read as key b inside table a, and an empty key has no bare form.
std::string toml_key(std::string_view k) {
    bool bare = !k.empty();
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) bare = false;
    return bare ? std::string(k) : toml_string(k);
}

// 32-bit floats are widened first; whole numbers keep a fractional part (-40.0).
std::string toml_float(float f) {
    // Widening is exact, so the digits printed are those of the double: 0.1f is written as
    // 0.10000000149011612 and narrows back to the same float.
    const double d = f;
    // These return early because "nan" and "inf" contain neither a dot nor an "e" and would
    // otherwise get ".0" appended.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string path_text(const std::filesystem::path& p) {
    const std::string s = p.string();
    // toml_string copies high bytes as they are, so the encoding has to be checked before quoting.
    if (!util::valid_utf8(s)) throw WriteError("path contains invalid UTF-8 characters");
    return toml_string(s);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// No item or one item stays on one line; from two on, each gets its own line with a trailing
// comma, which TOML allows in arrays. `text` must return finished TOML text for an item.
template <class T, class F>
std::string plain_array(const std::vector<T>& items, F text) {
    if (items.empty()) return "[]";
    if (items.size() == 1) return "[" + text(items[0]) + "]";
    std::string s = "[\n";
    for (const auto& i : items) s += "    " + text(i) + ",\n";
    return s + "]";
}

// Collects the output strictly in call order. kv quotes the key where needed but takes the value
// as finished TOML text, and headers are written as given.
class Out {
public:
    void kv(std::string_view key, const std::string& value) {
        out_ += toml_key(key);
        out_ += " = ";
        out_ += value;
        out_ += '\n';
    }
    void table(std::string_view header) { section("[" + std::string(header) + "]"); }
    void array_table(std::string_view header) { section("[[" + std::string(header) + "]]"); }
    // Moves the text out, so this has to be the last call on the object.
    std::string take() { return std::move(out_); }

private:
    void section(const std::string& h) {
        // A blank line separates sections, but none is put at the very start.
        if (!out_.empty()) out_ += '\n';
        out_ += h;
        out_ += '\n';
    }
    std::string out_;
};

using util::IsOptional;
using util::IsVector;
// True only for vectors of settings records, which become arrays of tables; vectors of plain
// values stay `[...]` arrays.
template <class T>
constexpr bool is_record_list = false;
template <SettingsRecord T>
constexpr bool is_record_list<std::vector<T>> = true;

// The text of a plain value.
template <class M>
std::string plain_text(const M& v) {
    if constexpr (std::is_same_v<M, std::string>) {
        return toml_string(v);
    } else if constexpr (std::is_same_v<M, std::filesystem::path>) {
        return path_text(v);
    } else if constexpr (std::is_same_v<M, bool>) {
        // Has to come before the integral branch: bool is an integral type too, and std::to_string
        // would write 1 or 0.
        return bool_text(v);
    } else if constexpr (std::is_same_v<M, std::uint64_t>) {
        // TOML integers end at 2^63 - 1; a larger id is kept exactly as its decimal text rather
        // than failing every save.
        return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::to_string(v)
                   : toml_string(std::to_string(v));
    } else if constexpr (std::is_integral_v<M>) {
        // std::to_string promotes an 8-bit value to int, so it comes out as a number and not as a
        // character.
        return std::to_string(v);
    } else if constexpr (std::is_same_v<M, float>) {
        return toml_float(v);
    } else if constexpr (std::is_same_v<M, RecorderMode>) {
        // Writes the mode as a name, the simpler of the two forms read_mode_file takes.
        return toml_string(recorder_mode_name(v));
    } else {
        static_assert(IsVector<M>::value, "no TOML text for this member type");
        return plain_array(v, [](const auto& e) { return plain_text(e); });
    }
}

// What a member becomes in its table: nothing, a plain `key = value`, or a table of its own
// (written after the plain values).
enum class Place { None, Plain, Table };

template <class M>
constexpr bool is_table_type() {
    return SettingsRecord<M> || std::is_same_v<M, CoverFill> || std::is_same_v<M, std::map<std::string, std::string>>;
}

template <class F, class M>
Place place_of(const F& fd, const M& v) {
    if constexpr (IsOptional<M>::value) {
        // TOML has no null, so an unset optional is expressed by leaving its key out. A set one is
        // placed by the value it holds.
        return v ? place_of(fd, *v) : Place::None;
    } else if constexpr (is_table_type<M>()) {
        return Place::Table;
    } else if constexpr (is_record_list<M>) {
        return v.empty() ? Place::Plain : Place::Table;  // an empty array of tables: `key = []`
    } else {
        // An empty text of a field marked `legacy` gets no key at all.
        if constexpr (std::is_same_v<M, std::string>)
            if (fd.legacy && v.empty()) return Place::None;
        return Place::Plain;
    }
}

// Meant for members that place_of called Plain. That is why the optional can be dereferenced
// unchecked, and why a record list is always "[]" here: a filled one would have been placed as a
// table.
template <class M>
std::string plain_of(const M& v) {
    if constexpr (IsOptional<M>::value)
        return plain_of(*v);
    else if constexpr (is_record_list<M>)
        return "[]";
    else if constexpr (is_table_type<M>())
        return {};  // never plain
    else
        return plain_text(v);
}

// Declared ahead because write_sub and write_table call each other.
template <class T>
void write_table(Out& o, const std::string& path, const T& rec, bool array_element);

template <class M>
void write_sub(Out& o, const std::string& path, const M& v) {
    if constexpr (IsOptional<M>::value) {
        write_sub(o, path, *v);
    } else if constexpr (is_record_list<M>) {
        // Each element repeats the same [[path]] header, and the order of these blocks is the
        // order of the list.
        for (const auto& e : v) write_table(o, path, e, true);
    } else if constexpr (std::is_same_v<M, CoverFill>) {
        o.table(path);
        const FillVariant& fv = fill_variant(v.type);
        o.kv("type", toml_string(fv.tag));
        // Only the keys of the current type are written; whatever the fill holds for other types
        // is not saved.
        for (std::size_t i = 0; i < fv.key_count; ++i) {
            const FillKey& k = fv.keys[i];
            o.kv(k.key, k.number ? std::to_string(v.*k.number) : toml_string(v.*k.text));
        }
    } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
        // The header is written even for an empty map, so the map is still present in the file.
        o.table(path);
        for (const auto& [k, text] : v) o.kv(k, toml_string(text));
    } else if constexpr (SettingsRecord<M>) {
        write_table(o, path, v, false);
    }
}

// A record's table: its header (unless it is the root, or it holds nothing but tables), its
// plain values in declaration order, then its tables and arrays of tables in declaration order.
template <class T>
void write_table(Out& o, const std::string& path, const T& rec, bool array_element) {
    bool plain = false, tables = false;
    for_each_setting<T>([&](const auto& fd) {
        const Place p = place_of(fd, rec.*fd.member);
        plain |= p == Place::Plain;
        tables |= p == Place::Table;
    });
    // An array element always needs its header, since the header is what creates the element. A
    // plain record needs none if it holds only tables: [a.b] already implies a. A record with
    // nothing to write has both flags false and still gets its header.
    if (array_element)
        o.array_table(path);
    else if (!path.empty() && (plain || !tables))
        o.table(path);
    for_each_setting<T>([&](const auto& fd) {
        if (place_of(fd, rec.*fd.member) == Place::Plain) o.kv(fd.key, plain_of(rec.*fd.member));
    });
    for_each_setting<T>([&](const auto& fd) {
        // The root has an empty path, so its tables use the bare key; below it, "recorder" and
        // "cover_slots" join to "recorder.cover_slots". The keys go into the header unquoted and
        // so must be valid bare keys.
        if (place_of(fd, rec.*fd.member) == Place::Table)
            write_sub(o, path.empty() ? std::string(fd.key) : path + "." + std::string(fd.key), rec.*fd.member);
    });
}

}  // namespace

std::string write_app_config_toml(const AppConfig& cfg) {
    Out o;
    write_table(o, "", cfg, false);
    return o.take();
}

}  // namespace korvalen::settings::detail
