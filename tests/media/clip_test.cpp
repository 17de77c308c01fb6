/*
 * Tests the clip export from its command line up to real cuts. The FFmpeg arguments are first
 * compared as plain data; then tiny files and shell scripts bring out the refusals and error
 * texts; the last tests run FFmpeg itself and look at the result with ffprobe. A track pairs an
 * optional path with a volume, an absent path standing for the sound inside the video. Failures
 * come back as an optional text, empty on success, and the expected wording is spelled out here,
 * so both have to change together.
 */
#include "media/clip.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "media/process.hpp"
#include "support/media_support.hpp"

namespace korvalen::clip {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Leaves only what depends on the tracks, so the table need not repeat the rest. Both markers must
// be present: without "-t", t + 2 would lie past the end.
std::string audio_args(const std::vector<std::string>& a) {
    // The part between "-t <len>" and "-avoid_negative_ts", joined by spaces.
    auto t = std::find(a.begin(), a.end(), "-t");
    auto end = std::find(a.begin(), a.end(), "-avoid_negative_ts");
    std::string s;
    // The + 2 steps over "-t" and its value: "-t 5.000 -c copy -avoid_negative_ts" gives "-c
    // copy".
    for (auto it = t + 2; it != end; ++it) s += (s.empty() ? "" : " ") + *it;
    return s;
}

TEST(ClipArgs, CommandLineShapes) {
    const std::string v = "/rec/recording_X/recording_X.mp4";
    // The range is 0.05 s long, yet 0.100 follows -t: shorter lengths are raised to a tenth of a
    // second. Without tracks the clip is silent (-an).
    auto a = clip_ffmpeg_args(v, "/out/o.mp4", 12.5, 12.55, {});
    EXPECT_EQ(a, (std::vector<std::string>{"-y", "-ss", "12.500", "-i", "file:" + v, "-t", "0.100", "-map", "0:v",
                                           "-an", "-c:v", "copy", "-avoid_negative_ts", "make_zero", "-movflags",
                                           "+faststart", "file:/out/o.mp4"}));
    // Element 6 is the value after -t; 10 - 20 = -10 is lifted by the same floor.
    EXPECT_EQ(clip_ffmpeg_args(v, "/o.mp4", 20, 10, {})[6], "0.100");  // end before start

    struct Case {
        std::vector<AudioTrackInput> tracks;
        std::string audio;
    };
    const std::string side1 = "/rec/recording_X/recording_X.game.m4a", side2 = "/rec/recording_X/recording_X.mic.m4a";
    // Input 0 is the video, the side files follow as 1 and 2. A volume of 1.001 passes for
    // unchanged and the sound is copied, while 1.01 needs a filter and so a new encoding, as
    // FFmpeg cannot filter a copied stream. In a mix only a changed track gets a volume step.
    // normalize=0 keeps amix from scaling its inputs down, which would distort the volumes asked
    // for.
    const std::vector<Case> cases = {
        {{{std::nullopt, 1.001f}}, "-c copy"},
        {{{std::nullopt, 1.01f}},
         "-filter_complex [0:a]volume=1.010[va] -map 0:v -map [va] -c:v copy -c:a aac -b:a 192k"},
        {{{side1, 1.0f}}, "-map 0:v -map 1:a -c:v copy -c:a copy"},
        {{{std::nullopt, 0.5f}, {side1, 1.0f}},
         "-filter_complex [0:a]volume=0.500[va];[va][1:a]amix=inputs=2:normalize=0[aout] -map 0:v -map [aout] -c:v "
         "copy -c:a aac -b:a 192k"},
        {{{side1, 1.0f}, {side2, 2.0f}},
         "-filter_complex [2:a]volume=2.000[s2];[1:a][s2]amix=inputs=2:normalize=0[aout] -map 0:v -map [aout] -c:v "
         "copy -c:a aac -b:a 192k"},
        // A second own-audio track adds no input; with nothing to filter the stream is copied
        // (an empty filter graph would make FFmpeg fail).
        {{{std::nullopt, 1.0f}, {std::nullopt, 1.0f}}, "-map 0:v -map 0:a -c:v copy -c:a copy"},
        {{{std::nullopt, 0.7f}, {std::nullopt, 1.0f}},
         "-filter_complex [0:a]volume=0.700[va] -map 0:v -map [va] -c:v copy -c:a aac -b:a 192k"},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_args(clip_ffmpeg_args(v, "/o.mp4", 0, 5, c.tracks)), c.audio);
    // begin() + 5 skips -y, -ss, 1.000, -i and the video. An input's -ss holds for that input
    // alone, so both side files need their own; otherwise their sound would start at 0 s under a
    // picture from 1 s.
    auto two = clip_ffmpeg_args(v, "/o.mp4", 1, 5, {{side1, 1.0f}, {side2, 2.0f}});
    EXPECT_EQ(std::vector<std::string>(two.begin() + 5, two.begin() + 13),
              (std::vector<std::string>{"-ss", "1.000", "-i", "file:" + side1, "-ss", "1.000", "-i", "file:" + side2}));
}

TEST(ClipChecks, RefusesBadRangesVolumesTracksAndSelfOverwrite) {
    TempDir dir;
    const fs::path folder = dir / "recording_X";
    fs::create_directories(folder);
    const std::string video = (folder / "recording_X.mp4").string();
    std::ofstream(video) << "v";
    std::ofstream(folder / "recording_X.game.m4a") << "a";
    std::ofstream(dir / "elsewhere.m4a") << "a";
    // The link lies in the right folder but leads out of it, so a look at the parent folder alone
    // would accept it.
    fs::create_symlink(dir / "elsewhere.m4a", folder / "recording_X.link.m4a");
    fs::create_directory(folder / "recording_X.dir.m4a");
    // Comparisons with NaN are false, so a test such as start < 0 does not catch it, and infinity
    // lies after any finite start.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        double start, end;
        std::vector<AudioTrackInput> tracks;
        std::string out;
        std::optional<std::string> err;
    };
    const std::string ok_out = (dir / "out.mp4").string();
    // The "." row shows that source and output are compared as places, not as strings; the last
    // row, that a side track is protected from overwriting like the video. An empty err means the
    // request is accepted.
    const std::vector<Case> cases = {
        {0, 5, {}, ok_out, std::nullopt},
        {nan, 5, {}, ok_out, "Ungültiger Clip-Bereich"},
        {0, inf, {}, ok_out, "Ungültiger Clip-Bereich"},
        {-1, 5, {}, ok_out, "Ungültiger Clip-Bereich"},
        {0, 5, {{std::nullopt, std::numeric_limits<float>::quiet_NaN()}}, ok_out, "Ungültige Lautstärke"},
        {0, 5, {{std::nullopt, -0.5f}}, ok_out, "Ungültige Lautstärke"},
        {0, 5, {{std::nullopt, 11.0f}}, ok_out, "Ungültige Lautstärke"},
        {0, 5, {{(folder / "recording_X.game.m4a").string(), 1.0f}}, ok_out, std::nullopt},
        {0,
         5,
         {{(dir / "elsewhere.m4a").string(), 1.0f}},
         ok_out,
         "Ungültige Tonspur: " + (dir / "elsewhere.m4a").string()},
        {0,
         5,
         {{(folder / "recording_X.link.m4a").string(), 1.0f}},
         ok_out,
         "Ungültige Tonspur: " + (folder / "recording_X.link.m4a").string()},
        {0,
         5,
         {{(folder / "recording_X.dir.m4a").string(), 1.0f}},
         ok_out,
         "Ungültige Tonspur: " + (folder / "recording_X.dir.m4a").string()},
        {0,
         5,
         {{(folder / "missing.m4a").string(), 1.0f}},
         ok_out,
         "Ungültige Tonspur: " + (folder / "missing.m4a").string()},
        {0, 5, {{"http://example.com/a.m4a", 1.0f}}, ok_out, "Ungültige Tonspur: http://example.com/a.m4a"},
        {0, 5, {}, video, "Export würde die Quelldatei überschreiben"},
        {0, 5, {}, (folder / "." / "recording_X.mp4").string(), "Export würde die Quelldatei überschreiben"},
        {0,
         5,
         {{(folder / "recording_X.game.m4a").string(), 1.0f}},
         (folder / "recording_X.game.m4a").string(),
         "Export würde die Quelldatei überschreiben"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(check_clip_request(video, c.out, c.start, c.end, c.tracks), c.err) << "case " << i;
    }
    // A refused request never starts FFmpeg, and the source stays untouched.
    EXPECT_EQ(run_clip_ffmpeg(video, video, 0, 1, {}), "Export würde die Quelldatei überschreiben");
    // The one byte is the "v" from above. The arguments hold -y, with which FFmpeg overwrites
    // without asking, so the refusal has to come before the start.
    EXPECT_EQ(fs::file_size(video), 1u);
}

TEST(ClipRun, ErrorTexts) {
    TempDir dir;
    const std::string video = (dir / "recording_X.mp4").string();
    std::ofstream(video) << "v";
    const std::string out = (dir / "out.mp4").string();
    EXPECT_EQ(
        run_clip_ffmpeg_with((dir / "nope").string(), video, out, 0, 1, {}),
        "ffmpeg nicht gefunden (" + (dir / "nope").string() + "). Lege ffmpeg.exe neben die App oder in den PATH.");
    // A program that prints ten error lines and fails.
    const fs::path fake = dir / "fake-ffmpeg";
    // Of the ten lines on stderr only the last four come back, joined by " | ".
    std::ofstream(fake) << "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\" >&2; done\nexit 1\n";
    fs::permissions(fake, fs::perms::owner_all);
    EXPECT_EQ(run_clip_ffmpeg_with(fake.string(), video, out, 0, 1, {}),
              "ffmpeg fehlgeschlagen: line 7 | line 8 | line 9 | line 10");
    const fs::path silent = dir / "silent-ffmpeg";
    // Exit status 0 alone is not success: the output file has to exist too.
    std::ofstream(silent) << "#!/bin/sh\nexit 0\n";
    fs::permissions(silent, fs::perms::owner_all);
    EXPECT_EQ(run_clip_ffmpeg_with(silent.string(), video, out, 0, 1, {}), "ffmpeg erzeugte keine Ausgabedatei");
    const fs::path noexec = dir / "noexec-ffmpeg";
    std::ofstream(noexec) << "x";
    // The file exists but has no execute bit, so the error must be a failed start and not "nicht
    // gefunden".
    fs::permissions(noexec, fs::perms::owner_read);
    auto e = run_clip_ffmpeg_with(noexec.string(), video, out, 0, 1, {});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->rfind("ffmpeg start: ", 0), 0u) << *e;
}

