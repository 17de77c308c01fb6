#include "library/storage/storage.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>

#include "library/db/recording_row.hpp"
#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace korvalen::library {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(LibrarySubfolder, CategoryAndLocalDate) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "CET-1", 1);
    tzset();
    // 2025-03-06 23:30 UTC is 2025-03-07 00:30 in UTC+1: the local date decides.
    EXPECT_EQ(library_subfolder("raid", 1741303800000), "Raid/2025-03-07");
    EXPECT_EQ(library_subfolder("clip", 1741303800000), "Clips/2025-03-07");
    EXPECT_EQ(library_subfolder("Raid", 1741303800000), "Other/2025-03-07");
    EXPECT_EQ(library_subfolder("", 0), "Other/1970-01-01");
    EXPECT_EQ(library_subfolder("mythic_plus", 0).substr(0, 8), "Mythic+/");
    EXPECT_EQ(library_subfolder("manual", INT64_MAX), "Manual/unknown-date");
    EXPECT_EQ(library_subfolder("arena", INT64_MIN), "Arena/unknown-date");
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(library_subfolder("battleground", -1), "Battleground/1969-12-31");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(GroupKeys, NamesAndLayout) {
    EXPECT_EQ(group_key("recording_20250307_211405.mp4.thumb.jpg"), "recording_20250307_211405");
    EXPECT_EQ(group_key("noext"), "noext");
    const fs::path root = "/r";
    EXPECT_TRUE(in_own_layout(root, "/r/Raid/2025-03-07/recording_X/recording_X.mp4"));
    EXPECT_TRUE(in_own_layout(root, "/r/Clips/unknown-date/recording_X_clip_1/recording_X_clip_1.mp4"));
    EXPECT_FALSE(in_own_layout(root, "/r/recording_X.mp4"));                                 // flat
    EXPECT_FALSE(in_own_layout(root, "/r/Raid/2025-03-07/recording_X.mp4"));                 // no own folder
    EXPECT_FALSE(in_own_layout(root, "/r/Raid/2025-03-07/other/recording_X.mp4"));           // folder of another name
    EXPECT_FALSE(in_own_layout(root, "/r/Holiday/2025-03-07/recording_X/recording_X.mp4"));  // not a category
    EXPECT_FALSE(in_own_layout(root, "/r/Raid/march/recording_X/recording_X.mp4"));          // not a date
    EXPECT_FALSE(in_own_layout(root, "/elsewhere/Raid/2025-03-07/recording_X/recording_X.mp4"));
    EXPECT_FALSE(in_own_layout(root, "/r/Raid/2025-03-07/recording_X/../../../../x/recording_X/recording_X.mp4"));
}

// A recordings folder with the user's own things beside the library's files.
class Storage : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_ / "rec";
        fs::create_directories(root_);
        auto r = open_library_db(dir_ / "library.db");
        ASSERT_TRUE(r.ok());
        db_.emplace(std::move(*r));
    }
    fs::path rec_dir(const std::string& stem, const std::string& cat = "Raid", const std::string& date = "2025-03-07") {
        return root_ / cat / date / stem;
    }
    // A finished row with video (+ side files) in its own folder.
    fs::path add_recording(const std::string& id, const std::string& stem, std::int64_t started_at, std::size_t bytes,
                           bool permanent = false) {
        const fs::path d = rec_dir(stem);
        const fs::path video = d / (stem + ".mp4");
        write_file(video, bytes);
        RecordingStart s;
        s.id = id;
        s.title = id;
        s.started_at = started_at;
        s.file_path = video.string();
        EXPECT_TRUE(insert_recording(*db_, s).ok());
        FinishRecording f;
        f.file_path = video.string();
        f.ended_at = started_at + 60000;
        EXPECT_TRUE(finish_recording(*db_, id, f).ok());
        if (permanent) {
            EXPECT_TRUE(update_permanent(*db_, id, true).ok());
        }
        return video;
    }
    TempDir dir_;
    fs::path root_;
    std::optional<LibraryDb> db_;
};

