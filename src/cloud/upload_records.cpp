// The strict readers of the upload records. They read the reply in one pass over the JSON
// parser's events, so that a refusal can name the place in the body where reading stopped: the
// end of the value that did not fit, the closing brace of an object that lacks a key, the key
// given twice, the first character of an element too many.
#include "cloud/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

namespace korvalen::cloud {

namespace {

using J = nlohmann::json;

// ---- The records' shapes -------------------------------------------------------------------

enum class Kind { Text, U32, U64, ListU32, ListPartUrl };

// One field as the reader matches it: key is compared exactly with the JSON key, and kind decides
// which values may fill it and which alternative of Val the converters find later.
struct FieldDef {
    std::string_view key;
    Kind kind;
    bool required = true;  // an absent optional field reads as empty
};

// The order of the fields matters three times: an array-shaped record is filled by it, Rec::vals
// is indexed by it, and the converters at the end pick values by these indexes. Moving a field
// means changing its converter too.
struct RecordDef {
    std::string_view name;
    std::vector<FieldDef> fields;
};

const RecordDef kPartUrl{"PartUrl", {{"part_number", Kind::U32}, {"url", Kind::Text}}};
const RecordDef kPartsBatch{"PartsBatch", {{"parts", Kind::ListPartUrl}}};
// uploaded_parts may be absent only from the object form. In the array form the required parts
// comes after it, so three elements fill indexes 0 to 2 and still end in "invalid length 3".
const RecordDef kResumeInfo{"ResumeInfo",
                            {{"part_size", Kind::U64},
                             {"part_count", Kind::U32},
                             {"uploaded_parts", Kind::ListU32, false},
                             {"parts", Kind::ListPartUrl}}};
const RecordDef kMultipartSlot{"MultipartSlot",
                               {{"record_id", Kind::Text},
                                {"storage_path", Kind::Text},
                                {"upload_id", Kind::Text},
                                {"part_size", Kind::U64},
                                {"part_count", Kind::U32},
                                {"parts", Kind::ListPartUrl}}};
const RecordDef kTrackSlot{"TrackSlot", {{"put_url", Kind::Text}}};

// One record as read: a value per field, in field order.
struct Rec;
using Val = std::variant<std::string, std::uint64_t, std::vector<std::uint32_t>, std::vector<Rec>>;
// vals[i] belongs to fields[i] of the definition. An entry is empty until its value arrives;
// close() fills or refuses those left over, so a delivered Rec has them all. Rec is still
// incomplete where Val is declared, so a record fits into a Val only inside a vector: a single
// record travels as a vector of one.
struct Rec {
    std::vector<std::optional<Val>> vals;
};

std::string expected_of(Kind k) {
    switch (k) {
        case Kind::Text:
            return "a string";
        case Kind::U32:
            return "u32";
        case Kind::U64:
            return "u64";
        case Kind::ListU32:
        case Kind::ListPartUrl:
            return "a sequence";
    }
    return {};
}

std::string struct_of(const RecordDef& d) { return "struct " + std::string(d.name); }

// Gives for example "struct TrackSlot with 1 element" or "struct MultipartSlot with 6 elements";
// optional fields are counted too.
std::string with_elements(const RecordDef& d) {
    return struct_of(d) + " with " + std::to_string(d.fields.size()) +
           (d.fields.size() == 1 ? " element" : " elements");
}

// ---- Reading ----------------------------------------------------------------------------------

// Where the parser is: the bytes of the body it has taken so far. The parser reads one byte
// beyond a number before it knows the number ended; the handler allows for that.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    const char* p = nullptr;
    const char* begin = nullptr;
    // Points at Reader::consumed_. The parser works on its own copies of the iterator, so the
    // count has to live outside them for the event handlers to see it.
    std::size_t* consumed = nullptr;
    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        *consumed = static_cast<std::size_t>(p - begin);
        return *this;
    }
    // Steps through the prefix form, so that either way of advancing updates the count.
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// A reader with an explicit stack: frames_ holds one frame for each open record or list, and a
// single one for a whole skipped value. For each value slot() derives from the top frame what has
// to come; scalar() and open() refuse what does not fit, and deliver() puts a finished value into
// the frame on top. A handler that returns false ends the parse, with the reason in error_.
// Nothing is reset between runs, so one Reader reads one body, which has to stay alive meanwhile.
class Reader {
public:
    Reader(std::string_view body, const RecordDef& root) : body_(body), root_(root) {}

