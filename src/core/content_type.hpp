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

}  // namespace korvalen::core
