/*
 * Checks how recorder settings and the list of playing programs turn into audio sources, labels
 * and side track file names, using fixed inputs rather than live devices. Sources are flattened to
 * short strings by describe, so whole lists can be compared in one expectation. The path from a
 * program to its file runs through several tests: its executable name is found, duplicates are
 * dropped regardless of case, the label is cleaned, and clashing file names get a number. The last
 * tests cover the microphone list, the JSON output and the lower-casing.
 */
#include "recorder/audio/sources.hpp"
#include "recorder/audio/devices.hpp"

#include <gtest/gtest.h>

namespace korvalen::recorder::audio {
namespace {

// Gives "label=app:process#pid", "label=mic:device" or "label=desktop". The pid and device parts
// appear only when set, which lets a test tell an app named in the settings (no pid) from one
// found playing (with pid).
std::string describe(const AudioSource& s) {
    if (auto* p = std::get_if<ProcessSource>(&s.kind))
        return s.label + "=app:" + p->process_name + (p->pid ? "#" + std::to_string(*p->pid) : "");
    if (auto* m = std::get_if<MicSource>(&s.kind)) return s.label + "=mic" + (m->device_id ? ":" + *m->device_id : "");
    return s.label + "=desktop";
}

std::vector<std::string> describe(const std::vector<AudioSource>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(describe(s));
    return out;
}

TEST(CollectAudioSources, FollowsTheSettings) {
    // Wow.exe and wow.exe differ only in case, so just the first, pid 11, is expected. discord.exe
    // is left out of the desktop part because the settings already name Discord.exe.
    const std::vector<AudioProcess> playing{{10, "discord.exe"}, {11, "Wow.exe"},  {12, "wow.exe"},
                                            {13, "Game.EXE"},    {14, "Tool.Exe"}, {15, "my app.exe"}};
    struct Case {
        const char* name;
        AudioSettings s;
        std::vector<std::string> expected;
    };
    // The later settings are copies that build on each other: apps adds to none, and mic_id adds
    // to apps. A change to an early one therefore reaches the cases after it.
    AudioSettings none;
    none.record_desktop = false;
    AudioSettings apps = none;
    apps.audio_apps = {"Discord.exe"};
    apps.record_desktop = true;
    AudioSettings mic = none;
    mic.record_mic = true;
    mic.mic_device_id = "";
    AudioSettings mic_id = apps;
    mic_id.record_mic = true;
    mic_id.mic_device_id = "alsa_input.usb";
    // The label loses an ending of ".exe" or ".EXE" but not the mixed-case ".Exe", whose dot then
    // becomes an underscore: Tool.Exe gives Tool_Exe. The process name keeps its original
    // spelling.
    const std::vector<Case> cases = {
        {"nothing", none, {}},
        {"named app first, by name; desktop adds the rest once",
         apps,
         {"Discord=app:Discord.exe", "Wow=app:Wow.exe#11", "Game=app:Game.EXE#13", "Tool_Exe=app:Tool.Exe#14",
          "my_app=app:my app.exe#15"}},
        {"empty mic id means the default device", mic, {"mic=mic"}},
        {"the microphone is last",
         mic_id,
         {"Discord=app:Discord.exe", "Wow=app:Wow.exe#11", "Game=app:Game.EXE#13", "Tool_Exe=app:Tool.Exe#14",
          "my_app=app:my app.exe#15", "mic=mic:alsa_input.usb"}},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(collect_audio_sources(c.s, playing)), c.expected) << c.name;
}

TEST(AddAppAudioSource, LabelsAndDuplicates) {
    // The set carries the names already added from one call to the next; duplicates are found only
    // while the same set is passed along.
    std::set<std::string> seen;
    std::vector<AudioSource> list;
    // A repeated ending is stripped completely, so Game.exe.exe becomes Game. The two Äpfel
    // spellings count as one application, which needs case folding beyond ASCII, and the first
    // spelling stays.
    for (const char* n : {"Game.exe.exe", "x.EXE.exe", "ÄPFEL.exe", "äpfel.exe", "voice_chat-2.exe"})
        add_app_audio_source(seen, list, n, std::nullopt);
    EXPECT_EQ(describe(list), (std::vector<std::string>{"Game=app:Game.exe.exe", "x=app:x.EXE.exe",
                                                        "ÄPFEL=app:ÄPFEL.exe", "voice_chat-2=app:voice_chat-2.exe"}));
}

// Underscores stay too, and so do letters outside ASCII. Other characters become one underscore
// each, as does a byte that is not valid UTF-8. An empty label stays empty here.
TEST(SanitizeSourceLabel, KeepsLettersDigitsAndDash) {
    EXPECT_EQ(sanitize_source_label("my app"), "my_app");
    EXPECT_EQ(sanitize_source_label("a_b-c.9"), "a_b-c_9");
    EXPECT_EQ(sanitize_source_label("Stimme/Chat"), "Stimme_Chat");
    EXPECT_EQ(sanitize_source_label("Grüße"), "Grüße");
    EXPECT_EQ(sanitize_source_label(""), "");
    EXPECT_EQ(sanitize_source_label("\xff"), "_");
}

TEST(SidecarPaths, NamedAfterTheVideo) {
    const std::vector<AudioSource> s{{"Wow", ProcessSource{"Wow.exe", 1}}, {"mic", MicSource{}}};
    // A base path with or without .mp4 must lead to the same names, in the order of the sources.
    const auto a = sidecar_paths(s, "/r/recording_20260101_120000");
    const auto b = sidecar_paths(s, "/r/recording_20260101_120000.mp4");
    const std::vector<std::filesystem::path> expected{"/r/recording_20260101_120000.Wow.m4a",
                                                      "/r/recording_20260101_120000.mic.m4a"};
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
}

// Labels are sanitised, so different applications can end up with one label; an application
// can also be called "mic". Each source must still get its own file, and "mic" stays the
// microphone's.
TEST(SidecarPaths, TwoSourcesNeverShareAFile) {
    std::set<std::string> seen;
    std::vector<AudioSource> s;
    // "my app" and "my_app" are two applications that both get the label my_app, so the second
    // file is numbered -2. ".exe" leaves nothing once its ending is gone, and its file is called
    // "source".
    for (const char* n : {"my app.exe", "my_app.exe", "mic.exe", "My-App.exe", "my-app.exe", ".exe"})
        add_app_audio_source(seen, s, n, std::nullopt);
    // The microphone comes last in the list and still gets the plain "mic" name, while the earlier
    // mic.exe moves to mic-2. Handing out names purely in list order would break this.
    s.push_back({"mic", MicSource{}});
    const auto paths = sidecar_paths(s, "/r/v.mp4");
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"v.my_app.m4a", "v.my_app-2.m4a", "v.mic-2.m4a", "v.My-App.m4a",
                                               "v.source.m4a", "v.mic.m4a"}));
    // "my-app.exe" and "My-App.exe" are one application (case-insensitive), so only five apps.
    EXPECT_EQ(s.size(), 6u);
}

