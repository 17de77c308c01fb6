/*
 * Pins the values a fresh configuration starts with, so that a changed default shows up as a
 * failing test. Two tests read default_app_config(), one for the root keys and the built-in cover
 * slot, one for the recorder table. The others check that a recorder copy is independent, that
 * mode names map back to their modes, and which folders a game list yields. The tests share no
 * state beyond an environment variable that one of them sets and removes again.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace korvalen::settings;

TEST(DefaultAppConfig, RootKeysAndBuiltInSlot) {
    // The recordings folder depends on the environment, so USERPROFILE fixes it to a known path.
    // It can go right after the call because c already holds the result.
    setenv("USERPROFILE", "/win/u", 1);
    const AppConfig c = default_app_config();
    unsetenv("USERPROFILE");
    EXPECT_EQ(c.recordings_dir, std::filesystem::path("/win/u/Videos/Korvalen"));
    EXPECT_EQ(c.backend.kind, "local");
    // The local backend's root is the recordings folder itself, held as text.
    EXPECT_EQ(c.backend.local_root, "/win/u/Videos/Korvalen");
    EXPECT_TRUE(c.backend.settings.empty());
    EXPECT_TRUE(c.games.empty());
    EXPECT_FALSE(c.wow_log_dir);
    EXPECT_EQ(c.language, "");
    EXPECT_FALSE(c.identity);
    EXPECT_FALSE(c.autostart);
    EXPECT_TRUE(c.hide_to_tray);
    EXPECT_FALSE(c.start_minimized);
    EXPECT_TRUE(c.auto_update);
    // ASSERT ends the test here, since reading slot 0 of an empty list would be undefined.
    ASSERT_EQ(c.recorder.cover_slots.size(), 1u);
    const CoverSlot& s = c.recorder.cover_slots[0];
    EXPECT_EQ(s.id, "00000000-0000-0000-0000-000000000001");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.x_pct, 0.0f);
    // 76 + 22 = 98, so the slot's far edge stays within 100 percent.
    EXPECT_EQ(s.y_pct, 76.0f);
    EXPECT_EQ(s.w_pct, 26.0f);
    EXPECT_EQ(s.h_pct, 22.0f);
    EXPECT_EQ(s.fill, CoverFill::default_cover());
    EXPECT_TRUE(s.keep_aspect_ratio);
}

TEST(DefaultAppConfig, RecorderKeys) {
    const RecorderConfig r = default_app_config().recorder;
    EXPECT_EQ(r.backend, "wgc");
    EXPECT_EQ(r.output_width, 1920u);
    EXPECT_EQ(r.output_height, 1080u);
    EXPECT_EQ(r.fps, 60u);
    EXPECT_EQ(r.quality, "high");
    EXPECT_EQ(r.region, "eu");
    EXPECT_EQ(r.auth_token, "");
    EXPECT_EQ(r.auth_token_id, 0u);
    EXPECT_EQ(r.client_id, "");
    EXPECT_FALSE(r.auto_upload_mplus_guild_id);
    EXPECT_FALSE(r.auto_upload_pvp_guild_id);
    EXPECT_EQ(r.lead_in_secs, 5u);
    EXPECT_EQ(r.storage_cap_gb, 0u);
    EXPECT_TRUE(r.record_raid && r.raid_lfr && r.raid_normal && r.raid_heroic && r.raid_mythic);
    EXPECT_FALSE(r.raid_legacy);
    EXPECT_EQ(r.raid_overrun_secs, 8u);
    EXPECT_TRUE(r.record_mplus);
    EXPECT_EQ(r.mplus_min_level, 0u);
    EXPECT_EQ(r.mplus_overrun_secs, 8u);
    EXPECT_FALSE(r.record_pvp);
    EXPECT_TRUE(r.pvp_arena && r.pvp_solo_shuffle && r.pvp_skirmish && r.pvp_battleground);
    EXPECT_EQ(r.pvp_overrun_secs, 8u);
    EXPECT_FALSE(r.auto_upload_raid);
    // All four entries carry the same rule; its nullopt is an unset value, not a zero.
    const RaidDiffConfig rule{true, std::nullopt, true, true};
    EXPECT_EQ(r.auto_upload_raid_config, (RaidDiffConfigs{rule, rule, rule, rule}));
    EXPECT_FALSE(r.auto_upload_mplus);
    EXPECT_EQ(r.auto_upload_mplus_min_level, 0u);
    EXPECT_FALSE(r.auto_upload_mplus_timed_only);
    EXPECT_FALSE(r.auto_upload_pvp);
    EXPECT_EQ(r.auto_upload_min_duration_secs, 0u);
    EXPECT_EQ(r.upload_speed_limit_kbps, 0u);
    EXPECT_FALSE(r.upload_quiet_enabled);
    EXPECT_TRUE(r.upload_quiet_windows.empty());
    EXPECT_EQ(r.upload_quiet_start, "");
    EXPECT_EQ(r.upload_quiet_end, "");
    EXPECT_TRUE(r.record_desktop);
    EXPECT_FALSE(r.record_mic);
    EXPECT_TRUE(r.audio_apps.empty());
    EXPECT_EQ(r.mic_gate_db, -40.0f);
    EXPECT_FALSE(r.mic_device_id);
    EXPECT_EQ(r.mic_volume, 1.0f);
    EXPECT_EQ(r.desktop_volume, 1.0f);
    EXPECT_FALSE(r.overlay_enabled);
    EXPECT_TRUE(r.overlay_show_timer);
    EXPECT_TRUE(r.overlay_show_boss);
    EXPECT_EQ(r.record_mode, RecorderMode::Auto);
    EXPECT_EQ(r.encoder, "auto");
    EXPECT_FALSE(r.metrics_logging);
    // A recorder table that is present but lacks cover_slots has none.
    EXPECT_TRUE(RecorderConfig{}.cover_slots.empty());
}

TEST(DefaultAppConfig, CloneIsIndependent) {
    RecorderConfig a = default_app_config().recorder;
    RecorderConfig b = clone_recorder_config(a);
    EXPECT_EQ(a, b);
    // The copy gets both a changed element and an appended one, so storage shared with a would
    // show in the checks below.
    b.cover_slots[0].x_pct = 5;
    b.audio_apps.push_back("x");
    EXPECT_EQ(a.cover_slots[0].x_pct, 0.0f);
    EXPECT_TRUE(a.audio_apps.empty());
}

TEST(RecorderModeNames, RoundTripAndExact) {
    for (auto m : {RecorderMode::Auto, RecorderMode::GpuPerformance, RecorderMode::CpuCompatibility})
        EXPECT_EQ(recorder_mode_from_name(recorder_mode_name(m)), m);
    // Matching is exact: another case or an empty name yields no mode instead of falling back to
    // Auto.
    EXPECT_FALSE(recorder_mode_from_name("GPU_PERFORMANCE"));
    EXPECT_FALSE(recorder_mode_from_name(""));
}

TEST(EnabledGameLogDirs, KeepsOrderAndDuplicates) {
    // Only the flag decides: "/b" is disabled and dropped, "/a" is kept twice and the empty path
    // stays.
    std::vector<GameInstall> g{{"retail", "/a", true}, {"ptr", "/b", false}, {"classic", "/a", true}, {"x", "", true}};
    EXPECT_EQ(enabled_game_log_dirs(g), (std::vector<std::filesystem::path>{"/a", "/a", ""}));
    EXPECT_TRUE(enabled_game_log_dirs({{"retail", "/a", false}}).empty());
}
