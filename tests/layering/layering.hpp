// The layering check: every `#include "…"` of a library under src/ and every library it links
// must follow the dependency table of ARCHITECTURE.md.
//
// The table has the columns `library`, `layer` and `may also use`. A library may use libraries
// of lower layers, and libraries of its own layer only where its row names them. A row's
// library may end in `*` to cover a family (`commands_*`).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvalen::layering {

struct Violation {
    std::string library;  // the library whose file or link breaks the rule
    std::string file;     // the file (relative to the repository), or CMakeLists.txt for a link
    std::string uses;     // the library it reaches
    std::string why;

    std::string text() const;
};

// Checks the tree at `repo` (its src/ and ARCHITECTURE.md). An unreadable table or a library
// missing from it is reported as a violation too.
std::vector<Violation> check_layering(const std::filesystem::path& repo);

}  // namespace korvalen::layering