TEST_F(Storage, WalkAndGroupSizesSkipLinksAndForeignFiles) {
    write_file(rec_dir("recording_A") / "recording_A.mp4", 100);
    write_file(rec_dir("recording_A") / "recording_A.mp4.thumb.jpg", 10);
    write_file(rec_dir("recording_A") / "recording_A.bak", 5);
    write_file(root_ / "notes.txt", 50);
    write_file(root_ / "Recording_B.mp4", 70);
    write_file(dir_ / "outside/recording_C.mp4", 1000);
    fs::create_directory_symlink(dir_ / "outside", root_ / "linkdir");
    fs::create_symlink(dir_ / "outside/recording_C.mp4", root_ / "recording_L.mp4");
    auto groups = recording_group_sizes(root_);
    EXPECT_EQ(groups, (std::map<std::string, std::uint64_t>{{"recording_A", 115}}));
    EXPECT_EQ(storage_used_bytes(root_), 115u);
}

// Nothing of the user's is deleted: foreign files, files outside the layout, symlinks and
// their targets, permanent rows and videos without a row all stay; only litter of the
// library's own layout goes.
TEST_F(Storage, SweepDeletesOnlyLitterOfTheOwnLayout) {
    korvalen::log::Capture cap;
    const fs::path kept = add_recording("keep", "recording_K", 1000, 10);
    write_file(kept.string() + ".clog.gz", 3);
    const fs::path perm = add_recording("perm", "recording_P", 900, 10, true);
    // Litter: a deleted recording's thumbnail and slice left in its own folder.
    write_file(rec_dir("recording_X") / "recording_X.mp4.thumb.jpg", 4);
    write_file(rec_dir("recording_X") / "recording_X.mp4.clog.gz", 4);
    // A video whose row was lost (failed insert): kept with its side files.
    write_file(rec_dir("recording_V") / "recording_V.mp4", 20);
    write_file(rec_dir("recording_V") / "recording_V.game.m4a", 2);
    // Not the library's: flat files, folders of other names, foreign names, symlinks.
    write_file(root_ / "recording_F.mp4", 5);
    write_file(root_ / "Raid/2025-03-07/recording_G.mp4.thumb.jpg", 5);
    write_file(root_ / "Raid/2025-03-07/my stuff/recording_H.mp4", 5);
    write_file(root_ / "Raid/2025-03-07/recording_N/notes.txt", 5);
    write_file(dir_ / "outside/recording_Z/recording_Z.mp4.thumb.jpg", 5);
    fs::create_directories(rec_dir("recording_S"));
    fs::create_symlink(dir_ / "outside/recording_Z/recording_Z.mp4.thumb.jpg",
                       rec_dir("recording_S") / "recording_S.mp4.thumb.jpg");
    fs::create_directory_symlink(dir_ / "outside/recording_Z", root_ / "Raid/2025-03-07/recording_Z");

    auto paths = list_all_file_paths(*db_);
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(sweep_orphan_files(root_, *paths), 2u);
    EXPECT_FALSE(fs::exists(rec_dir("recording_X") / "recording_X.mp4.thumb.jpg"));
    EXPECT_FALSE(fs::exists(rec_dir("recording_X") / "recording_X.mp4.clog.gz"));
    EXPECT_TRUE(fs::is_directory(rec_dir("recording_X")));  // folders are never removed
    for (const fs::path& p :
         {kept, fs::path(kept.string() + ".clog.gz"), perm, rec_dir("recording_V") / "recording_V.mp4",
          rec_dir("recording_V") / "recording_V.game.m4a", root_ / "recording_F.mp4",
          root_ / "Raid/2025-03-07/recording_G.mp4.thumb.jpg", root_ / "Raid/2025-03-07/my stuff/recording_H.mp4",
          root_ / "Raid/2025-03-07/recording_N/notes.txt", dir_ / "outside/recording_Z/recording_Z.mp4.thumb.jpg"})
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(rec_dir("recording_S") / "recording_S.mp4.thumb.jpg"));
    EXPECT_TRUE(cap.contains("swept 2 orphaned recording file(s) from \"" + root_.string() + "\""));
}

