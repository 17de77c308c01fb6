// The update commands through the registry against the cloud double's release manifest and
// packages: what a check finds and keeps, installs that refuse (recording, tampered package,
// wrong key, truncated download, lower version) with the install folder unchanged, progress
// events, and a good install after which the new build reports its own version.
#include "commands/update/update_commands.hpp"

#include "cloud_double/cloud_double.hpp"
#include "cloud_double/releases.hpp"
#include "commands/registry/registry.hpp"
#include "recorder/wgc.hpp"
#include "settings/settings.hpp"
#include "support/event_log.hpp"
#include "support/release_package.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvalen::update_cmd_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A recorder that only answers whether it records.
class FakeRecorder final : public recorder::Recorder {
public:
    // Flipped by a test body, or by an event callback in the middle of a download. It is atomic so
    // that a read from another thread stays well defined.
    std::atomic<bool> recording{false};
    std::atomic<int> asked{0};
    core::BackendResult<void> start_recording(std::optional<std::string>) override { return {}; }
    core::BackendResult<recorder::RecordingOutcome> stop_recording() override {
        // Answers an error whatever `recording` says, so an install that tried to stop a running
        // recording would get no outcome back.
        return core::BackendError::backend("not recording");
    }
    bool is_recording() override {
        ++asked;
        return recording.load();
    }
    core::BackendResult<void> start_preview() override { return {}; }
    void stop_preview() override {}
    void update_preview_cover_slots(std::vector<settings::CoverSlot>) override {}
};

// Gives each test its own folder with 0.1.0 installed, a cloud double, a signing key and a
// registry whose update commands are wired to these members. Tests drive the commands by name and
// then look at the slots, the events, the disk and `restarted_with`.
class UpdateCommands : public testing::Test {
protected:
    // `root` must be set before make_install writes to it. The running version is passed
    // separately to the install and to the commands, so both have to say 0.1.0.
    void SetUp() override {
        root = tmp / "install";
        test::make_install(root, "0.1.0");
        st->recorder = recorder;
        register_commands(registry, "0.1.0");
    }

    // The update commands of a program at `current_version` installed in `root`.
    void register_commands(commands::CommandRegistry& into, const std::string& current_version) {
        // Pending slots and state are handed over as functions that return the fixture's shared
        // pointers. A test therefore sees, and can change, the very slots the commands use.
        commands::UpdateCommandLinks links;
        links.config_path = tmp / "config.toml";
        links.pending = [this] { return pending; };
        links.state = [this] { return st; };
        links.events = events;
        links.settings.manifest_url = cloud.releases().manifest_url();
        // The commands know just the public half of `key`; a package signed by another SigningKey
        // must fail against it.
        links.settings.public_key = key.public_b64();
        links.settings.current_version = current_version;
        links.install_root = [this]() -> updater::UpdateResult<fs::path> { return root; };
        // Nothing is restarted here: the path is noted and success returned. An empty
        // `restarted_with` after an install means the command never got as far as the restart.
        links.restart = [this](const fs::path& binary) -> updater::UpdateResult<void> {
            restarted_with = binary;
            return {};
        };
        // The callbacks capture `this`, so a registry filled here must not run commands after the
        // fixture is gone.
        commands::register_update_commands(into, std::move(links));
    }

    // Serves a package for `version`; returns its manifest entry.
    std::string offer(const std::string& version, const std::string& bytes, const std::string& signature,
                      const std::string& notes = "Fixes", test::Delivery delivery = {}) {
        // Bytes, signature and version are passed separately so that a test can let them disagree.
        // The returned entry counts once it is given to set_manifest or set_signed_in_manifest.
        return test::offer_package(cloud.releases(), version, bytes, signature, notes, delivery);
    }
    // Stores the token unchanged in the config file the commands are pointed at. A failed ASSERT
    // leaves just this helper, not the calling test.
    void sign_in(const std::string& token) {
        ASSERT_TRUE(
            settings::update_config([&](settings::AppConfig& c) { c.recorder.auth_token = token; }, tmp / "config.toml")
                .ok());
    }
    commands::Reply call(const std::string& name) { return registry.invoke(name, "{}", {name}); }
    // An error reply is a JSON string, so it is parsed to get the text without quotes and escapes.
    // A reply of another kind is reported, but the parse still runs.
    std::string error_of(const commands::Reply& r) {
        EXPECT_EQ(r.kind, commands::Reply::Kind::Error) << r.json;
        return json::parse(r.json).get<std::string>();
    }
    // For tests that look at single members. Tests of the key order compare the raw reply text
    // instead, because a parsed nlohmann object sorts its keys.
    json check() {
        auto r = call("check_update");
        EXPECT_EQ(r.kind, commands::Reply::Kind::Ok) << r.json;
        return json::parse(r.json);
    }

