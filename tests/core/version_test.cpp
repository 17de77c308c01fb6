// The program's version comes from the build (CMake's project version, KORVALEN_VERSION): a
// version typed into the source by hand goes stale with the first release, and recordings and
// heartbeats would report the wrong one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Version, NoSourceFileWritesItByHand) {
    const std::string literal = std::string("\"") + KORVALEN_VERSION + "\"";
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(KORVALEN_SOURCE_DIR) / "src")) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".inc")) continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(literal) != std::string::npos) found.push_back(e.path().string());
    }
    std::string where;
    for (const auto& f : found) where += "\n  " + f;
    EXPECT_TRUE(found.empty()) << "the version " << literal << " written by hand in:" << where;
}

}  // namespace
