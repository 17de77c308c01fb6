/*
 * Checks the life of a gzip slice on disk, from opening a private folder through naming, writing
 * and finishing the file to its removal or move. The fixture opens a fresh folder under a
 * temporary directory for each test, and the slices are made in it. A test writes lines, calls
 * finish(), and then judges the file by the path and damage flag that finish() returns.
 */
#include "combatlog/parser/log_event.hpp"
#include "combatlog/tailer/clog_slice.hpp"

#include "util/log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <fstream>

namespace korvalen::combatlog {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so callers check the size before looking at
// the content.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SliceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        std::string err;
        folder_ = SliceFolder::open(root_ / "slices", &err);
        ASSERT_TRUE(folder_) << err;
    }
    void TearDown() override { folder_.reset(); }
    // A new slice of `folder_`; the test fails when it cannot be created.
    std::unique_ptr<ClogSlice> create(std::uint64_t ts_ms) {
        // EXPECT rather than ASSERT, since ASSERT needs a void function; callers therefore check
        // the returned pointer for null themselves.
        auto created = ClogSlice::create(folder_, ts_ms);
        EXPECT_TRUE(created) << created.error().message;
        return created ? std::move(*created) : nullptr;
    }

    // Declared before `folder_`, so it is destroyed after it.
    test_util::TempDir tmp_{"clog-slice-test"};
    fs::path root_;
    std::shared_ptr<SliceFolder> folder_;
};

TEST_F(SliceTest, WritesOneGzipMemberWithTheLines) {
    // 21:00:00.000 as milliseconds of the day: 21 × 3,600,000 = 75,600,000.
    auto s = create(75'600'000);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->path().filename(), "korvalen-clog-75600000.gz");
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        std::string line = "1/2 21:00:00.000  SPELL_DAMAGE,Player-1-" + std::to_string(i) + ",\"Näme\",\t";
        s->write_line(line);
        expected += line + "\n";
    }
    s->write_line("");
    expected += "\n";
    auto done = s->finish();
    EXPECT_FALSE(done.damaged);
    std::string bytes = file_bytes(done.path);
    ASSERT_GE(bytes.size(), 18u);
    // The explicit length keeps the zero bytes; without it the expected string would end after
    // three bytes.
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    auto text = read_gzip_file(done.path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected);

    struct stat st {};
    ASSERT_EQ(::stat(done.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder_->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SliceTest, ANameInUseIsNeverOverwrittenOrFollowed) {
    // A stranger's symbolic link and an earlier untaken slice under the same name.
    fs::create_symlink(root_ / "target", folder_->path() / "korvalen-clog-5.gz");
    auto first = create(5);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path().filename(), "korvalen-clog-5-2.gz");
    auto second = create(5);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path().filename(), "korvalen-clog-5-3.gz");
    first->finish();
    second->finish();
    // The link dangles, so a target that appeared would mean a slice was written through it.
    EXPECT_FALSE(fs::exists(root_ / "target"));
}

TEST_F(SliceTest, AFolderOthersCanReachIsMadePrivate) {
    fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    std::string err;
    ASSERT_TRUE(SliceFolder::open(shared, &err)) << err;
    EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directory_symlink(shared, root_ / "link");
    // The link's target was just accepted and made private, so only the link itself can be the
    // reason for the refusal.
    EXPECT_FALSE(SliceFolder::open(root_ / "link", &err));
}

TEST_F(SliceTest, AWriteErrorMarksTheSliceDamaged) {
    log::Capture cap;
    auto s = create(1);
    ASSERT_TRUE(s);
    // A file-size limit makes the writes fail as a full disk would.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Copying the old limits leaves the hard limit alone, so the soft one can be raised again
    // afterwards.
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The seed must not be zero: xorshift would then yield zero forever and the text would
    // compress to almost nothing.
    std::uint64_t x = 88172645463325252ull;
    // 2000 × 40 = 80,000 random letters at about 4.7 bits each need some 47,000 bytes even when
    // compressed, far over the 4096 allowed.
    for (int i = 0; i < 2000; ++i) {
        std::string line;
        for (int k = 0; k < 40; ++k) {  // incompressible text
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            line += static_cast<char>('A' + x % 26);
        }
        s->write_line(line);
    }
    auto done = s->finish();
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The default action of this signal ends the process, so it returns only after the limit is
    // lifted.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(done.damaged);
    EXPECT_TRUE(cap.contains("marked damaged"));
    EXPECT_FALSE(read_gzip_file(done.path));
}

TEST_F(SliceTest, StaleSlicesOfEarlierRunsAreRemovedOnOpen) {
    fs::path old = folder_->path() / "korvalen-clog-77.gz";
    // The temporary stream closes at the end of the statement, so no later write can undo the time
    // set below.
    std::ofstream(old) << "x";
    fs::path other = folder_->path() / "keep.txt";
    std::ofstream(other) << "x";
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));
    // Same age as the slice, so only the name can save this file.
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(2));
    std::string err;
    auto again = SliceFolder::open(folder_->path(), &err);
    ASSERT_TRUE(again);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(SliceTest, AnUnclaimedSliceIsRemovedWithItsLastOwner) {
    auto s = create(9);
    ASSERT_TRUE(s);
    auto done = s->finish();
    {
        auto owner = std::make_shared<SliceFileOwner>(done.path);
        ClogReady ready{done.path, owner, 1, 9, 0, false};
        // The copies share one owner; the file must outlive all but the last of them.
        LogLine a{9, ready}, b = a;
    }
    EXPECT_FALSE(fs::exists(done.path));

    auto s2 = create(10);
    ASSERT_TRUE(s2);
    auto done2 = s2->finish();
    auto owner = std::make_shared<SliceFileOwner>(done2.path);
    // A false result means the move succeeded; dropping the owner must then leave the moved file
    // alone.
    ASSERT_FALSE(owner->move_to(root_ / "kept.clog.gz"));
    owner.reset();
    EXPECT_TRUE(fs::exists(root_ / "kept.clog.gz"));
    EXPECT_FALSE(fs::exists(done2.path));
}

}  // namespace
}  // namespace korvalen::combatlog