    // Declared first and so destroyed last: the folder outlives the members below it.
    test::TempDir tmp{"korvalen-updcmd"};
    test::CloudDouble cloud;
    test::SigningKey key;
    fs::path root;
    commands::CommandRegistry registry;
    // A check fills the `latest` and `stable` slots in here; install_update takes its build from
    // the first, install_stable from the second.
    std::shared_ptr<state::PendingUpdate> pending = std::make_shared<state::PendingUpdate>();
    std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>();
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<test::EventLog> events = std::make_shared<test::EventLog>();
    std::optional<fs::path> restarted_with;
};

TEST_F(UpdateCommands, CheckFindsTheAccountsNewerBuildAndTheStableOneInKeyOrder) {
    // One tarball serves both offers, because this test installs nothing and a check goes by the
    // manifest entries.
    std::string pkg = test::make_tarball(test::release_entries("0.2.0-beta.1"));
    cloud.releases().set_signed_in_manifest(offer("0.2.0-beta.1", pkg, key.sign_release("0.2.0-beta.1", pkg), "Beta"));
    // The stable channel offers exactly the running version, which is why the stable fields below
    // are null.
    cloud.releases().set_manifest(offer("0.1.0", pkg, key.sign_release("0.1.0", pkg)));
    // The blanks around the token are deliberate: the header checked below must carry it without
    // them.
    sign_in("  tok-1 ");
    auto r = call("check_update");
    EXPECT_EQ(r.json,
              R"({"available":true,"current":"0.1.0","latest":"0.2.0-beta.1","notes":"Beta","latest_is_stable":false,)"
              R"("stable_version":null,"stable_notes":null,"stable_is_downgrade":false})");
    // The check with the trimmed token, the stable probe without; the package host gets none.
    EXPECT_EQ(cloud.releases().manifest_authorizations(), (std::vector<std::string>{"Bearer tok-1", ""}));
    // The slots mirror the reply: the newer beta is kept for install_update, while a stable build
    // equal to the running one is not kept.
    EXPECT_TRUE(pending->latest->get().has_value());
    EXPECT_FALSE(pending->stable->get().has_value());
}

TEST_F(UpdateCommands, NothingNewAndAStableDowngrade) {
    std::string pkg = test::make_tarball(test::release_entries("0.1.0"));
    // The entry carries the default notes "Fixes", yet the reply has empty notes: they are given
    // only with an update that is available.
    cloud.releases().set_manifest(offer("0.1.0", pkg, key.sign_release("0.1.0", pkg)));
    EXPECT_EQ(call("check_update").json,
              R"({"available":false,"current":"0.1.0","latest":"0.1.0","notes":"","latest_is_stable":true,)"
              R"("stable_version":null,"stable_notes":null,"stable_is_downgrade":false})");
    // Neither slot was filled, so each install command refuses with a text of its own.
    EXPECT_EQ(error_of(call("install_update")), "backend: No pending update — call check_update first");
    EXPECT_EQ(error_of(call("install_stable")), "backend: No stable build cached — call check_update first");

    // Calls the derivation directly, with no newer build and a stable 0.1.0. Although 0.1.1-beta.1
    // is a pre-release, its patch number 1 beats 0, so going to 0.1.0 counts as a downgrade.
    auto c =
        commands::derive_update_check("0.1.1-beta.1", std::nullopt, updater::Update{"0.1.0", "Stable", {}, "u", "s"});
    EXPECT_TRUE(c.stable_is_downgrade);
    EXPECT_EQ(c.stable_version, "0.1.0");
}