TEST(ClipRun, BareNameNotOnPathIsNotFound) {
    TempDir dir;
    const std::string video = (dir / "v.mp4").string();
    std::ofstream(video) << "v";
    const char* old = std::getenv("PATH");
    // Copied, because setenv may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    setenv("PATH", dir.path().c_str(), 1);
    auto e = run_clip_ffmpeg_with("ffmpeg", video, (dir / "o.mp4").string(), 0, 1, {});
    // PATH belongs to the whole process, so it is put back before anything else runs.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(e, "ffmpeg nicht gefunden (ffmpeg). Lege ffmpeg.exe neben die App oder in den PATH.");
}

// Real cuts, checked with ffprobe.
class RealClips : public ::testing::Test {
protected:
    // The side tracks lie next to the video, as the request check demands; six seconds leave room
    // around the default range of 1 to 4 s.
    void SetUp() override {
        folder_ = dir_ / "rec/Raid/2025-03-07/recording_X";
        video_ = folder_ / "recording_X.mp4";
        test::make_video(video_, 6);
        test::make_track(folder_ / "recording_X.game.m4a", 6);
        test::make_track(folder_ / "recording_X.mic.m4a", 6);
    }
    // EXPECT is used because a fatal ASSERT can only return from a void function. *err is read
    // only if the check fails, when it does hold a text.
    nlohmann::json cut(const std::vector<AudioTrackInput>& tracks, double start = 1.0, double end = 4.0) {
        const fs::path out = dir_ / "out.mp4";
        auto err = run_clip_ffmpeg(video_.string(), out.string(), start, end, tracks);
        EXPECT_FALSE(err.has_value()) << *err;
        return test::probe(out);
    }
    TempDir dir_;
    fs::path folder_, video_;
};

