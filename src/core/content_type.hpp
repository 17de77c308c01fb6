// ContentType: the kind of a recording, stored in the library as text.
//
//   code  kind            stored text      category folder
//   0     Raid            "raid"           Raid
//   1     MythicPlus      "mythic_plus"    Mythic+
//   2     Arena           "arena"          Arena
//   3     Battleground    "battleground"   Battleground
//   4     Manual          "manual"         Manual
//   5     Clip            "clip"           Clips
#pragma once

#include "util/strict_json.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace korvalen::core {

enum class ContentType { Raid = 0, MythicPlus = 1, Arena = 2, Battleground = 3, Manual = 4, Clip = 5 };

constexpr std::string_view content_type_text(ContentType t) {
    switch (t) {
        case ContentType::Raid:
            return "raid";
        case ContentType::MythicPlus:
            return "mythic_plus";
        case ContentType::Arena:
            return "arena";
        case ContentType::Battleground:
            return "battleground";
        case ContentType::Manual:
            return "manual";
        case ContentType::Clip:
            return "clip";
    }
    return "raid";
}

// Exact, case-sensitive; none for any other text.
constexpr std::optional<ContentType> parse_content_type(std::string_view s) {
    for (int i = 0; i <= 5; ++i) {
        auto t = static_cast<ContentType>(i);
        if (content_type_text(t) == s) return t;
    }
    return std::nullopt;
}

// The stored texts as the closed vocabulary the page reads (`ContentType` there). A text that
// is none of them reads as "manual", the kind of every recording that no rule started.
struct ContentTypeWords {
    static constexpr std::string_view name = "ContentType";
    static constexpr std::array<std::string_view, 6> words{
        content_type_text(ContentType::Raid),   content_type_text(ContentType::MythicPlus),
        content_type_text(ContentType::Arena),  content_type_text(ContentType::Battleground),
        content_type_text(ContentType::Manual), content_type_text(ContentType::Clip)};
    static constexpr std::size_t fallback = 4;
};
using ContentTypeWord = strict_json::Word<ContentTypeWords>;

}  // namespace korvalen::core
