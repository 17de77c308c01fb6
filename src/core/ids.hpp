// The two ids of a recording: `RecordingId`, the id of its row in the local library, and
// `CloudRecordId`, the id of its record in the cloud service. Both are text on the wire and are
// read as text where text is wanted, but they are distinct types: a text becomes an id
// implicitly, one kind of id never becomes the other (that conversion is deleted), so a record
// or a call that mixes them up does not compile. The page gets them as distinct branded types
// through the generated TypeScript (see commands/registry/typed.hpp).
#pragma once

#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace korvalen::core {

template <class Tag>
class TextId : public std::string {
public:
    TextId() = default;
    // Implicit: text is an id's wire form, and most code reads and writes ids as text.
    TextId(std::string s) : std::string(std::move(s)) {}
    TextId(const char* s) : std::string(s) {}
    explicit TextId(std::string_view s) : std::string(s) {}
    // One kind of id is never taken for the other.
    template <class Other>
    TextId(const TextId<Other>&) = delete;

    const std::string& str() const { return *this; }
};

struct RecordingIdTag {
    static constexpr std::string_view name = "RecordingId";
};
struct CloudRecordIdTag {
    static constexpr std::string_view name = "CloudRecordId";
};

using RecordingId = TextId<RecordingIdTag>;
using CloudRecordId = TextId<CloudRecordIdTag>;

}  // namespace korvalen::core

template <class Tag>
struct std::hash<korvalen::core::TextId<Tag>> : std::hash<std::string> {};

template <class Tag>
struct fmt::formatter<korvalen::core::TextId<Tag>> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korvalen::core::TextId<Tag>& id, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string_view(id), ctx);
    }
};

// Written and read as the JSON string it is.
template <class Tag>
struct korvalen::strict_json::Codec<korvalen::core::TextId<Tag>> {
    static std::string expected() { return Codec<std::string>::expected(); }
    static korvalen::core::TextId<Tag> read(const Value& v) { return Codec<std::string>::read(v); }
    static nlohmann::ordered_json write(const korvalen::core::TextId<Tag>& id) { return id.str(); }
};