// A finished clip without a row is a recording whose row was lost (a library kept aside or
// deleted, another library's folder, a copy back from a backup), kept with its thumbnail like
// any other video without one. Only a cut that was ended — its temporary file, held by no cut —
// is litter and goes with the folder it leaves empty, with rows or without; a cut still being
// written stays, and neither counts against the cap.
TEST_F(Storage, ClipsWithoutARowAreKeptAndOnlyAbandonedCutsGo) {
    add_recording("keep", "recording_K", 1000, 10);
    const fs::path clip = rec_dir("recording_K_clip_1700", "Clips") / "recording_K_clip_1700.mp4";
    write_file(clip, 200);
    write_file(clip.string() + ".thumb.jpg", 3);
    const fs::path lost = rec_dir("recording_V") / "recording_V.mp4";
    write_file(lost, 20);
    const fs::path abandoned = rec_dir("recording_K_clip_1800", "Clips") / "recording_K_clip_1800.part.mp4";
    write_file(abandoned, 300);
    const fs::path cutting = rec_dir("recording_K_clip_1900", "Clips") / "recording_K_clip_1900.part.mp4";
    fs::create_directories(cutting.parent_path());
    const ClipCutHold hold(cutting);
    ASSERT_TRUE(hold.held()) << hold.why();
    EXPECT_EQ(storage_used_bytes(root_), 10u + 200 + 3 + 20);  // temporary clips are left out

    korvalen::log::Capture cap;
    auto paths = list_all_file_paths(*db_);
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(sweep_orphan_files(root_, *paths), 1u);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_FALSE(fs::exists(abandoned.parent_path()));
    for (const fs::path& p : {clip, fs::path(clip.string() + ".thumb.jpg"), lost, cutting})
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(cap.contains("kept 1 clip(s) that are still being cut"));
    EXPECT_EQ(storage_used_bytes(root_), 10u + 200 + 3 + 20);

    // Beside a library without rows, the same.
    write_file(abandoned, 300);
    EXPECT_EQ(sweep_orphan_files(root_, {}), 1u);
    EXPECT_FALSE(fs::exists(abandoned));
    for (const fs::path& p : {clip, fs::path(clip.string() + ".thumb.jpg"), lost, cutting})
        EXPECT_TRUE(fs::exists(p)) << p;
}

// A library without rows cannot tell litter from recordings: the start-up sweeps nothing but
// abandoned cuts beside it, whether it was just made or emptied.
TEST_F(Storage, BesideAnEmptyOrNewLibraryOnlyAbandonedCutsGo) {
    const fs::path thumb = rec_dir("recording_X") / "recording_X.mp4.thumb.jpg";
    const fs::path cut = rec_dir("recording_Y_clip_1", "Clips") / "recording_Y_clip_1.part.mp4";
    write_file(thumb, 4);
    write_file(cut, 4);
    // The start-up path: a library just created (fresh file).
    startup_housekeeping(*db_, root_, 0);
    EXPECT_TRUE(fs::exists(thumb));
    EXPECT_FALSE(fs::exists(cut));
    // An existing but emptied library.
    write_file(cut, 4);
    db_.reset();
    auto reopened = open_library_db(dir_ / "library.db");
    ASSERT_TRUE(reopened.ok());
    ASSERT_FALSE(reopened->created_fresh());
    startup_housekeeping(*reopened, root_, 0);
    EXPECT_TRUE(fs::exists(thumb));
    EXPECT_FALSE(fs::exists(cut));
}