    std::optional<Rec> run(std::string& error) {
        CountingIter first{body_.data(), body_.data(), &consumed_};
        CountingIter last{body_.data() + body_.size(), body_.data(), &consumed_};
        // The last argument makes the parser insist that the body ends after the root value;
        // without it, text behind a complete record would be accepted. The parser calls the
        // handlers by name, so the event methods must keep their names and signatures.
        const bool ok = J::sax_parse(first, last, this, nlohmann::detail::input_format_t::json, true);
        // result_ alone does not prove success: the root record is delivered before the parser
        // looks at what follows it, so it can be set when trailing text makes the parse fail.
        if (!ok || !result_) {
            error = error_.empty() ? std::string("EOF while parsing a value") + at(body_.size()) : error_;
            return std::nullopt;
        }
        return std::move(result_);
    }

    // ---- The parser's events ----
    bool null() { return scalar(ScalarKind::Null, "null", consumed_); }
    bool boolean(bool v) { return scalar(ScalarKind::Bool, v ? "boolean `true`" : "boolean `false`", consumed_); }
    // The parser reports integers written without a minus sign through number_unsigned, so this
    // event stands for those written with one.
    bool number_integer(std::int64_t v) {
        return scalar(ScalarKind::Negative, "integer `" + std::to_string(v) + "`", number_end());
    }
    bool number_unsigned(std::uint64_t v) {
        // scalar() receives only the wording for a refusal, so the number waits in unsigned_ until
        // it is delivered. string() uses text_ in the same way.
        unsigned_ = v;
        return scalar(ScalarKind::Unsigned, "integer `" + std::to_string(v) + "`", number_end());
    }
    // An integer too large for 64 bits arrives here as well, because the parser falls back to a
    // double. It is then refused as a floating point number even where a U64 is expected.
    bool number_float(double, const std::string& raw) {
        return scalar(ScalarKind::Float, "floating point `" + raw + "`", number_end());
    }
    bool string(std::string& s) {
        text_ = s;
        return scalar(ScalarKind::String, "string \"" + s + "\"", consumed_);
    }
    bool binary(J::binary_t&) { return fail("invalid type: binary", consumed_); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    // Decides where the next value goes. Only objects have keys, so the top frame is an Object or
    // a Skip. The value counts as unknown until the loop finds its field. A field is marked as
    // seen at its key, not at its value, so a repeat is refused before the second value is read.
    // Repeated unknown keys pass.
    bool key(std::string& k) {
        Frame& f = frames_.back();
        if (f.kind == FrameKind::Skip) return true;
        // An object record: which field comes next, or a key to skip.
        f.pending = -1;
        f.skip_pending = true;
        for (std::size_t i = 0; i < f.def->fields.size(); ++i) {
            if (f.def->fields[i].key != k) continue;
            if (f.seen[i]) return fail("duplicate field `" + k + "`", consumed_);
            f.seen[i] = true;
            f.pending = static_cast<int>(i);
            f.skip_pending = false;
        }
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Called for syntax errors alone. A refusal by another handler stops the parser without this
    // call, so the message from fail() is not overwritten.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = syntax_message(ex.what(), position);
        return false;
    }

private:
    enum class ScalarKind { Null, Bool, Negative, Unsigned, Float, String };
    enum class FrameKind { Object, Array, List, Skip };
    struct Frame {
        FrameKind kind;
        const RecordDef* def = nullptr;  // Object and Array: the record; List of records: the element
        Kind list_kind = Kind::ListU32;  // List
        Rec rec;
        std::vector<bool> seen;
        int pending = -1;           // Object: the field the next value fills
        bool skip_pending = false;  // Object: the next value belongs to an unknown key
        std::size_t index = 0;      // Array: the field the next element fills
        std::size_t depth = 0;      // Skip: open containers
        // List: just one of u32s and recs is filled, as list_kind says.
        std::vector<std::uint32_t> u32s;
        std::vector<Rec> recs;
    };

    // What the next value has to be.
    struct Slot {
        // Extra stands for an element beyond the last field of an array-shaped record.
        enum { Record, Field, ListElement, Skip, Extra } what;
        const RecordDef* def = nullptr;  // Record: the record expected
        Kind kind = Kind::Text;          // Field / ListElement
    };

    // Looks at the state without changing it. The parser reports a key before each value of an
    // object, so an Object frame has either skip_pending or a valid pending at this point.
    Slot slot() {
        if (frames_.empty()) return {Slot::Record, &root_};
        Frame& f = frames_.back();
        switch (f.kind) {
            case FrameKind::Skip:
                return {Slot::Skip};
            case FrameKind::Object:
                if (f.skip_pending) return {Slot::Skip};
                return {Slot::Field, nullptr, f.def->fields[static_cast<std::size_t>(f.pending)].kind};
            case FrameKind::Array:
                if (f.index >= f.def->fields.size()) return {Slot::Extra};
                return {Slot::Field, nullptr, f.def->fields[f.index].kind};
            case FrameKind::List:
                if (f.list_kind == Kind::ListPartUrl) return {Slot::Record, &kPartUrl};
                return {Slot::ListElement, nullptr, Kind::U32};
        }
        return {Slot::Skip};
    }

    // Stores a finished value in the frame on top (or as the result).
    void deliver(Val v) {
        // Only a closed root record arrives with no frame left, since slot() accepts nothing but a
        // record there; the vector therefore holds exactly one Rec.
        if (frames_.empty()) {
            result_ = std::get<std::vector<Rec>>(v).front();
            return;
        }
        Frame& f = frames_.back();
        if (f.kind == FrameKind::Object) {
            // pending was set by key() and stays set while a nested list is open, so the finished
            // list still finds its field here.
            f.rec.vals[static_cast<std::size_t>(f.pending)] = std::move(v);
            f.pending = -1;
        } else if (f.kind == FrameKind::Array) {
            f.rec.vals[f.index++] = std::move(v);
        } else if (f.kind == FrameKind::List) {
            if (f.list_kind == Kind::ListPartUrl) {
                f.recs.push_back(std::move(std::get<std::vector<Rec>>(v).front()));
            } else {
                // The cast loses nothing: scalar() has already refused list elements above
                // 4294967295.
                f.u32s.push_back(static_cast<std::uint32_t>(std::get<std::uint64_t>(v)));
            }
        }
    }

    // Checks one value against slot(). The parameter found is its wording for a refusal, and end
    // is the position of its last byte, where refusals are reported except for an element too
    // many, which is reported at its start.
    bool scalar(ScalarKind sk, const std::string& found, std::size_t end) {
        Slot s = slot();
        switch (s.what) {
            case Slot::Skip:
                // With a Skip frame on top there is nothing to update: scalars inside it are
                // dropped, and its depth counts containers only.
                if (frames_.back().kind == FrameKind::Object)
                    frames_.back().skip_pending = false;  // a skipped key's value
                return true;
            case Slot::Extra:
                return fail("trailing characters", scalar_start(sk, end));
            case Slot::Record:
                return fail("invalid type: " + found + ", expected " + struct_of(*s.def), end);
            case Slot::Field:
            case Slot::ListElement:
                break;
        }
        const Kind k = s.kind;
        if (k == Kind::Text) {
            if (sk != ScalarKind::String) return fail("invalid type: " + found + ", expected a string", end);
            deliver(Val(std::move(text_)));
            return true;
        }
        if (k == Kind::U32 || k == Kind::U64) {
            const std::uint64_t max =
                k == Kind::U32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
            // Separates a wrong value from a wrong type: for a U32, -3 and 4294967296 give
            // "invalid value", while 1.5 and null give "invalid type". For a U64 the comparison
            // with max never holds, because larger numbers do not arrive as Unsigned.
            if (sk == ScalarKind::Negative || (sk == ScalarKind::Unsigned && unsigned_ > max))
                return fail("invalid value: " + found + ", expected " + expected_of(k), end);
            if (sk != ScalarKind::Unsigned) return fail("invalid type: " + found + ", expected " + expected_of(k), end);
            deliver(Val(unsigned_));
            return true;
        }
        // Only the list kinds get this far. A null is refused here too, so uploaded_parts may be
        // absent but not null.
        return fail("invalid type: " + found + ", expected a sequence", end);
    }

    bool open(bool object) {
        const std::size_t at_open = consumed_;
        const char* found = object ? "map" : "sequence";
        Slot s = slot();
        switch (s.what) {
            case Slot::Skip:
                // A skipped value has one frame for its whole depth. For an unknown key with the
                // value [[1],{}] the depth goes 1, 2, 1, 2, 1, 0, and at 0 the frame is gone.
                // skip_pending is cleared when the value opens, so the object below is then ready
                // for its next key.
                if (!frames_.empty() && frames_.back().kind == FrameKind::Skip) {
                    ++frames_.back().depth;
                } else {
                    frames_.back().skip_pending = false;
                    frames_.push_back(Frame{FrameKind::Skip});
                    frames_.back().depth = 1;
                }
                return true;
            case Slot::Extra:
                return fail("trailing characters", at_open);
            // Either bracket may open a record: {"part_number":7,"url":"u"} and [7,"u"] give the
            // same Rec. The values are sized at once because both forms write them by index.
            case Slot::Record: {
                Frame f{object ? FrameKind::Object : FrameKind::Array, s.def};
                f.rec.vals.resize(s.def->fields.size());
                f.seen.resize(s.def->fields.size());
                frames_.push_back(std::move(f));
                return true;
            }
            case Slot::Field:
            case Slot::ListElement:
                break;
        }
        if (!object && (s.kind == Kind::ListU32 || s.kind == Kind::ListPartUrl)) {
            Frame f{FrameKind::List};
            f.list_kind = s.kind;
            frames_.push_back(std::move(f));
            return true;
        }
        return fail(std::string("invalid type: ") + found + ", expected " + expected_of(s.kind), at_open);
    }

    bool close() {
        const std::size_t at_close = consumed_;
        // The frame has to leave the stack before deliver() runs, since deliver() writes into the
        // frame on top and that must be the parent by then. A Skip frame that still has open
        // containers is put back.
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        switch (f.kind) {
            case FrameKind::Skip:
                if (--f.depth > 0) frames_.push_back(std::move(f));
                return true;
            case FrameKind::List:
                deliver(f.list_kind == Kind::ListPartUrl ? Val(std::move(f.recs)) : Val(std::move(f.u32s)));
                return true;
            case FrameKind::Object:
                // The check runs in the order of the definition, so when several required fields
                // are missing, the first of them is named.
                for (std::size_t i = 0; i < f.def->fields.size(); ++i) {
                    if (f.rec.vals[i]) continue;
                    if (f.def->fields[i].required)
                        return fail("missing field `" + std::string(f.def->fields[i].key) + "`", at_close);
                    f.rec.vals[i] = empty_of(f.def->fields[i].kind);
                }
                break;
            case FrameKind::Array:
                // The elements read fill the fields in order; an optional field left over takes
                // its default, a required one ends the read with the count of elements read.
                for (std::size_t i = f.index; i < f.def->fields.size(); ++i) {
                    if (f.def->fields[i].required)
                        return fail("invalid length " + std::to_string(f.index) + ", expected " + with_elements(*f.def),
                                    at_close);
                    f.rec.vals[i] = empty_of(f.def->fields[i].kind);
                }
                break;
        }
        std::vector<Rec> one;
        one.push_back(std::move(f.rec));
        deliver(Val(std::move(one)));
        return true;
    }

    // Serves the list kinds only. Any other kind would get an empty number list, on which the
    // std::get calls of the converters throw, so an optional field of another kind needs its own
    // branch here.
    static Val empty_of(Kind k) {
        if (k == Kind::ListPartUrl) return Val(std::vector<Rec>{});
        return Val(std::vector<std::uint32_t>{});
    }

    // The end of a number just read: the parser has taken the byte after it as well, unless the
    // body ended with the number.
    std::size_t number_end() const {
        // For [12] the parser has already taken the closing bracket when it reports 12: consumed_
        // is 4, that byte cannot belong to a number, and the end is 3. If the body is just 12, its
        // last byte is a digit and the count stands.
        std::size_t end = consumed_;
        if (end > 0) {
            const char c = body_[end - 1];
            const bool in_number = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
            if (!in_number) --end;
        }
        return end;
    }

    // The first byte of the scalar that ends at `end` (an element too many is reported there).
    std::size_t scalar_start(ScalarKind sk, std::size_t end) const {
        // Positions count from 1 but body_ is indexed from 0, hence the + 1 in the results. In
        // [7,"u",12], read as a PartUrl, 12 is the element too many: end is 9, the walk back stops
        // at the comma with i at 7, and the result is 8.
        std::size_t i = end;
        switch (sk) {
            case ScalarKind::Null:
                return end >= 4 ? end - 3 : end;
            case ScalarKind::Bool:
                // Both words end in e; the s before it tells false, with five letters, from true,
                // with four.
                return end - (body_[end - 1] == 'e' && body_[end - 2] == 's' ? 4 : 3);
            case ScalarKind::String:
                // Back to the opening quote: the first quote not escaped by an odd run of
                // backslashes.
                for (i = end - 1; i-- > 0;) {
                    if (body_[i] != '"') continue;
                    // For a body of just "a\"b" the end is 6. The walk first meets the quote at
                    // index 3, which has one backslash before it and so belongs to the text; the
                    // quote at index 0 has none and gives position 1.
                    std::size_t slashes = 0;
                    while (i > slashes && body_[i - 1 - slashes] == '\\') ++slashes;
                    if (slashes % 2 == 0) return i + 1;
                }
                return end;
            default:
                while (i > 0) {
                    const char c = body_[i - 1];
                    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) break;
                    --i;
                }
                return i + 1;
        }
    }

