#include "cloud/records.hpp"

#include "util/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace sj = korvalen::strict_json;

namespace korvalen::cloud {

namespace {

using J = nlohmann::json;

J parse_lenient(std::string_view text) {
    J j = J::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return J();
    return j;
}

// The member `key` of `obj`; none when `obj` is none or no object, or has no such key.
const J* member(const J* obj, std::string_view key) {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(std::string(key));
    return it == obj->end() ? nullptr : &*it;
}

// ---- The lenient reader ----------------------------------------------------------------------
// One rule per member type, and one reader that applies them over a record's declaration
// (strict_json::Record<T>::fields): `read` gives the value of the member `v`, or none when it is
// missing or does not read, which leaves the field at its default.

template <class M>
struct Lenient;

// A value of one JSON kind.
template <class M, bool (J::*is_kind)() const noexcept>
struct LenientKind {
    static std::optional<M> read(const J* v) {
        if (v && (v->*is_kind)()) return v->get<M>();
        return std::nullopt;
    }
};

template <>
struct Lenient<std::string> : LenientKind<std::string, &J::is_string> {};
template <class Tag>
struct Lenient<core::TextId<Tag>> : LenientKind<std::string, &J::is_string> {};
template <>
struct Lenient<bool> : LenientKind<bool, &J::is_boolean> {};
template <>
struct Lenient<double> : LenientKind<double, &J::is_number> {};  // an integer too

// A JSON integer (no fraction or exponent) in the signed 64-bit range.
template <>
struct Lenient<std::int64_t> {
    static std::optional<std::int64_t> read(const J* v) {
        if (!v) return std::nullopt;
        if (v->is_number_unsigned()) {
            auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        if (v->is_number_integer()) return v->get<std::int64_t>();
        return std::nullopt;
    }
};

// Free-form: as sent, null included.
template <>
struct Lenient<J> {
    static std::optional<J> read(const J* v) {
        if (v) return *v;
        return std::nullopt;
    }
};

template <class T>
struct Lenient<std::optional<T>> {
    static std::optional<std::optional<T>> read(const J* v) {
        if (!v || v->is_null()) return std::nullopt;
        if (auto x = Lenient<T>::read(v)) return std::optional<std::optional<T>>(std::in_place, std::move(*x));
        return std::nullopt;
    }
};

// The elements that read; a list that is no array keeps the default.
template <class T>
struct Lenient<std::vector<T>> {
    static std::optional<std::vector<T>> read(const J* v) {
        if (!v || !v->is_array()) return std::nullopt;
        std::vector<T> out;
        for (const auto& e : *v)
            if (auto x = Lenient<T>::read(&e)) out.push_back(std::move(*x));
        return out;
    }
};

template <class T>
T read_lenient(const J* obj);

// A record always reads: what is no object gives the record's defaults.
template <class T>
requires sj::IsRecord<T>
struct Lenient<T> {
    static std::optional<T> read(const J* v) { return read_lenient<T>(v); }
};

// An integer, or its decimal text with an optional sign, in the signed 64-bit range.
std::optional<std::int64_t> int_or_text(const J* v) {
    if (!v || !v->is_string()) return Lenient<std::int64_t>::read(v);
    const auto& s = v->get_ref<const std::string&>();
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    // Accumulate as a negative number so that -2^63 fits.
    std::int64_t acc = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        int d = s[i] - '0';
        if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
    }
    if (neg) return acc;
    if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -acc;
}

constexpr std::string_view kMeta = "meta";  // the recording's object of additional data

// How one field reads from its record's object `obj`: the member under its key by the rule of
// its type, unless its codec marks it (records.hpp).
template <class Codec, class M>
struct LenientField {
    static_assert(!std::is_same_v<Codec, IntOrText> && !std::is_same_v<Codec, TextOrInt> &&
                      !std::is_same_v<Codec, InMeta> && !std::is_same_v<Codec, AlsoInMeta>,
                  "a marking codec on a member type it has no rule for");
    static std::optional<M> read(const J* obj, std::string_view key) { return Lenient<M>::read(member(obj, key)); }
};

template <>
struct LenientField<IntOrText, std::int64_t> {
    static std::optional<std::int64_t> read(const J* obj, std::string_view key) {
        return int_or_text(member(obj, key));
    }
};

template <>
struct LenientField<TextOrInt, std::optional<std::string>> {
    static std::optional<std::optional<std::string>> read(const J* obj, std::string_view key) {
        const J* v = member(obj, key);
        if (auto text = Lenient<std::optional<std::string>>::read(v)) return text;
        if (auto n = Lenient<std::int64_t>::read(v))
            return std::optional<std::optional<std::string>>(std::in_place, std::to_string(*n));
        return std::nullopt;
    }
};

template <>
struct LenientField<InMeta, J> {
    static std::optional<J> read(const J* obj, std::string_view key) {
        return Lenient<J>::read(member(member(obj, kMeta), key));
    }
};

template <>
struct LenientField<AlsoInMeta, std::optional<core::RecordingId>> {
    using M = std::optional<core::RecordingId>;
    static std::optional<M> read(const J* obj, std::string_view key) {
        if (auto top = Lenient<M>::read(member(obj, key))) return top;
        return Lenient<M>::read(member(member(obj, kMeta), key));
    }
};

template <class T>
T read_lenient(const J* obj) {
    T out{};
    sj::detail::for_each_field<T>([&](const auto& f, std::size_t) {
        using F = std::remove_cvref_t<decltype(f)>;
        if (auto v = LenientField<typename F::codec, typename F::member_type>::read(obj, f.key))
            out.*f.member = std::move(*v);
    });
    return out;
}

template <class T>
T read_lenient_text(std::string_view body) {
    J v = parse_lenient(body);
    return read_lenient<T>(&v);
}

}  // namespace

std::int64_t json_int_text(std::string_view json_value) {
    J v = parse_lenient(json_value);
    return int_or_text(&v).value_or(0);
}

CloudUser cloud_user_from_json_text(std::string_view body) { return read_lenient_text<CloudUser>(body); }

CloudRecording cloud_recording_from_json_text(std::string_view json) { return read_lenient_text<CloudRecording>(json); }

std::vector<CloudRecording> cloud_recordings_from_list_reply(std::string_view body) {
    J v = parse_lenient(body);
    return Lenient<std::vector<CloudRecording>>::read(member(&v, "data")).value_or(std::vector<CloudRecording>{});
}

CloudRecordingDetail cloud_recording_detail_from_reply(std::string_view body) {
    J v = parse_lenient(body);
    return read_lenient<CloudRecordingDetail>(member(&v, "data"));
}

BulkDeleteResult bulk_delete_result_from_json_text(std::string_view body) {
    return read_lenient_text<BulkDeleteResult>(body);
}

}  // namespace korvalen::cloud