TEST_F(RealClips, CopiesVideoAndChoosesTheAudio) {
    const std::string game = (folder_ / "recording_X.game.m4a").string();
    const std::string mic = (folder_ / "recording_X.mic.m4a").string();
    struct Case {
        std::vector<AudioTrackInput> tracks;
        // Counts streams, not tracks: three tracks are mixed into one stream.
        int audio;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{{std::nullopt, 1.0f}}, 1},
        {{{std::nullopt, 0.5f}}, 1},
        {{{game, 1.0f}}, 1},
        {{{std::nullopt, 1.0f}, {game, 0.8f}, {mic, 2.0f}}, 1},
        {{{std::nullopt, 1.0f}, {std::nullopt, 1.0f}}, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto p = cut(cases[i].tracks);
        EXPECT_EQ(test::count_streams(p, "video"), 1) << i;
        EXPECT_EQ(test::codec_of(p, "video"), "h264") << i;
        EXPECT_EQ(test::count_streams(p, "audio"), cases[i].audio) << i;
        if (cases[i].audio) {
            EXPECT_EQ(test::codec_of(p, "audio"), "aac") << i;
        }
        // Stream copy cuts on key frames (every 0.5 s here): the length is close to 3 s.
        EXPECT_NEAR(test::duration_of(p), 3.0, 0.6) << i;
    }
}

TEST_F(RealClips, ExportToAnotherFolderAndFailureText) {
    const fs::path out = dir_ / "exports/my export.mp4";
    fs::create_directories(out.parent_path());
    ASSERT_FALSE(run_clip_ffmpeg(video_.string(), out.string(), 0, 2, {{std::nullopt, 1.0f}}).has_value());
    EXPECT_NEAR(test::duration_of(test::probe(out)), 2.0, 0.6);
    // A source that is not a video: FFmpeg fails and its last lines come back.
    std::ofstream(folder_ / "recording_Y.mp4") << "not a video";
    // The request itself is valid and passes the check, so the failure comes from FFmpeg reading
    // the content.
    auto err = run_clip_ffmpeg((folder_ / "recording_Y.mp4").string(), (dir_ / "y.mp4").string(), 0, 1, {});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("ffmpeg fehlgeschlagen: ", 0), 0u) << *err;
    EXPECT_NE(err->find("Invalid data"), std::string::npos) << *err;
}

}  // namespace
}  // namespace korvalen::clip