TEST_F(UpdateCommands, AGoodPackageInstallsWithProgressAndTheNewBuildReportsItself) {
    std::string pkg = test::make_tarball(test::release_entries("0.2.0"));
    cloud.releases().set_manifest(offer("0.2.0", pkg, key.sign_release("0.2.0", pkg)));
    sign_in("tok-1");
    auto c = check();
    EXPECT_TRUE(c["available"].get<bool>());
    EXPECT_TRUE(c["latest_is_stable"].get<bool>());
    auto r = call("install_update");
    ASSERT_EQ(r.kind, commands::Reply::Kind::Ok) << r.json;
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(restarted_with);
    EXPECT_EQ(test::run_version(*restarted_with), "korvalen 0.2.0\n");
    // read_symlink gives the link's text unresolved, so this also demands a target relative to the
    // install root.
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("releases/0.2.0"));
    EXPECT_EQ(cloud.releases().package_authorizations(), std::vector<std::string>{""});  // no token to the package host

    auto ev = events->events();
    // At least two events are needed to show progress during the download and not a single report
    // at its end.
    ASSERT_GE(ev.size(), 2u);
    // Carries the previous count through the loop: the numbers may repeat but never fall, and the
    // final one must equal the package size.
    std::uint64_t last = 0;
    for (const auto& [name, payload] : ev) {
        EXPECT_EQ(name, "update:progress");
        auto p = json::parse(payload);
        EXPECT_EQ(p["total"].get<std::uint64_t>(), pkg.size());
        EXPECT_GE(p["downloaded"].get<std::uint64_t>(), last);
        last = p["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, pkg.size());
    // The slot was taken: a second install needs a new check.
    EXPECT_EQ(error_of(call("install_update")), "backend: No pending update — call check_update first");
}

TEST_F(UpdateCommands, RefusesWhileRecordingAndWhenARecordingStartsDuringTheDownload) {
    std::string pkg = test::make_tarball(test::release_entries("0.2.0"));
    cloud.releases().set_manifest(offer("0.2.0", pkg, key.sign_release("0.2.0", pkg)));
    auto before = test::snapshot(root);

    // The check fills the slot while nothing records; the refusals that follow then come from the
    // install itself.
    check();
    recorder->recording = true;
    EXPECT_EQ(error_of(call("install_update")), "backend: recording_in_progress");
    EXPECT_TRUE(cloud.releases().package_authorizations().empty());  // nothing was downloaded
    // The recording still runs, yet the answer is now the missing update. The refused install had
    // already emptied the slot, and an empty slot is reported ahead of the recording.
    EXPECT_EQ(error_of(call("install_update")), "backend: No pending update — call check_update first");

    // A recording that starts while the package downloads is never cut.
    recorder->recording = false;
    // A new check is needed because the refused install used up the slot.
    check();
    // The flag turns on with the first progress event, after the install has passed its early
    // recording test. The refusal below therefore needs a second test once the download is under
    // way.
    events->on_event([this](std::string_view, const std::string&) { recorder->recording = true; });
    EXPECT_EQ(error_of(call("install_update")), "backend: recording_in_progress");
    // A package request was made, which sets this refusal apart from the earlier one that came
    // before any download.
    EXPECT_FALSE(cloud.releases().package_authorizations().empty());
    EXPECT_EQ(test::snapshot(root), before);
    EXPECT_FALSE(restarted_with);

    // The orchestrator's claimed recording counts as well.
    events->on_event(nullptr);
    // The recorder must say no and the callback must be gone, or a progress event would set the
    // flag again and hide whether `active_recording` alone is enough.
    recorder->recording = false;
    st->active_recording = std::make_shared<state::RecordingSlot>(core::StartRequest{});
    check();
    EXPECT_EQ(error_of(call("install_update")), "backend: recording_in_progress");
}

// One row of the refusal table: `name` becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores, and `kind` selects what is spoiled.
struct BadCase {
    const char* name;
    enum { Tampered, WrongKey, Truncated, NoSignature, OlderPackageAsNewer } kind;
    const char* install_error;  // what install_update answers
};
class UpdateRefusal : public UpdateCommands, public testing::WithParamInterface<BadCase> {};

// Each bad offer is refused with its own text and leaves the install folder as it was. An
// older signed package behind a manifest that calls it newer is the downgrade a tampered
// manifest would try: its signature holds only for the version it was published as.
TEST_P(UpdateRefusal, NothingChangesOnDisk) {
    std::string pkg = test::make_tarball(test::release_entries("0.2.0"));
    // Signed over the good package before the switch, so each case starts from a valid offer and
    // spoils one part of it.
    std::string sig = key.sign_release("0.2.0", pkg);
    test::Delivery delivery;
    std::string served = pkg;
    switch (GetParam().kind) {
        case BadCase::Tampered:
            // XOR with a nonzero value surely changes the byte, and the length stays the same, so
            // a size comparison could not notice it.
            served[served.size() / 2] ^= 0x5a;
            break;
        case BadCase::WrongKey:
            // The bytes are intact and the signature is real, but it comes from a key other than
            // the one the commands were given.
            sig = test::SigningKey().sign_release("0.2.0", pkg);
            break;
        case BadCase::Truncated:
            // Half the package is sent. The expected text is that of the transfer, so the install
            // stops there and does not reach the signature.
            delivery.truncate_at = pkg.size() / 2;
            break;
        case BadCase::NoSignature:
            sig = "";
            break;
        case BadCase::OlderPackageAsNewer:
            served = test::make_tarball(test::release_entries("0.0.9"));
            sig = key.sign_release("0.0.9", served);
            break;
    }
    cloud.releases().set_manifest(offer("0.2.0", served, sig, "x", delivery));
    auto before = test::snapshot(root);
    // Uses call and not the check helper, which expects success: the unsigned offer already fails
    // here.
    auto r = call("check_update");
    if (GetParam().kind == BadCase::NoSignature) {
        // Fails closed at the check: an unsigned build is never offered.
        EXPECT_EQ(error_of(r), "backend: release manifest offers 0.2.0 without a signature");
        EXPECT_FALSE(pending->latest->get().has_value());
    } else {
        // The other cases pass the check, since their manifest entry looks proper; the bad package
        // shows when it is installed.
        ASSERT_EQ(r.kind, commands::Reply::Kind::Ok) << r.json;
        EXPECT_EQ(json::parse(r.json)["latest"], "0.2.0");
    }
    // For the unsigned offer this is the empty slot's text, because its failed check kept nothing.
    EXPECT_EQ(error_of(call("install_update")), GetParam().install_error);
    EXPECT_EQ(test::snapshot(root), before);
    EXPECT_FALSE(restarted_with);
    // Runs the binary through the `current` link, proving that the old build is still the active
    // one and still starts.
    EXPECT_EQ(test::run_version(root / "current" / "korvalen"), "korvalen 0.1.0\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRefusal,
                         testing::Values(BadCase{"TamperedPackage", BadCase::Tampered,
                                                 "backend: update package signature is not valid for version 0.2.0"},
                                         BadCase{"WrongKey", BadCase::WrongKey,
                                                 "backend: update package signature is not valid for version 0.2.0"},
                                         BadCase{"TruncatedDownload", BadCase::Truncated,
                                                 "backend: update download failed: Transferred a partial file"},
                                         BadCase{"MissingSignature", BadCase::NoSignature,
                                                 "backend: No pending update — call check_update first"},
                                         BadCase{"OlderPackageOfferedAsNewer", BadCase::OlderPackageAsNewer,
                                                 "backend: update package signature is not valid for version 0.2.0"}),
                         [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The package size the manifest gives reaches the download: a package server that sends more
// than that, without announcing a length, is cut off there.
TEST_F(UpdateCommands, TheManifestsPackageSizeHoldsForTheInstall) {
    std::string pkg = test::make_tarball(test::release_entries("0.2.0"));
    // The manifest gives one byte less than the package has, so the very last byte goes over the
    // limit. Chunked delivery leaves out the length that would have told the client beforehand.
    cloud.releases().set_manifest(test::offer_package(cloud.releases(), "0.2.0", pkg, key.sign_release("0.2.0", pkg),
                                                      "Fixes", test::Delivery{.chunked = true}, pkg.size() - 1));
    auto before = test::snapshot(root);
    // The check succeeds because the size matters only once the package is downloaded.
    EXPECT_TRUE(check()["available"].get<bool>());
    EXPECT_EQ(error_of(call("install_update")), "backend: update package is longer than the " +
                                                    std::to_string(pkg.size() - 1) +
                                                    " bytes the release manifest gives");
    EXPECT_EQ(test::snapshot(root), before);
    EXPECT_FALSE(restarted_with);
}

TEST_F(UpdateCommands, OnlyTheStableInstallMayGoToALowerVersion) {
    // Running a pre-release; the account's channel and the stable channel both offer 0.1.0.
    std::string pkg = test::make_tarball(test::release_entries("0.1.0"));
    cloud.releases().set_manifest(offer("0.1.0", pkg, key.sign_release("0.1.0", pkg), "Stable"));
    // SetUp installed 0.1.0. It is removed so that the binary started at the end must come from
    // the downloaded package and not from a folder left behind.
    fs::remove_all(root / "releases" / "0.1.0");
    test::make_install(root, "0.1.1-beta.1");
    // The fixture's own registry is bound to 0.1.0 as the running version, so the beta needs a
    // second one. Both share the same pending slots.
    commands::CommandRegistry beta_registry;
    register_commands(beta_registry, "0.1.1-beta.1");

    auto c = json::parse(beta_registry.invoke("check_update", "{}", {"check_update"}).json);
    // The offered 0.1.0 is lower than the running beta, so it is no update, but it still appears
    // as the stable build.
    EXPECT_FALSE(c["available"].get<bool>());
    EXPECT_EQ(c["stable_version"], "0.1.0");
    EXPECT_EQ(c["stable_notes"], "Stable");
    EXPECT_TRUE(c["stable_is_downgrade"].get<bool>());
    // A build in the latest slot that is lower than the running one is refused by the install.
    pending->latest->set(pending->stable->get());
    auto refused = beta_registry.invoke("install_update", "{}", {"install_update"});
    EXPECT_EQ(refused.kind, commands::Reply::Kind::Error);
    EXPECT_FALSE(restarted_with);
    // The stable slot is still filled after the refused install_update, so the same build now
    // installs without another check.
    auto r = beta_registry.invoke("install_stable", "{}", {"install_stable"});
    ASSERT_EQ(r.kind, commands::Reply::Kind::Ok) << r.json;
    ASSERT_TRUE(restarted_with);
    EXPECT_EQ(test::run_version(*restarted_with), "korvalen 0.1.0\n");
}

}  // namespace
}  // namespace korvalen::update_cmd_test
