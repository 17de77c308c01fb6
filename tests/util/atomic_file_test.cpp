// Replacing a file atomically, and the clean-up of the temporary files that killed saves leave.
#include "util/atomic_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvalen::util {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AtomicFile, ReplacesTheFileAndLeavesNoTemporary) {
    test_util::TempDir dir("korvalen-atomic");
    const fs::path file = dir.path() / "config.toml";
    std::ofstream(file) << "old";
    ASSERT_FALSE(write_file_atomically(file, "new", 0600));
    EXPECT_EQ(read(file), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Only the program's own pattern, in the file's own folder, and only regular files: a name
// that merely looks alike, another file's temporaries, a link and a folder all stay.
TEST(AtomicFile, StaleTemporariesOfOneFileAreRemoved) {
    test_util::TempDir dir("korvalen-atomic");
    const fs::path file = dir.path() / "config.toml";
    std::ofstream(file) << "kept";
    struct Entry {
        const char* name;
        bool removed;
    } entries[] = {
        {".config.toml.tmp-4242-0", true}, {".config.toml.tmp-1-17", true}, {".config.toml.tmp-4242", false},
        {".config.toml.tmp-12-x", false},  {".config.toml.tmp--1", false},  {".config.toml.tmp-1-2.bak", false},
        {"config.toml.tmp-1-2", false},    {".other.toml.tmp-1-2", false},  {".config.toml.tmp-", false},
    };
    for (const Entry& e : entries) std::ofstream(dir.path() / e.name) << "x";
    fs::create_directory(dir.path() / ".config.toml.tmp-5-5");
    const fs::path outside = dir.path() / "target";
    std::ofstream(outside) << "target";
    fs::create_symlink(outside, dir.path() / ".config.toml.tmp-6-6");
    fs::create_directory(dir.path() / "sub");
    std::ofstream(dir.path() / "sub" / ".config.toml.tmp-7-7") << "x";

    EXPECT_EQ(remove_stale_temporaries(file), 2u);
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.name), !e.removed) << e.name;
    EXPECT_TRUE(fs::is_directory(dir.path() / ".config.toml.tmp-5-5"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / ".config.toml.tmp-6-6"));
    EXPECT_EQ(read(outside), "target");
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / ".config.toml.tmp-7-7"));
    EXPECT_EQ(read(file), "kept");
    EXPECT_EQ(remove_stale_temporaries(dir.path() / "missing" / "config.toml"), 0u);
}

}  // namespace
}  // namespace korvalen::util
