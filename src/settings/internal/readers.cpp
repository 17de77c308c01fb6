/*
 * Reads the settings values that are not a plain table of fields: a cover fill whose `type`
 * decides which other keys count, a recorder mode given by name, and a map of texts. read_value in
 * readers.hpp picks these readers by member type, and read_app_config starts the descent at the
 * root of the settings file. Failures leave through fail() as a ReadError, and the at_seg calls
 * they pass on the way out each put their step in front of its path. The recorder mode has one
 * reader per source, because the accepted forms and the message texts differ.
 */
#include "settings/internal/readers.hpp"

#include "settings/settings.hpp"

namespace korvalen::settings::detail {
namespace {

using Kind = Value::Kind;

// The expected names are collected while searching, so once the loop ends without a match `all`
// already holds the complete list for the message. fail() does not return, which is why no return
// follows it.
CoverFill::Type fill_type_of(const Value& tag) {
    if (tag.kind() != Kind::String) fail(tag, invalid_type(tag, "variant identifier"));
    const std::string name = tag.as_string();
    std::string all;
    for (const auto& fv : kFillVariants) {
        if (fv.tag == name) return fv.type;
        all += (all.empty() ? "`" : ", `") + std::string(fv.tag) + "`";
    }
    fail(tag, "unknown variant `" + name + "`, expected one of " + all);
}

// A key points either at a number member or at a text member of the fill. A set `number` takes an
// integer from 0 to 255; otherwise `text` must be set, since it is used unchecked.
void read_fill_value(CoverFill& f, const FillKey& key, const Value& v) {
    if (key.number)
        f.*key.number = read_u8(v);
    else
        f.*key.text = read_string(v);
}

// How the serializer names a fill type in a length message: "struct variant CoverFill::Color
// with 3 elements", or "unit variant" for a type without keys.
std::string fill_variant_text(const FillVariant& fv) {
    if (fv.key_count == 0) return "unit variant";
    std::string tag(fv.tag);
    // Works only for a tag that starts with a lowercase ASCII letter: 'c' is 99, and 99 - 97 + 65
    // = 67 is 'C'.
    tag[0] = static_cast<char>(tag[0] - 'a' + 'A');
    return "struct variant CoverFill::" + tag + " with " + std::to_string(fv.key_count) +
           (fv.key_count == 1 ? " element" : " elements");
}

std::string recorder_mode_choices() {
    std::string all;
    for (auto name : recorder_mode_names()) all += (all.empty() ? "`" : ", `") + std::string(name) + "`";
    return all;
}

// `at` only supplies the line of a failure. The name comes separately because in the table form it
// is the entry's key, not the value itself.
RecorderMode mode_by_name(const Value& at, const std::string& name) {
    if (auto m = recorder_mode_from_name(name)) return *m;
    fail(at, "unknown variant `" + name + "`, expected one of " + recorder_mode_choices());
}

// The recording mode of the settings file: a name, or a one-entry table whose value is empty.
RecorderMode read_mode_file(const Value& v) {
    const auto by_name = mode_by_name;
    if (v.kind() == Kind::String) return by_name(v, v.as_string());
    if (v.kind() != Kind::Table) fail(v, "wanted string or table");
    // Both size checks come before the loop, so it runs exactly once and the initial `mode` never
    // reaches the caller.
    if (v.size() == 0) fail(v, "wanted exactly 1 element, found 0 elements");
    if (v.size() > 1) fail(v, "wanted exactly 1 element, more than 1 element");
    RecorderMode mode{};
    v.for_each_entry([&](const std::string& key, const Value& val) {
        // The name is checked before its value, so an unknown name is reported even when its value
        // is wrong too.
        mode = by_name(v, key);
        switch (val.kind()) {
            case Kind::Table:
                if (val.size() != 0) fail(val, "expected empty table");
                break;
            case Kind::Array:
                if (val.size() != 0) fail(val, "expected empty array");
                break;
            // From here on every case ends in fail(), which does not return, so no break is
            // needed.
            case Kind::String:
                fail(val, "expected table, found string");
            case Kind::Int:
                fail(val, "expected table, found integer");
            case Kind::Float:
                fail(val, "expected table, found float");
            case Kind::Bool:
                fail(val, "expected table, found boolean");
            default:
                fail(val, "expected table, found datetime");
        }
    });
    return mode;
}

// The recording mode of the front end: a name, or an object with one key whose value is null. The
// empty table or array that the file reader takes as the value is refused here.
RecorderMode read_mode_json(const Value& v) {
    const auto by_name = mode_by_name;
    if (v.kind() == Kind::String) return by_name(v, v.as_string());
    if (v.kind() != Kind::Table) fail(v, invalid_type(v, "string or map"));
    if (v.size() != 1) fail(v, "invalid value: map, expected map with a single key");
    RecorderMode mode{};
    v.for_each_entry([&](const std::string& key, const Value& val) {
        mode = by_name(v, key);
        if (val.kind() != Kind::Null) fail(val, invalid_type(val, "unit"));
    });
    return mode;
}

}  // namespace

// Accepts a table with `type` and the keys of that type, or an array with the type first and the
// values after it in the order of the type's keys. A table may hold keys the type does not know,
// which are ignored; an array of the wrong length fails.
CoverFill read_cover_fill(const Value& v, Source src) {
    CoverFill f;
    switch (v.kind()) {
        case Kind::Table: {
            bool has_type = false;
            // Entries arrive in key order, so `type` can come after keys whose meaning depends on
            // it. This first pass therefore looks for the type alone.
            v.for_each_entry([&](const std::string& k, const Value& e) {
                if (k == "type") {
                    has_type = true;
                    f.type = at_seg(PathSeg{k, 0, false}, [&] { return fill_type_of(e); });
                }
            });
            if (!has_type) fail(v, "missing field `type`");
            const FillVariant& fv = fill_variant(f.type);
            std::vector<bool> seen(fv.key_count, false);
            // The second pass reads the keys of the chosen type; others, `type` among them, match
            // nothing here and are skipped.
            v.for_each_entry([&](const std::string& k, const Value& e) {
                for (std::size_t i = 0; i < fv.key_count; ++i) {
                    if (fv.keys[i].key != k) continue;
                    seen[i] = true;
                    at_seg(PathSeg{k, 0, false}, [&] { read_fill_value(f, fv.keys[i], e); });
                }
            });
            for (std::size_t i = 0; i < fv.key_count; ++i)
                if (!seen[i]) fail(v, "missing field `" + std::string(fv.keys[i].key) + "`");
            return f;
        }
        case Kind::Array: {
            if (v.size() == 0) fail(v, "missing field `type`");
            f.type = at_seg(PathSeg{"", 0, true}, [&] { return fill_type_of(v.at(0)); });
            const FillVariant& fv = fill_variant(f.type);
            const std::size_t n = fv.key_count;
            // The type itself is not counted: an array of 3 elements has `given` = 2, and a type
            // with 3 keys then fails with "invalid length 2".
            const std::size_t given = v.size() - 1;
            // Values are read before the length is judged, so a faulty element is reported ahead
            // of a wrong count. Element 0 is the type, hence the shift by one.
            for (std::size_t i = 0; i < n && i < given; ++i)
                at_seg(PathSeg{"", i + 1, true}, [&] { read_fill_value(f, fv.keys[i], v.at(i + 1)); });
            if (given < n) fail(v, "invalid length " + std::to_string(given) + ", expected " + fill_variant_text(fv));
            if (given > n)
                fail(v, "invalid length " + std::to_string(given) + ", expected " + std::to_string(n) +
                            (n == 1 ? " element in sequence" : " elements in sequence"));
            return f;
        }
        // A date-time in the file counts as a table without any known key, as read_record treats
        // it for other records.
        case Kind::DateTime:
            if (src == Source::File) fail(v, "missing field `type`");
            break;
        default:
            break;
    }
    fail(v, invalid_type(v, "internally tagged enum CoverFill"));
}

RecorderMode read_recorder_mode(const Value& v, Source src) {
    return src == Source::File ? read_mode_file(v) : read_mode_json(v);
}

// One value that is not a string fails the whole map, and the failure's path names its key.
std::map<std::string, std::string> read_string_map(const Value& v) {
    if (v.kind() != Kind::Table) fail(v, invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    v.for_each_entry([&](const std::string& k, const Value& e) {
        out[k] = at_seg(PathSeg{k, 0, false}, [&] { return read_string(e); });
    });
    return out;
}

// Only this outermost record starts from the application defaults. A nested record that is present
// is read onto a fresh M{} (see read_value), so its missing keys take the member initializers
// instead.
AppConfig read_app_config(const Value& root) {
    return read_record(root, Source::File, record_def<AppConfig>(), default_app_config());
}

}  // namespace korvalen::settings::detail