// A recording whose finish never landed still names its file (written at the start): the
// start-up closes it as aborted and the sweep keeps its files.
TEST_F(Storage, StartupKeepsTheFilesOfAnUnfinishedRow) {
    add_recording("other", "recording_O", 100, 1);
    const fs::path video = rec_dir("recording_U") / "recording_U.mp4";
    write_file(video, 10);
    write_file(video.string() + ".thumb.jpg", 1);
    RecordingStart s;
    s.id = "unfinished";
    s.title = "u";
    s.started_at = 500;
    s.file_path = video.string();
    ASSERT_TRUE(insert_recording(*db_, s).ok());
    db_.reset();
    auto db = open_library_db(dir_ / "library.db");
    ASSERT_TRUE(db.ok());
    korvalen::log::Capture cap;
    startup_housekeeping(*db, root_, 0);
    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(video.string() + ".thumb.jpg"));
    EXPECT_TRUE(cap.contains("recovered 1 interrupted recording(s) as aborted"));
    auto row = get_recording(*db, "unfinished");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_TRUE((*row)->aborted);
    EXPECT_EQ((*row)->ended_at, 500);
}

// The program's start-up housekeeping, all three steps on a reopened library: the unfinished
// row is closed as aborted, litter is swept, the cap deletes the oldest; with the folder
// refused (a recordings_dir naming the home folder) only the recovery runs and the skip is
// logged.
TEST_F(Storage, StartupHousekeepingRecoversSweepsAndCapsUnlessTheFolderIsRefused) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        TempDir dir;
        root_ = dir.path() / "rec";
        db_.reset();
        {
            auto r = open_library_db(dir.path() / "library.db");
            ASSERT_TRUE(r.ok());
            db_.emplace(std::move(*r));
        }
        const fs::path old_video = add_recording("old", "recording_A", 1000, 1);
        const fs::path new_video = add_recording("new", "recording_B", 2000, 1);
        fs::resize_file(old_video, 700'000'000);  // sparse
        fs::resize_file(new_video, 700'000'000);
        write_file(rec_dir("recording_X") / "recording_X.mp4.thumb.jpg", 4);  // litter
        RecordingStart u;
        u.id = "unfinished";
        u.title = "u";
        u.started_at = 3000;
        ASSERT_TRUE(insert_recording(*db_, u).ok());
        db_.reset();
        auto db = open_library_db(dir.path() / "library.db");
        ASSERT_TRUE(db.ok());

        korvalen::log::Capture cap;
        startup_housekeeping(*db, root_, 1, refused ? "the home folder" : "");
        auto row = get_recording(*db, "unfinished");
        ASSERT_TRUE(row.ok() && row->has_value());
        EXPECT_TRUE((*row)->aborted);
        EXPECT_EQ((*row)->ended_at, 3000);
        EXPECT_EQ(fs::exists(rec_dir("recording_X") / "recording_X.mp4.thumb.jpg"), refused);
        EXPECT_EQ(fs::exists(old_video), refused);  // 1.4 GB over a 1 GB cap: the oldest goes
        EXPECT_TRUE(fs::exists(new_video));
        EXPECT_EQ(cap.contains("orphan sweep and storage cap skipped: recordings folder " + root_.string() +
                               " refused: the home folder"),
                  refused);
    }
}