    bool fail(std::string message, std::size_t position) {
        if (error_.empty()) error_ = message + at(position);
        return false;
    }

    // " at line L column C" for the byte `position` (counted from 1; 0 before the first byte).
    std::string at(std::size_t position) const {
        std::size_t line = 1, line_start = 0;
        position = std::min(position, body_.size());
        for (std::size_t i = 0; i < position; ++i)
            if (body_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        return " at line " + std::to_string(line) + " column " + std::to_string(position - line_start);
    }

    // The parser's own complaint in the reader's words.
    std::string syntax_message(std::string_view what, std::size_t position) const {
        auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
        // A position beyond the body also means that the text ran out. This test has to stay ahead
        // of those below, because "unexpected end of input" contains "expected end of input" and
        // would be reported as trailing characters.
        if (has("unexpected end of input") || has("missing closing quote") || position > body_.size()) {
            std::string inside = "a value";
            if (has("missing closing quote")) {
                inside = "a string";
            } else if (!frames_.empty()) {
                FrameKind k = frames_.back().kind;
                if (k == FrameKind::Skip) k = skip_kinds_hint();
                // Array and List frames are both square brackets in the body, so both are called a
                // list.
                inside = k == FrameKind::Object ? "an object" : "a list";
            }
            return "EOF while parsing " + inside + at(body_.size());
        }
        std::string message = "expected value";
        if (has("expected end of input"))
            message = "trailing characters";
        else if (has("expected ':'"))
            message = "expected `:`";
        else if (has("expected '}'"))
            message = "expected `,` or `}`";
        else if (has("expected ']'"))
            message = "expected `,` or `]`";
        else if (has("expected string literal"))
            message = "key must be a string";
        else if (has("invalid number"))
            message = "invalid number";
        else if (has("control character"))
            message = "control character (\\u0000-\\u001F) found while parsing a string";
        else if (has("after backslash") || has("\\u"))
            message = "invalid escape";
        else if (has("UTF-8"))
            message = "invalid unicode code point";
        return message + at(std::min(position, body_.size()));
    }

    // Inside a skipped value the innermost container's kind is not kept; the body says it: the
    // last unclosed bracket before the end.
    FrameKind skip_kinds_hint() const {
        // Brackets inside strings are text and must not count, and the byte after a backslash is
        // passed over so that an escaped quote does not end the string. A body cut off after
        // {"x":[{"a":1}, leaves a brace and a square bracket open, so the answer is List.
        bool in_string = false;
        std::vector<char> open;
        for (std::size_t i = 0; i < body_.size(); ++i) {
            const char c = body_[i];
            if (in_string) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    in_string = false;
                continue;
            }
            if (c == '"')
                in_string = true;
            else if (c == '{' || c == '[')
                open.push_back(c);
            else if ((c == '}' || c == ']') && !open.empty())
                open.pop_back();
        }
        return !open.empty() && open.back() == '[' ? FrameKind::List : FrameKind::Object;
    }

