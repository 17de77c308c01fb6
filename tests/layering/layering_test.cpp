// The dependency rule of ARCHITECTURE.md holds on the tree, and the check finds a planted break.
#include "layering/layering.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using korvalen::layering::check_layering;

namespace {

std::string all(const std::vector<korvalen::layering::Violation>& v) {
    std::string s;
    for (const auto& x : v) s += x.text() + "\n";
    return s;
}

// A copy of the repository's src/ and ARCHITECTURE.md to plant faults in.
fs::path copy_tree(const fs::path& to) {
    const fs::path repo = KORVALEN_SOURCE_DIR;
    fs::copy(repo / "src", to / "src", fs::copy_options::recursive);
    fs::copy_file(repo / "ARCHITECTURE.md", to / "ARCHITECTURE.md");
    return to;
}

void append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; }

}  // namespace

TEST(Layering, TheTreeFollowsTheDependencyTable) {
    auto v = check_layering(KORVALEN_SOURCE_DIR);
    EXPECT_TRUE(v.empty()) << all(v);
}

TEST(Layering, PlantedBreaksAreFound) {
    struct Case {
        const char* file;
        const char* text;
        const char* library;
        const char* uses;
    };
    const Case cases[] = {
        // A lower layer reaching up: settings must not know the bridge.
        {"src/settings/settings.cpp", "#include \"bridge/ui_server.hpp\"\n", "settings", "bridge"},
        // The same layer without a row allowing it.
        {"src/media/clip.cpp", "#include \"recorder/wgc.hpp\"\n", "media", "recorder"},
        // Allowed by the layers, but not linked.
        {"src/combatlog/parser/parser.cpp", "#include \"library/db/library_db.hpp\"\n", "combatlog_parser", "library"},
    };
    for (const auto& c : cases) {
        korvalen::test::TempDir tmp;
        const fs::path root = copy_tree(tmp.path());
        append(root / c.file, c.text);
        auto v = check_layering(root);
        ASSERT_EQ(v.size(), 1u) << c.file << "\n" << all(v);
        EXPECT_EQ(v[0].library, c.library);
        EXPECT_EQ(v[0].uses, c.uses);
        EXPECT_EQ(v[0].file, c.file);
    }
}

TEST(Layering, ALinkUpwardsAndAMissingRowAreFound) {
    korvalen::test::TempDir tmp;
    const fs::path root = copy_tree(tmp.path());
    append(root / "src/library/CMakeLists.txt", "target_link_libraries(korvalen_library PUBLIC korvalen_state)\n");
    fs::create_directories(root / "src/newthing");
    append(root / "src/newthing/CMakeLists.txt", "korvalen_add_library(newthing LIBS korvalen_util)\n");
    append(root / "src/newthing/a.cpp", "#include \"util/log.hpp\"\n");
    auto text = all(check_layering(root));
    EXPECT_NE(text.find("src/library/CMakeLists.txt: library -> state: links it: uses a higher layer"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("`newthing` is not in the dependency table"), std::string::npos) << text;
}
