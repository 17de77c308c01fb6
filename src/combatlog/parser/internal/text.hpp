// Text helpers shared by the line parser and the line readers: number forms, white-space trimming
// and a field splitter that hands out views instead of copies, so that lines of no interest cost
// no allocation.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::combatlog::detail {

// Unicode white space (as the standard library of most languages defines it) at the start or the
// end of UTF-8 text.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Optional single '+', then one or more ASCII digits, nothing else; fails on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max);
inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto v = parse_unsigned(s, UINT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}
inline std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned(s, UINT64_MAX); }
inline std::optional<std::uint32_t> parse_u32_trimmed(std::string_view s) { return parse_u32(trim(s)); }
// Trimmed, optional '+' or '-', digits, as signed 64-bit.
std::optional<std::int64_t> parse_i64_trimmed(std::string_view s);
// Trimmed, then the decimal floating-point grammar (sign, digits, fraction, exponent, inf,
// infinity, nan in any case).
std::optional<double> parse_decimal_trimmed(std::string_view s);
// Trimmed, optional "0x"/"0X", optional '+', hexadecimal digits, as unsigned 32-bit.
std::optional<std::uint32_t> parse_flags(std::string_view s);

inline bool starts_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
inline bool is_player_id(std::string_view s) { return s.size() >= 7 && starts_with(s, "Player-"); }
inline bool is_creature_id(std::string_view s) { return starts_with(s, "Creature-") || starts_with(s, "Vehicle-"); }

// The line cut into its parts; `name` and `fields` lie inside `event`.
struct LineParts {
    std::string_view time;
    std::string_view event;   // leading white space removed
    std::string_view name;    // text before the first comma (all of `event` without one)
    std::string_view fields;  // text after the first comma (empty without one)
    bool has_comma = false;
};
// Splits at the first two spaces (else the first tab); nothing when neither is there.
std::optional<LineParts> split_line_parts(std::string_view line);

// The fields of a field text as views. Double quotes toggle a quoted part in which commas do not
// split and are dropped from the field; a field whose quotes are not just around it gets a copy
// without them (rare). Storage is kept between uses, so a warm list does not allocate.
class FieldViews {
public:
    // Splits the whole text.
    void split(std::string_view text) { split_prefix(text, SIZE_MAX); }
    // Splits the first `limit` fields only; size() is then at most `limit` and says nothing of
    // the fields after them.
    void split_prefix(std::string_view text, std::size_t limit);
    std::size_t size() const { return fields_.size(); }
    std::string_view operator[](std::size_t i) const { return fields_[i]; }
    // Field i, or nothing when there is no field i.
    std::optional<std::string_view> get(std::size_t i) const {
        if (i < fields_.size()) return fields_[i];
        return std::nullopt;
    }
    // Field n-k (k-th from the end); requires k <= size().
    std::string_view from_end(std::size_t k) const { return fields_[fields_.size() - k]; }

private:
    std::vector<std::string_view> fields_;
    std::deque<std::string> owned_;
    std::size_t owned_used_ = 0;
};

// A per-thread FieldViews for functions that split one line at a time.
FieldViews& scratch_fields();

}  // namespace korvalen::combatlog::detail