    std::string_view body_;
    // Held by reference, and frames point at definitions too; the ones used here are constants of
    // this namespace and outlive each reader.
    const RecordDef& root_;
    std::size_t consumed_ = 0;
    std::vector<Frame> frames_;
    std::optional<Rec> result_;
    std::string error_;
    std::string text_;
    std::uint64_t unsigned_ = 0;
};

// ---- From the read record to the typed one ----------------------------------------------------

const std::string& text(const Rec& r, std::size_t i) { return std::get<std::string>(*r.vals[i]); }
// The index is the field's place in the definition. No check for an empty value is needed, because
// close() leaves none; an index whose field has another kind makes std::get throw.
std::uint64_t number(const Rec& r, std::size_t i) { return std::get<std::uint64_t>(*r.vals[i]); }

// Indexes 0 and 1 follow kPartUrl. The cast loses nothing, since scalar() has held part_number to
// 32 bits.
std::vector<PartUrl> part_urls(const Rec& r, std::size_t i) {
    std::vector<PartUrl> out;
    for (const Rec& e : std::get<std::vector<Rec>>(*r.vals[i]))
        out.push_back({static_cast<std::uint32_t>(number(e, 0)), text(e, 1)});
    return out;
}

// The calls have to name T, because it cannot be deduced from a lambda, and the lambdas must stay
// free of captures to convert to the function pointer.
template <class T>
ReadResult<T> read(std::string_view body, const RecordDef& def, T (*convert)(const Rec&)) {
    std::string error;
    Reader reader(body, def);
    auto rec = reader.run(error);
    if (!rec) return error;
    return convert(*rec);
}

}  // namespace