// Beside a library that cannot be written nothing may delete files on the strength of a row
// it cannot change: the unfinished row is not closed, the cap deletes nothing, the migration
// moves nothing; litter beside no video is still swept.
TEST_F(Storage, ReadOnlyLibraryIsNeitherRecoveredNorCappedNorMigrated) {
    const fs::path old_video = add_recording("old", "recording_A", 1000, 1);
    fs::resize_file(old_video, 1'500'000'000);  // sparse, over a cap of 1 GB
    RecordingStart u;
    u.id = "unfinished";
    u.title = "u";
    u.started_at = 3000;
    ASSERT_TRUE(insert_recording(*db_, u).ok());
    const fs::path flat = root_ / "recording_F.mp4";
    write_file(flat, 1);
    RecordingStart f;
    f.id = "flat";
    f.title = "f";
    f.started_at = 4000;
    f.file_path = flat.string();
    ASSERT_TRUE(insert_recording(*db_, f).ok());
    const fs::path thumb = rec_dir("recording_X") / "recording_X.mp4.thumb.jpg";
    write_file(thumb, 4);
    db_.reset();
    auto db = open_library_db_read_only(dir_ / "library.db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->read_only());

    korvalen::log::Capture cap;
    startup_housekeeping(*db, root_, 1);
    auto row = get_recording(*db, "unfinished");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->ended_at, std::nullopt);
    EXPECT_TRUE(fs::exists(old_video));
    EXPECT_FALSE(fs::exists(thumb));
    EXPECT_TRUE(cap.contains("crash recovery and storage cap skipped: the library is read-only"));
    EXPECT_EQ(run_storage_cleanup(*db, root_, 1), 0u);
    EXPECT_TRUE(fs::exists(old_video));
    EXPECT_TRUE(cap.contains("storage cleanup skipped: the library is read-only"));
    SharedLibrary shared(std::move(*db));
    EXPECT_EQ(folder_sort_migration(shared, root_), 0u);
    EXPECT_TRUE(fs::exists(flat));
}

TEST_F(Storage, SizeCapDeletesOldestNonPermanentFirst) {
    korvalen::log::Capture cap;
    const fs::path a = add_recording("a", "recording_A", 1000, 400);        // oldest
    const fs::path b = add_recording("b", "recording_B", 2000, 400, true);  // permanent
    const fs::path c = add_recording("c", "recording_C", 3000, 400);
    const fs::path d = add_recording("d", "recording_D", 4000, 400);
    // Unfinished: never a candidate.
    write_file(rec_dir("recording_E") / "recording_E.mp4", 400);
    RecordingStart e;
    e.id = "e";
    e.title = "e";
    e.started_at = 500;
    e.file_path = (rec_dir("recording_E") / "recording_E.mp4").string();
    ASSERT_TRUE(insert_recording(*db_, e).ok());
    // Outside the recordings folder: not the cap's.
    write_file(dir_ / "elsewhere/recording_W.mp4", 10);
    RecordingStart w;
    w.id = "w";
    w.title = "w";
    w.started_at = 10;
    w.file_path = (dir_ / "elsewhere/recording_W.mp4").string();
    ASSERT_TRUE(insert_recording(*db_, w).ok());
    ASSERT_TRUE(mark_recording_aborted(*db_, "w", 20).ok());

    EXPECT_EQ(run_storage_cleanup(*db_, root_, 0), 0u);  // cap 0: nothing
    // 2000 bytes used; the unit is decimal GB, so a 1 GB cap is not exceeded.
    EXPECT_EQ(run_storage_cleanup(*db_, root_, 1), 0u);
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(Storage, SizeCapOrderWithARealLimit) {
    // Sparse files make a used total just above 1 GB without writing it.
    auto sparse = [&](const std::string& id, const std::string& stem, std::int64_t at, std::uint64_t size,
                      bool permanent = false) {
        const fs::path video = add_recording(id, stem, at, 0, permanent);
        fs::resize_file(video, size);
        ASSERT_TRUE(finish_recording(*db_, id, FinishRecording{std::nullopt, video.string(), at + 1}).ok());
        if (permanent) {
            ASSERT_TRUE(update_permanent(*db_, id, true).ok());
        }
    };
    sparse("old", "recording_1", 1000, 300000000);
    sparse("perm", "recording_2", 2000, 300000000, true);
    sparse("mid", "recording_3", 3000, 300000000);
    sparse("new", "recording_4", 4000, 100000000);
    // Exactly 1,000,000,000 bytes: within the cap.
    EXPECT_EQ(run_storage_cleanup(*db_, root_, 1), 0u);
    // One byte more: the oldest non-permanent recording goes, and that is enough.
    write_file(rec_dir("recording_4") / "recording_4.mp4.thumb.jpg", 1);
    korvalen::log::Capture cap;
    EXPECT_EQ(run_storage_cleanup(*db_, root_, 1), 1u);
    EXPECT_FALSE(fs::exists(rec_dir("recording_1") / "recording_1.mp4"));
    EXPECT_FALSE(get_recording(*db_, "old")->has_value());
    EXPECT_TRUE(get_recording(*db_, "perm")->has_value());
    EXPECT_TRUE(cap.contains("storage cleanup: removed 1 oldest non-permanent recording(s) to stay under 1 GB"));
    // A tiny cap can't be met: every non-permanent finished recording goes, the permanent stays.
    fs::resize_file(rec_dir("recording_2") / "recording_2.mp4", 2000000000);
    EXPECT_EQ(run_storage_cleanup(*db_, root_, 1), 2u);
    EXPECT_TRUE(fs::exists(rec_dir("recording_2") / "recording_2.mp4"));
    EXPECT_EQ(*count_recordings(*db_), 1);
}

TEST(DeleteRecordingFiles, RemovesVideoSliceTracksAndTheEmptyFolder) {
    TempDir dir;
    const fs::path d = dir / "recording_X";
    for (const char* f : {"recording_X.mp4", "recording_X.mp4.clog.gz", "recording_X.game.m4a", "recording_X.mic.m4a"})
        write_file(d / f, 1);
    delete_recording_files((d / "recording_X.mp4").string());
    EXPECT_FALSE(fs::exists(d));
    // With a thumbnail the folder stays, holding only the thumbnail.
    for (const char* f : {"recording_X.mp4", "recording_X.mp4.thumb.jpg"}) write_file(d / f, 1);
    delete_recording_files((d / "recording_X.mp4").string());
    EXPECT_TRUE(fs::exists(d / "recording_X.mp4.thumb.jpg"));
    EXPECT_FALSE(fs::exists(d / "recording_X.mp4"));
}

class FolderSort : public Storage {
protected:
    void add_row(const std::string& id, const fs::path& video, const std::string& ct = "raid",
                 std::int64_t at = 1741378445000) {
        RecordingStart s;
        s.id = id;
        s.title = id;
        s.started_at = at;
        s.content_type = *parse_content_type(ct);
        s.file_path = video.string();
        ASSERT_TRUE(insert_recording(*db_, s).ok());
    }
    std::string path_of(SharedLibrary& lib, const std::string& id) {
        auto g = lib.lock();
        return **get_file_path(g->db(), id);
    }
};

TEST_F(FolderSort, MovesFlatRecordingsWithTheirSideFiles) {
    setenv("TZ", "UTC0", 1);
    tzset();
    for (const char* f : {"recording_X.mp4", "recording_X.mp4.clog.gz", "recording_X.mp4.thumb.jpg",
                          "recording_X.game.m4a", "recording_X_clip_1700000000000.mp4"})
        write_file(root_ / f, 1);
    add_row("flat", root_ / "recording_X.mp4");
    write_file(root_ / "Raid/2025-03-01/recording_Y.mp4", 1);
    add_row("dated", root_ / "Raid/2025-03-01/recording_Y.mp4", "mythic_plus");
    const fs::path own = rec_dir("recording_Z", "Raid", "2020-01-01") / "recording_Z.mp4";
    write_file(own, 1);
    add_row("own", own);
    // Outside the recordings folder: left where the user keeps it.
    write_file(dir_ / "mine/recording_M.mp4", 1);
    add_row("outside", dir_ / "mine/recording_M.mp4");
    // The video is gone: nothing moves and the row keeps its path.
    add_row("ghost", root_ / "recording_G.mp4");

    SharedLibrary lib(std::move(*db_));
    db_.reset();
    korvalen::log::Capture cap;
    EXPECT_EQ(folder_sort_migration(lib, root_), 2u);
    const fs::path target = root_ / "Raid/2025-03-07/recording_X";
    for (const char* f :
         {"recording_X.mp4", "recording_X.mp4.clog.gz", "recording_X.mp4.thumb.jpg", "recording_X.game.m4a"})
        EXPECT_TRUE(fs::exists(target / f)) << f;
    EXPECT_TRUE(fs::exists(root_ / "recording_X_clip_1700000000000.mp4"));
    EXPECT_EQ(path_of(lib, "flat"), (target / "recording_X.mp4").string());
    EXPECT_EQ(path_of(lib, "dated"), (root_ / "Mythic+/2025-03-07/recording_Y/recording_Y.mp4").string());
    EXPECT_EQ(path_of(lib, "own"), own.string());
    EXPECT_EQ(path_of(lib, "outside"), (dir_ / "mine/recording_M.mp4").string());
    EXPECT_TRUE(fs::exists(dir_ / "mine/recording_M.mp4"));
    EXPECT_EQ(path_of(lib, "ghost"), (root_ / "recording_G.mp4").string());
    EXPECT_TRUE(cap.contains("folder-sort migration: moved 2 recording(s) into per-recording folders"));
    // A second run moves nothing and logs nothing.
    korvalen::log::Capture cap2;
    EXPECT_EQ(folder_sort_migration(lib, root_), 0u);
    EXPECT_FALSE(cap2.contains("folder-sort migration"));
}

// A file already at the target is never replaced; the video that could not move keeps its row.
TEST_F(FolderSort, NeverReplacesAndKeepsTheRowWhenTheVideoStays) {
    setenv("TZ", "UTC0", 1);
    tzset();
    write_file(root_ / "recording_X.mp4", 7);
    add_row("r", root_ / "recording_X.mp4");
    const fs::path target = root_ / "Raid/2025-03-07/recording_X/recording_X.mp4";
    write_file(target, 3);
    SharedLibrary lib(std::move(*db_));
    db_.reset();
    EXPECT_EQ(folder_sort_migration(lib, root_), 0u);
    EXPECT_EQ(fs::file_size(target), 3u);
    EXPECT_EQ(fs::file_size(root_ / "recording_X.mp4"), 7u);
    EXPECT_EQ(path_of(lib, "r"), (root_ / "recording_X.mp4").string());
}

// The row cannot take the new path: the files go back, so the library and the disk still agree,
// the failure is logged, and the next start tries again.
TEST_F(FolderSort, AMoveTheRowCannotFollowIsUndoneAndLogged) {
    setenv("TZ", "UTC0", 1);
    tzset();
    for (const char* f : {"recording_X.mp4", "recording_X.mp4.clog.gz"}) write_file(root_ / f, 1);
    add_row("r", root_ / "recording_X.mp4");
    ASSERT_EQ(sqlite3_exec(db_->conn(),
                           "CREATE TRIGGER refuse_path BEFORE UPDATE OF file_path ON recordings "
                           "BEGIN SELECT RAISE(ABORT, 'injected write fault'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    SharedLibrary lib(std::move(*db_));
    db_.reset();
    korvalen::log::Capture cap;
    EXPECT_EQ(folder_sort_migration(lib, root_), 0u);
    for (const char* f : {"recording_X.mp4", "recording_X.mp4.clog.gz"}) EXPECT_TRUE(fs::exists(root_ / f)) << f;
    EXPECT_FALSE(fs::exists(root_ / "Raid/2025-03-07/recording_X/recording_X.mp4"));
    EXPECT_EQ(path_of(lib, "r"), (root_ / "recording_X.mp4").string());
    EXPECT_TRUE(cap.contains("folder-sort migration: recording r not moved"));
    EXPECT_TRUE(cap.contains("injected write fault"));
    EXPECT_TRUE(cap.contains("2 of 2 file(s) put back"));

    // Once the row can be written, the next run moves it.
    {
        auto g = lib.lock();
        ASSERT_EQ(sqlite3_exec(g->db().conn(), "DROP TRIGGER refuse_path", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(folder_sort_migration(lib, root_), 1u);
    EXPECT_EQ(path_of(lib, "r"), (root_ / "Raid/2025-03-07/recording_X/recording_X.mp4").string());
}

}  // namespace
}  // namespace korvalen::library