// Voice and voice count as a clash even though the strings differ, so the second becomes voice-2.
// The two files thus stay apart on a file system that ignores case as well.
TEST(SidecarPaths, CaseOnlyDifferencesAreDifferentFiles) {
    const std::vector<AudioSource> s{{"Voice", ProcessSource{"a", 1}}, {"voice", ProcessSource{"b", 2}}};
    const auto paths = sidecar_paths(s, "v");
    EXPECT_EQ(paths[0].filename(), "v.Voice.m4a");
    EXPECT_EQ(paths[1].filename(), "v.voice-2.m4a");
}

TEST(AudioAppNames, SortedByLowerCaseWithoutRepeats) {
    EXPECT_EQ(sorted_app_names({"b.exe", "A.exe", "c.exe"}), (std::vector<std::string>{"A.exe", "b.exe", "c.exe"}));
    // Of player.exe and Player.exe, the spelling listed first survives. Sorting by plain bytes
    // would have put the capital P ahead of browser.
    EXPECT_EQ(sorted_app_names({"player.exe", "Player.exe", "browser", "browser", "browser"}),
              (std::vector<std::string>{"browser", "player.exe"}));
    EXPECT_EQ(process_names_of({{1, "x"}, {2, "y"}}), (std::vector<std::string>{"x", "y"}));
}