// Indexes 0 to 5 follow the field order of kMultipartSlot.
ReadResult<MultipartSlot> read_multipart_slot(std::string_view body) {
    return read<MultipartSlot>(body, kMultipartSlot, [](const Rec& r) {
        return MultipartSlot{
            text(r, 0),     text(r, 1), text(r, 2), number(r, 3), static_cast<std::uint32_t>(number(r, 4)),
            part_urls(r, 5)};
    });
}

ReadResult<PartsBatch> read_parts_batch(std::string_view body) {
    return read<PartsBatch>(body, kPartsBatch, [](const Rec& r) { return PartsBatch{part_urls(r, 0)}; });
}

// Index 2 holds a list even if the reply left uploaded_parts out, because close() has put an empty
// one there.
ReadResult<ResumeInfo> read_resume_info(std::string_view body) {
    return read<ResumeInfo>(body, kResumeInfo, [](const Rec& r) {
        return ResumeInfo{number(r, 0), static_cast<std::uint32_t>(number(r, 1)),
                          std::get<std::vector<std::uint32_t>>(*r.vals[2]), part_urls(r, 3)};
    });
}

// Even this record of one field has two forms: {"put_url":"u"} and ["u"] read alike.
ReadResult<TrackSlot> read_track_slot(std::string_view body) {
    return read<TrackSlot>(body, kTrackSlot, [](const Rec& r) { return TrackSlot{text(r, 0)}; });
}

}  // namespace korvalen::cloud