// Under Wine the running executable is the loader, so the name comes from the last part of argv0,
// split at backslashes. Otherwise the executable path wins, which is why python3 is reported as
// python3.11. The binary property is used when the other two are empty.
TEST(ExecutableName, WindowsProgramsUnderWineKeepTheirOwnName) {
    struct Case {
        const char* exe;
        const char* argv0;
        const char* binary;
        const char* expected;
    };
    const Case cases[] = {
        {"/usr/lib/wine/wine64-preloader", "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe",
         "wine64-preloader", "Wow.exe"},
        {"/usr/bin/wine64-preloader", "Z:\\games\\WowClassic.EXE", "", "WowClassic.EXE"},
        {"/usr/lib/firefox/firefox-esr", "/usr/lib/firefox/firefox-esr", "firefox-esr", "firefox-esr"},
        {"/usr/bin/python3.11", "python3", "python3.11", "python3.11"},
        {"", "", "/usr/bin/discord", "discord"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(executable_name(c.exe, c.argv0, c.binary), c.expected) << c.argv0;
}

// Each variant is a copy of one good microphone with a single field changed, so a rejection can be
// traced to that field.
TEST(MicDeviceList, EntriesAndJson) {
    platform::pulse::SourceInfo mic;
    mic.name = "alsa_input.usb-Headset";
    mic.description = "Headset Mikrofon";
    auto monitor = mic;
    monitor.is_monitor = true;
    auto unplugged = mic;
    unplugged.available = false;
    auto nameless = mic;
    nameless.name.clear();
    auto undescribed = mic;
    undescribed.description.clear();
    EXPECT_EQ(mic_device_of(mic), (MicDevice{"alsa_input.usb-Headset", "Headset Mikrofon"}));
    EXPECT_FALSE(mic_device_of(monitor));
    EXPECT_FALSE(mic_device_of(unplugged));
    EXPECT_FALSE(mic_device_of(nameless));
    // A device without a description is still listed, under a generic display name.
    EXPECT_EQ(mic_device_of(undescribed)->name, "Mikrofon");
    // Quotes are escaped, while letters outside ASCII are written as they are.
    EXPECT_EQ(mic_devices_json({{"a", "Ä \"b\""}, {"c", "Mikrofon"}}),
              R"([{"id":"a","name":"Ä \"b\""},{"id":"c","name":"Mikrofon"}])");
    EXPECT_EQ(mic_devices_json({}), "[]");
    EXPECT_EQ(audio_apps_json({"Wow.exe", "Discord.exe"}), R"(["Wow.exe","Discord.exe"])");
    EXPECT_EQ(audio_apps_json({}), "[]");
}

// Each letter is mapped by itself: the last sigma becomes σ, not the word-final form ς. An invalid
// byte passes through unchanged, and the letters after it are still lowered.
TEST(LowerUtf8, FullUnicode) {
    EXPECT_EQ(lower_utf8("ÄÖÜ.EXE"), "äöü.exe");
    EXPECT_EQ(lower_utf8("ΣΑΣ"), "σασ");
    // The literal is split because a hex escape takes in every hex digit that follows, and B is
    // one.
    EXPECT_EQ(lower_utf8("a\xff"
                         "B"),
              "a\xff"
              "b");
}

}  // namespace
}  // namespace korvalen::recorder::audio
