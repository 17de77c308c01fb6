// The updater against the cloud double over real HTTP on 127.0.0.1: manifest checks, signed
// downloads with progress, refusals that leave the install folder untouched, and a real switch
// to a new build that then reports its own version.
#include "updater/updater.hpp"
#include "updater/download.hpp"

#include "cloud_double/cloud_double.hpp"
#include "cloud_double/releases.hpp"
#include "support/release_package.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace korvalen;
using korvalen::test::CloudDouble;
using korvalen::test::Delivery;
using korvalen::test::TempDir;
using testing::_;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// When this test program is started with KORVALEN_UPDATER_EXEC_PROBE=<binary> it is the process
// that restarts: it opens a file without close-on-exec, as a leaked socket or lock would be,
// and replaces itself by <binary> before any test runs.
const bool kExecProbe = [] {
    // This runs while the program's globals are initialised, before main. In an ordinary test run
    // the variable is unset and the lambda returns at once; otherwise it never returns, because
    // the process is either replaced or ended with _exit.
    const char* target = std::getenv("KORVALEN_UPDATER_EXEC_PROBE");
    if (!target) return false;
    std::string marker = std::string(target) + ".leak-marker";
    // The descriptor is neither stored nor closed, so it is still open when the exec happens. Exit
    // code 4 means the marker could not be opened, and 3 below that the exec came back; both
    // differ from the 0 the restart test expects.
    if (::open(marker.c_str(), O_RDONLY | O_CREAT, 0600) < 0) ::_exit(4);
    // A successful exec does not return, so the lines after this one run only when it failed.
    auto r = updater::exec_new_build(target);
    std::fprintf(stderr, "%s\n", r.ok() ? "returned" : r.error().message.c_str());
    ::_exit(3);
}();

// Keys, packages and install folders as the release process makes them.
using Entry = test::TarEntry;
using Kind = test::TarKind;
using test::make_tarball;
using test::program_script;
using test::release_entries;
using test::release_manifest;
using test::run_version;
using test::snapshot;

// Gives each test a fresh install of 0.1.0, a cloud double and a signing key whose public half the
// settings hold. The members are public because the spoil functions of RefusalCase are plain
// lambdas that reach into the fixture, for example for f.key.
class UpdaterFixture : public testing::Test {
public:
    void SetUp() override {
        root = tmp.path() / "Korvalen";
        test::make_install(root, "0.1.0");
        // The manifest address and the public key exist only once the double and the key are
        // constructed, so the settings are filled here. Tests that need another running version
        // change current_version afterwards.
        settings.manifest_url = cloud.releases().manifest_url();
        settings.public_key = key.public_b64();
        settings.current_version = "0.1.0";
    }

    // Serves `bytes` as a package and returns the update the manifest offers for it.
    updater::Update offer(const std::string& version, const std::string& bytes, std::optional<std::string> signature,
                          Delivery delivery = {}) {
        cloud.releases().set_manifest(
            test::offer_package(cloud.releases(), version, bytes, signature, "Fixes", delivery));
        // VersionRule::Different lets this helper offer an older version too, which the downgrade
        // test needs; the default rule would find no update there.
        auto found = updater::check_for_update(settings, {.rule = updater::VersionRule::Different});
        EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error().message);
        EXPECT_TRUE(found.ok() && found->has_value());
        // A failed check is recorded by the EXPECTs above, and an empty Update is returned instead
        // of dereferencing nothing. ASSERT cannot be used here, since it needs a function that
        // returns void.
        return found.ok() && found->has_value() ? **found : updater::Update{};
    }

    // Options under which an install goes through without replacing the test process: restart only
    // notes the path it was given and reports success. The lambdas keep a pointer to the fixture,
    // so the options must not outlive it.
    updater::InstallOptions options() {
        updater::InstallOptions o;
        o.install_root = root;
        o.is_recording = [] { return false; };
        o.on_progress = [this](const updater::DownloadProgress& p) { progress.push_back(p); };
        o.restart = [this](const fs::path& binary) -> updater::UpdateResult<void> {
            restarted_with = binary;
            return {};
        };
        return o;
    }

    // Declared first and so destroyed last: the install folder inside it is removed only after the
    // other members are gone.
    TempDir tmp{"korvalen-updater"};
    CloudDouble cloud;
    test::SigningKey key;
    fs::path root;
    updater::UpdaterSettings settings;
    // Reports of all installs in one test pile up here; a test that installs several times and
    // looks at them must clear it in between.
    std::vector<updater::DownloadProgress> progress;
    // Empty as long as no install has asked for a restart, which is how the refusal tests see that
    // none got that far.
    std::optional<fs::path> restarted_with;
};

// ---- Check -----------------------------------------------------------------------------------

using UpdaterCheck = UpdaterFixture;

TEST_F(UpdaterCheck, FindsANewerSignedBuild) {
    // No package is served in this test and the signature covers an unrelated text, yet the check
    // succeeds: it looks at the form of the signature only, and whether it fits the bytes is
    // decided at install.
    std::string sig = key.sign("package");
    cloud.releases().set_manifest(
        release_manifest("0.2.0", cloud.releases().package_url("p.tar.gz"), sig, "New things"));
    auto found = updater::check_for_update(settings, {});
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    const updater::Update& u = **found;
    EXPECT_EQ(u.version, "0.2.0");
    EXPECT_EQ(u.notes, "New things");
    EXPECT_EQ(u.channel, "stable");
    EXPECT_EQ(u.url, cloud.releases().package_url("p.tar.gz"));
    EXPECT_EQ(u.signature, sig);
    // One entry per manifest request; the empty string stands for a request without an
    // Authorization header.
    EXPECT_EQ(cloud.releases().manifest_authorizations(), std::vector<std::string>{""});
}

TEST_F(UpdaterCheck, SignedInCheckSendsTheTrimmedTokenAndGetsTheAccountsBuild) {
    std::string url = cloud.releases().package_url("p.tar.gz");
    cloud.releases().set_manifest(release_manifest("0.1.0", url, key.sign("x")));
    // The double now holds two manifests, and the Authorization header decides which one it
    // serves. The same settings therefore find a beta when signed in and nothing new when signed
    // out.
    cloud.releases().set_signed_in_manifest(release_manifest("0.2.0-beta.1", url, key.sign("x")));

    auto beta = updater::check_for_update(settings, {.bearer_token = "  tok-123 \n"});
    ASSERT_TRUE(beta.ok()) << beta.error().message;
    ASSERT_TRUE(beta->has_value());
    EXPECT_EQ((*beta)->version, "0.2.0-beta.1");

    // White space only means signed out: no header, and the stable build equals the running one.
    auto stable = updater::check_for_update(settings, {.bearer_token = "  ", .rule = updater::VersionRule::Different});
    ASSERT_TRUE(stable.ok()) << stable.error().message;
    EXPECT_FALSE(stable->has_value());
    EXPECT_EQ(cloud.releases().manifest_authorizations(), (std::vector<std::string>{"Bearer tok-123", ""}));

    // The line break is inside the token, so trimming does not remove it, and sent as it is it
    // would begin a second header line.
    auto bad = updater::check_for_update(settings, {.bearer_token = "tok\r\nX-Evil: 1"});
    EXPECT_THAT(bad, test::FailsWith(updater::ErrorCode::Config, _));
    EXPECT_EQ(cloud.releases().manifest_authorizations().size(), 2u);  // refused before sending
}

struct RuleCase {
    // Becomes the last part of the test's name, so it must be unique within the list and made of
    // letters, digits and underscores only.
    const char* name;
    const char* running;
    const char* offered;
    updater::VersionRule rule;
    bool found;
};

class UpdaterRule : public UpdaterFixture, public testing::WithParamInterface<RuleCase> {};

// Newer asks for higher precedence, so 0.1.0+b is no update over 0.1.0+a. Different accepts
// whatever is not the identical version, so the same pair is an update there, and so is going from
// 0.1.1-beta.1 back to 0.1.0.
TEST_P(UpdaterRule, DecidesWhatCountsAsAnUpdate) {
    const RuleCase& c = GetParam();
    settings.current_version = c.running;
    cloud.releases().set_manifest(release_manifest(c.offered, cloud.releases().package_url("p"), key.sign("x")));
    auto found = updater::check_for_update(settings, {.rule = c.rule});
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->has_value(), c.found);
}

using R = updater::VersionRule;
INSTANTIATE_TEST_SUITE_P(Cases, UpdaterRule,
                         testing::Values(RuleCase{"NewerPatch", "0.1.0", "0.1.1", R::Newer, true},
                                         RuleCase{"SameVersion", "0.1.0", "0.1.0", R::Newer, false},
                                         RuleCase{"OlderVersion", "0.1.0", "0.0.9", R::Newer, false},
                                         RuleCase{"PreReleaseOfSame", "0.1.0", "0.1.0-rc.1", R::Newer, false},
                                         RuleCase{"ReleaseOfPreRelease", "0.1.0-rc.1", "0.1.0", R::Newer, true},
                                         RuleCase{"BuildMetadataNotNewer", "0.1.0+a", "0.1.0+b", R::Newer, false},
                                         RuleCase{"StableBelowBeta", "0.1.1-beta.1", "0.1.0", R::Different, true},
                                         RuleCase{"StableEqualsRunning", "0.1.0", "0.1.0", R::Different, false},
                                         RuleCase{"BuildMetadataDiffers", "0.1.0+a", "0.1.0+b", R::Different, true}),
                         [](const testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

TEST_F(UpdaterCheck, RefusesManifestsThatCannotBeTrusted) {
    std::string url = cloud.releases().package_url("p.tar.gz");
    struct Case {
        const char* what;
        std::optional<std::string> body;  // nothing: the double answers 404
        updater::ErrorCode code;
    };
    // Each manifest has one thing wrong, so the code names the check that refused it. "AAAA" is
    // valid base64 but decodes to three bytes, too few for a signature, while "%%%" is not base64
    // at all. The double's own addresses are plain http on the loopback and are accepted; the same
    // scheme on another host is not.
    const Case cases[] = {
        {"no signature", release_manifest("0.2.0", url, std::nullopt), updater::ErrorCode::MissingSignature},
        {"empty signature", release_manifest("0.2.0", url, ""), updater::ErrorCode::MissingSignature},
        {"signature not base64", release_manifest("0.2.0", url, "%%%"), updater::ErrorCode::BadSignature},
        {"short signature", release_manifest("0.2.0", url, "AAAA"), updater::ErrorCode::BadSignature},
        {"plain http elsewhere", release_manifest("0.2.0", "http://example.com/p.tar.gz", key.sign("x")),
         updater::ErrorCode::Manifest},
        {"version not semantic", release_manifest("v0.2", url, key.sign("x")), updater::ErrorCode::Manifest},
        {"no url", R"({"version":"0.2.0","signature":")" + key.sign("x") + "\"}", updater::ErrorCode::Manifest},
        {"not json", std::string("<html>"), updater::ErrorCode::Manifest},
        {"missing manifest", std::nullopt, updater::ErrorCode::HttpStatus},
    };
    for (const auto& c : cases) {
        cloud.releases().set_manifest(c.body);
        auto r = updater::check_for_update(settings, {});
        EXPECT_THAT(r, test::FailsWith(c.code, _)) << c.what;
    }
    // A manifest whose build is not an update needs no signature: there is nothing to install.
    cloud.releases().set_manifest(release_manifest("0.1.0", url, std::nullopt));
    auto same = updater::check_for_update(settings, {});
    ASSERT_TRUE(same.ok()) << same.error().message;
    EXPECT_FALSE(same->has_value());

    // The double still serves the unsigned 0.1.0 manifest from above, which offers nothing to
    // install. The Config error thus shows that an unusable key is reported even when there is no
    // update.
    settings.public_key = "not a key";
    auto badkey = updater::check_for_update(settings, {});
    EXPECT_THAT(badkey, test::FailsWith(updater::ErrorCode::Config, _));
}

// ---- Install ---------------------------------------------------------------------------------

using UpdaterInstall = UpdaterFixture;

TEST_F(UpdaterInstall, GoodPackageSwitchesAndTheNewBuildReportsItsVersion) {
    std::string pkg = make_tarball(release_entries("0.2.0"));
    // The latest build was found with the account's token; the package host never sees it.
    cloud.releases().set_package("k.tar.gz", pkg);
    // Only the signed-in manifest is set, so the update can be found with the token alone. The
    // signature is made from the version together with the package bytes, so both must match what
    // is offered.
    cloud.releases().set_signed_in_manifest(
        release_manifest("0.2.0", cloud.releases().package_url("k.tar.gz"), key.sign_release("0.2.0", pkg)));
    auto found = updater::check_for_update(settings, {.bearer_token = "secret-token"});
    ASSERT_TRUE(found.ok() && found->has_value());

    auto r = updater::download_and_install(settings, **found, options());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->version, "0.2.0");
    EXPECT_EQ(r->release_dir, root / "releases" / "0.2.0");
    // The link is relative to the install folder, so it keeps working when the whole folder is
    // moved.
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("releases/0.2.0"));
    // The restart goes through the "current" link rather than the release folder, so the path
    // stays the same from one version to the next.
    ASSERT_EQ(restarted_with, root / "current" / "korvalen");
    EXPECT_EQ(run_version(*restarted_with), "korvalen 0.2.0\n");
    // A symlink that stays inside the package is unpacked as a link with its target unchanged; the
    // refusal cases below cover those that lead out.
    EXPECT_EQ(fs::read_symlink(root / "current" / "share" / "latest.txt"), "notes.txt");
    EXPECT_TRUE(fs::exists(root / "releases" / "0.1.0" / "korvalen"));  // the previous build stays
    // Exactly one package request was made, and it carried no Authorization header although the
    // check had sent one.
    EXPECT_EQ(cloud.releases().package_authorizations(), std::vector<std::string>{""});

    // Progress: in order, one total throughout, ending at the package size.
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].total, pkg.size());
        if (i > 0) {
            // Strictly greater: a report that brings no new bytes would fail here.
            EXPECT_GT(progress[i].downloaded, progress[i - 1].downloaded);
        }
    }
    EXPECT_EQ(progress.back().downloaded, pkg.size());
    EXPECT_EQ(core::event_payload<core::UpdateProgressEvent>(progress.back()),
              "{\"downloaded\":" + std::to_string(pkg.size()) + ",\"total\":" + std::to_string(pkg.size()) + "}");
}

// A chunked reply has no Content-Length. The total must then be missing in each report and null in
// the event's JSON, not 0 or the bytes so far.
TEST_F(UpdaterInstall, DownloadWithoutLengthReportsNoTotal) {
    std::string pkg = make_tarball(release_entries("0.2.0"));
    auto update = offer("0.2.0", pkg, key.sign_release("0.2.0", pkg), Delivery{.chunked = true});
    auto r = updater::download_and_install(settings, update, options());
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_FALSE(progress[i].total.has_value());
        if (i > 0) {
            EXPECT_GT(progress[i].downloaded, progress[i - 1].downloaded);
        }
    }
    EXPECT_EQ(progress.back().downloaded, pkg.size());
    EXPECT_EQ(core::event_payload<core::UpdateProgressEvent>(progress.back()),
              "{\"downloaded\":" + std::to_string(pkg.size()) + ",\"total\":null}");
}

TEST_F(UpdaterInstall, RefusesWhileRecordingBeforeAnyDownload) {
    std::string pkg = make_tarball(release_entries("0.2.0"));
    auto update = offer("0.2.0", pkg, key.sign_release("0.2.0", pkg));
    auto before = snapshot(root);
    auto o = options();
    o.is_recording = [] { return true; };
    auto r = updater::download_and_install(settings, update, o);
    // A plain string as the second argument must equal the whole error text, unlike the HasSubstr
    // used elsewhere.
    EXPECT_THAT(r, test::FailsWith(updater::ErrorCode::RecordingInProgress, "recording_in_progress"));
    // Each package request would leave an entry, even one without a header, so an empty list means
    // that no download was started.
    EXPECT_TRUE(cloud.releases().package_authorizations().empty());
    EXPECT_EQ(snapshot(root), before);
    EXPECT_FALSE(restarted_with);
}

TEST_F(UpdaterInstall, RecordingThatStartedDuringTheDownloadIsNeverCut) {
    std::string pkg = make_tarball(release_entries("0.2.0"));
    auto update = offer("0.2.0", pkg, key.sign_release("0.2.0", pkg));
    // A kept folder of the same version must come back as it was.
    fs::create_directories(root / "releases" / "0.2.0");
    std::ofstream(root / "releases" / "0.2.0" / "korvalen") << "kept";
    auto before = snapshot(root);
    auto o = options();
    int asked = 0;
    // The first question, before the download, is answered with false and the second with true.
    // The count of 2 checked below means the install asks once more after the download and does
    // not go on asking once it has been told to stop.
    o.is_recording = [&] { return ++asked > 1; };  // starts while the package downloads
    auto r = updater::download_and_install(settings, update, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "recording_in_progress");
    EXPECT_EQ(asked, 2);
    // Shows that the package really was being fetched, so the refusal came from the second
    // question and not from the first.
    EXPECT_FALSE(progress.empty());
    EXPECT_EQ(snapshot(root), before);
    EXPECT_FALSE(restarted_with);
}

TEST_F(UpdaterInstall, SecondInstallWhileOneRunsIsRefused) {
    std::string pkg = make_tarball(release_entries("0.2.0"));
    auto update = offer("0.2.0", pkg, key.sign_release("0.2.0", pkg));
    auto o = options();
    std::optional<updater::UpdateResult<updater::Installed>> second;
    o.on_progress = [&](const updater::DownloadProgress&) {
        // Starting the second install from inside the first one's progress callback makes certain
        // that the first is still running. It has to be refused at once: waiting for the first
        // would never end, as that one waits for this callback. The nested call gets fresh
        // options, whose callback does not come back here.
        if (!second) second.emplace(updater::download_and_install(settings, update, options()));
    };
    auto r = updater::download_and_install(settings, update, o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->ok());
    EXPECT_EQ(second->error().message, "an update is already being installed");
    // The refused attempt must not disturb the first install, which still switches to 0.2.0.
    EXPECT_EQ(run_version(root / "current" / "korvalen"), "korvalen 0.2.0\n");
}

// A package server that trickles (far above the stall limit, far below any useful rate) ends
// the download with a clear error once a window has passed, and the next install goes ahead.
TEST_F(UpdaterInstall, TooSlowDownloadEndsAndFreesTheInstall) {
    std::string pkg = make_tarball(release_entries("0.2.0"));
    // A third of the package arrives at full speed and the rest trickles, so the transfer has
    // begun properly before the rate rule has to act.
    cloud.releases().set_package("slow.tar.gz", pkg, Delivery{.trickle_after = pkg.size() / 3});
    updater::Update slow{"0.2.0", std::nullopt, std::nullopt, cloud.releases().package_url("slow.tar.gz"),
                         key.sign_release("0.2.0", pkg)};
    auto o = options();
    // A short window lets the rate rule act after 300 ms. The overall limit is a minute, so the 30
    // s bound checked below can be met only if the rate rule ended the transfer.
    o.rate_window = std::chrono::milliseconds(300);
    o.total_timeout = std::chrono::milliseconds(60'000);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = updater::download_and_install(settings, slow, o);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, updater::ErrorCode::Network);
    EXPECT_THAT(r.error().message, HasSubstr("update download too slow"));
    // The floor applies because the package is small: its size spread over 1200 seconds exceeds
    // 4096 bytes/s only from about 4.9 MB upwards.
    EXPECT_THAT(r.error().message, HasSubstr("at least 4096 bytes/s needed"));
    EXPECT_LT(took, std::chrono::seconds(30)) << "ended by the overall limit, not by the rate";
    EXPECT_FALSE(restarted_with);

    // The same package at normal speed. This succeeds only if the failed install has given up its
    // claim to be the one running.
    auto update = offer("0.2.0", pkg, key.sign_release("0.2.0", pkg));
    auto next = updater::download_and_install(settings, update, options());
    ASSERT_TRUE(next.ok()) << next.error().message;
}

// A download without Content-Length is held to the package's size all the same: the one the
// release manifest gives, else the size assumed for an unannounced package. The trickle is above
// the floor here (as 5,000 B/s is above 4 KiB/s), so only the size rule can end it; what it ends
// is the transfer, long before the overall limit would.
TEST_F(UpdaterInstall, DownloadWithoutLengthIsHeldToThePackageSize) {
    const std::string pkg = make_tarball(release_entries("0.2.0"));
    struct Case {
        const char* what;
        std::optional<std::uint64_t> manifest_size;
        // Without a floor to hide it, the rate in the message is the size divided by 1200 seconds,
        // with the fraction dropped. With a manifest size that is the real package; without one it
        // is 8,388,608 / 1200 = 6990. The package has to be at least 1200 bytes long, or the floor
        // of 1 would show instead.
        std::string needed;
    } cases[] = {
        {"size in the manifest", pkg.size(), "at least " + std::to_string(pkg.size() / 1200) + " bytes/s needed"},
        {"no size anywhere", std::nullopt, "at least 6990 bytes/s needed"},  // 8 MiB in 20 minutes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cloud.releases().set_package("slow.tar.gz", pkg, Delivery{.chunked = true, .trickle_after = pkg.size() / 3});
        cloud.releases().set_manifest(release_manifest("0.2.0", cloud.releases().package_url("slow.tar.gz"),
                                                       key.sign_release("0.2.0", pkg), "Fixes", c.manifest_size));
        auto found = updater::check_for_update(settings, {});
        ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "nothing offered" : found.error().message);
        EXPECT_EQ((*found)->size, c.manifest_size);
        // Both rows add to the same vector, and without this the check that reports had arrived
        // could pass on those of the row before.
        progress.clear();
        auto o = options();
        o.rate_window = std::chrono::milliseconds(300);
        // Practically switches the floor off, so the size alone sets the rate that is required.
        o.min_rate_floor = 1;
        o.total_timeout = std::chrono::milliseconds(60'000);
        auto r = updater::download_and_install(settings, **found, o);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, updater::ErrorCode::Network);
        EXPECT_THAT(r.error().message, HasSubstr("update download too slow"));
        EXPECT_THAT(r.error().message, HasSubstr(c.needed));
        ASSERT_FALSE(progress.empty());
        EXPECT_FALSE(progress.back().total.has_value()) << "the reply announced no length";
        EXPECT_FALSE(restarted_with);
    }
}

// The rate a download must keep: the package length over 20 minutes, at least 4 KiB/s; a
// package of unknown length counts as 8 MiB, or as what has arrived once that is more.
TEST(UpdaterDownload, MinimumRateScalesWithThePackage) {
    // The default limits, since the rows depend on their floor, time and assumed size. Rates are
    // whole bytes per second with the fraction dropped: 52,428,800 / 1200 is 43,690.67 and gives
    // 43,690.
    const updater::DownloadLimits limits;
    struct Row {
        std::optional<std::uint64_t> total;
        // Counts only when the total is missing: 1 MiB received stays below the assumed 8 MiB and
        // changes nothing, while 50 MiB replaces it.
        std::uint64_t received;
        std::uint64_t rate;
    } rows[] = {
        {1u << 20, 0, 4096},             // 1 MiB: 874 B/s, below the floor
        {50u << 20, 0, 43'690},          // 50 MiB in 20 minutes
        {50u << 20, 60u << 20, 43'690},  // the announced length decides, not what arrived
        {512ull << 20, 0, 447'392},      // the largest package allowed
        {std::nullopt, 0, 6990},         // no length: 8 MiB in 20 minutes
        {std::nullopt, 1u << 20, 6990},
        {std::nullopt, 50u << 20, 43'690},  // more than 8 MiB has arrived: at least that long
    };
    for (const auto& r : rows)
        EXPECT_EQ(updater::minimum_rate(limits, r.total, r.received), r.rate)
            << r.total.value_or(0) << " " << r.received;
}

// A server that answers one request with `status_line` and an empty body.
class RawStatusServer {
public:
    // The socket listens before the constructor returns, so a client may connect at once; its
    // connection waits in the queue until the thread accepts it. The port in the address is left
    // at 0, which makes the system choose a free one.
    explicit RawStatusServer(std::string status_line) : line_(std::move(status_line)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        // Reads back the port the system chose, which url() needs.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            // One connection is accepted and then the thread ends, so each test row needs a server
            // of its own.
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[1024];
            // The request is read up to its blank line before answering. Closing a socket with
            // unread input can reset the connection, and the client might then lose the answer.
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            const std::string answer = line_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        });
    }
    // Shutting the listening socket down wakes the thread if it is still waiting in accept because
    // no client came; otherwise join would hang. The descriptor is closed only after the join, so
    // the thread never uses a number that has been given to something else.
    ~RawStatusServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/k.tar.gz"; }

private:
    std::string line_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The status line is the server's text: escape sequences, carriage returns and bidirectional
// overrides are written out and a long reason is cut, in the error the page gets (and logs).
TEST_F(UpdaterInstall, ServerStatusLineIsEscapedAndCut) {
    // The first reason is written as two adjacent literals because a hex escape takes every hex
    // digit that follows: in one piece, the "e" of "evil" would become part of \xae. In the second
    // row 512 of 2000 characters are kept, which leaves the 1488 named in the text.
    struct Case {
        std::string reason;
        std::string expect;
    } cases[] = {
        {"Busy \x1b[31mRED\x1b[0m \xe2\x80\xae"
         "evil\rX",
         "update download failed: HTTP 503 Busy \\x1b[31mRED\\x1b[0m \\xe2\\x80\\xaeevil\\rX"},
        {std::string(2000, 'B'), "update download failed: HTTP 503 " + std::string(512, 'B') + "…(+1488 bytes)"},
    };
    for (const auto& c : cases) {
        RawStatusServer server("HTTP/1.1 503 " + c.reason);
        // The signature belongs to other bytes, which does not matter here: the status is judged
        // before there is a package to verify.
        updater::Update update{"0.2.0", std::nullopt, std::nullopt, server.url(), key.sign_release("0.2.0", "x")};
        auto r = updater::download_and_install(settings, update, options());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, updater::ErrorCode::HttpStatus);
        EXPECT_EQ(r.error().message, c.expect);
    }
}

TEST_F(UpdaterInstall, OlderBuildOnlyWhenTheStableBuildIsAskedFor) {
    settings.current_version = "0.1.1-beta.1";
    // The packaged program calls itself 0.1.0-stable although the update is 0.1.0. Its output thus
    // tells the downloaded build from the 0.1.0 that the fixture had installed.
    std::string pkg = make_tarball(release_entries("0.1.0-stable"));
    // The running beta's folder; the stable build goes beside it.
    fs::remove_all(root / "releases" / "0.1.0");
    test::make_install(root, "0.1.1-beta.1");
    auto update = offer("0.1.0", pkg, key.sign_release("0.1.0", pkg));
    auto before = snapshot(root);

    // The check already offered this older version, but the install compares the versions again
    // and refuses unless allow_downgrade is set.
    auto refused = updater::download_and_install(settings, update, options());
    EXPECT_THAT(refused, test::FailsWith(updater::ErrorCode::NotNewer, _));
    EXPECT_EQ(snapshot(root), before);

    auto o = options();
    o.allow_downgrade = true;
    auto r = updater::download_and_install(settings, update, o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(run_version(root / "current" / "korvalen"), "korvalen 0.1.0-stable\n");

    // Allowing a downgrade does not allow a reinstall: with 0.1.0 running, the same version is
    // refused even with the flag still set.
    settings.current_version = "0.1.0";
    auto same = updater::download_and_install(settings, update, o);
    EXPECT_THAT(same, test::FailsWith(updater::ErrorCode::NotNewer, _));
}

TEST_F(UpdaterInstall, KeepsOnlyTheNewAndThePreviousRelease) {
    for (const char* v : {"0.2.0", "0.3.0"}) {
        std::string pkg = make_tarball(release_entries(v));
        auto update = offer(v, pkg, key.sign_release(v, pkg));
        auto r = updater::download_and_install(settings, update, options());
        ASSERT_TRUE(r.ok()) << r.error().message;
        // The next round must count as an update over the build just installed. After the first
        // round the folder holds 0.1.0 and 0.2.0, after the second 0.2.0 and 0.3.0.
        settings.current_version = v;
    }
    EXPECT_EQ(run_version(root / "current" / "korvalen"), "korvalen 0.3.0\n");
    EXPECT_FALSE(fs::exists(root / "releases" / "0.1.0"));
    EXPECT_TRUE(fs::exists(root / "releases" / "0.2.0" / "korvalen"));
    // Counting the entries also finds a staging folder or partial file left behind in "releases".
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "releases"), fs::directory_iterator()), 2);
}

// Every way a package can be bad: refused with the install folder exactly as it was.
struct RefusalCase {
    const char* name;
    updater::ErrorCode code;
    std::string message_part;
    // Runs after the package is built and before it is signed and served, so it can change the
    // bytes, the signature, the delivery or the options. Cases whose entries or manifest size are
    // already wrong pass an empty function.
    std::function<void(UpdaterFixture&, std::string& pkg, std::string& sig, Delivery& d, updater::InstallOptions& o)>
        spoil;
    std::vector<Entry> entries = release_entries("0.2.0");
    // The manifest gives the package's size, off by so many bytes.
    std::optional<int> manifest_size_off = std::nullopt;
};

std::vector<Entry> with(std::vector<Entry> base, std::vector<Entry> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

class UpdaterRefusal : public UpdaterFixture, public testing::WithParamInterface<RefusalCase> {};

TEST_P(UpdaterRefusal, LeavesTheInstallFolderUntouched) {
    const RefusalCase& c = GetParam();
    std::string pkg = make_tarball(c.entries);
    std::string sig;
    Delivery delivery;
    auto o = options();
    c.spoil(*this, pkg, sig, delivery, o);
    // A package is signed after it was spoiled, so the signature is good and the refusal comes
    // from the check under test. A case about signatures must therefore leave some text in sig;
    // MissingSignature uses "=" because an empty string would be replaced here.
    if (sig.empty()) sig = key.sign_release("0.2.0", pkg);
    cloud.releases().set_package("k.tar.gz", pkg, delivery);
    updater::Update update{"0.2.0", std::nullopt, std::nullopt, cloud.releases().package_url("k.tar.gz"), sig};
    // The offset may be negative: adding -1 to an unsigned size wraps around and gives exactly one
    // less.
    if (c.manifest_size_off) update.size = pkg.size() + *c.manifest_size_off;
    auto before = snapshot(root);

    auto r = updater::download_and_install(settings, update, o);
    EXPECT_THAT(r, test::FailsWith(c.code, HasSubstr(c.message_part)));
    EXPECT_EQ(snapshot(root), before);
    EXPECT_FALSE(restarted_with);
    // The snapshot covers the install folder only, so a file that landed beside it has to be
    // looked for separately.
    EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
}

using E = updater::ErrorCode;

// The expected message part matters as much as the code, since many cases share BadPackage. In
// SymlinkChainOut each link looks harmless as text: p/q points to "..", the package's own top
// folder, and "p/q/.." reads like p. Followed on disk, p/q is the top folder and the next ".."
// leaves it. WriteThroughSymlink is refused although its link stays inside the package.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRefusal,
    testing::Values(
        RefusalCase{"TamperedPackage", E::BadSignature, "signature is not valid",
                    [](UpdaterFixture& f, std::string& pkg, std::string& sig, Delivery&, updater::InstallOptions&) {
                        // Signed first and changed afterwards: one flipped bit in the middle must
                        // be enough to make the signature fail.
                        sig = f.key.sign_release("0.2.0", pkg);
                        pkg[pkg.size() / 2] ^= 0x01;
                    }},
        RefusalCase{"WrongKey", E::BadSignature, "signature is not valid",
                    [](UpdaterFixture&, std::string& pkg, std::string& sig, Delivery&, updater::InstallOptions&) {
                        // A new key signs the right version and bytes, so nothing but the key
                        // differs from a good release.
                        sig = test::SigningKey{}.sign_release("0.2.0", pkg);
                    }},
        RefusalCase{
            "MissingSignature", E::BadSignature, "signature",
            [](UpdaterFixture&, std::string&, std::string& sig, Delivery&, updater::InstallOptions&) { sig = "="; }},
        RefusalCase{"TruncatedDownload", E::Network, "update download",
                    [](UpdaterFixture&, std::string& pkg, std::string&, Delivery& d, updater::InstallOptions&) {
                        d.truncate_at = pkg.size() / 2;
                    }},
        RefusalCase{"TruncatedChunkedDownload", E::Network, "update download",
                    [](UpdaterFixture&, std::string& pkg, std::string&, Delivery& d, updater::InstallOptions&) {
                        // With no announced length to compare against, the break in the chunked
                        // stream itself has to give the cut away.
                        d.chunked = true;
                        d.truncate_at = pkg.size() / 2;
                    }},
        RefusalCase{"ServerAllButStops", E::Network, "timed out",
                    [](UpdaterFixture&, std::string& pkg, std::string&, Delivery& d, updater::InstallOptions& o) {
                        d.trickle_after = pkg.size() / 3;
                        // The overall limit is what ends this transfer, hence "timed out" and not
                        // the "too slow" of the rate rule.
                        o.total_timeout = std::chrono::milliseconds(300);
                    }},
        RefusalCase{
            "PackageNotFound", E::HttpStatus, "HTTP 404 Not Found",
            [](UpdaterFixture&, std::string&, std::string&, Delivery& d, updater::InstallOptions&) { d.status = 404; }},
        RefusalCase{"LargerThanTheCap", E::TooLarge, "larger than",
                    [](UpdaterFixture&, std::string& pkg, std::string&, Delivery&, updater::InstallOptions& o) {
                        // One byte below the real size, the tightest cap that must still refuse
                        // the package.
                        o.max_package_bytes = pkg.size() - 1;
                    }},
        RefusalCase{"LongerThanTheManifestSays", E::TooLarge, "bytes the release manifest gives",
                    [](UpdaterFixture&, std::string&, std::string&, Delivery& d, updater::InstallOptions&) {
                        // Chunked, so no Content-Length can give the mismatch away: the arriving
                        // bytes have to be counted against the manifest's size, which is one too
                        // small here.
                        d.chunked = true;
                    },
                    release_entries("0.2.0"), -1},
        RefusalCase{"ShorterThanTheManifestSays", E::Network, "update download incomplete",
                    [](UpdaterFixture&, std::string&, std::string&, Delivery& d, updater::InstallOptions&) {
                        // The other direction: the stream ends properly but one byte short of the
                        // manifest's size. The case after this one announces its length, so there
                        // the two figures can be compared directly.
                        d.chunked = true;
                    },
                    release_entries("0.2.0"), 1},
        RefusalCase{"LengthOtherThanTheManifests", E::Network, "the release manifest", [](auto&...) {},
                    release_entries("0.2.0"), 1},
        RefusalCase{"UnpacksBeyondTheCap", E::BadPackage, "bytes of content",
                    [](UpdaterFixture&, std::string&, std::string&, Delivery&, updater::InstallOptions& o) {
                        // The limit applies to the unpacked content; the package file itself keeps
                        // its default limit and downloads normally.
                        o.max_unpacked_bytes = 1000;
                    }},
        RefusalCase{"NotATarball", E::BadPackage, "not a readable tarball",
                    [](UpdaterFixture&, std::string& pkg, std::string&, Delivery&, updater::InstallOptions&) {
                        // The replacement is signed like a real package, so it passes verification
                        // and fails only when it is unpacked.
                        pkg = std::string(4096, 'x');
                    }},
        RefusalCase{"DotDotPath", E::BadPackage, "unsafe path", [](auto&...) {},
                    with(release_entries("0.2.0"), {{"share/../../escaped", Kind::File, "x"}})},
        RefusalCase{"AbsolutePath", E::BadPackage, "unsafe path", [](auto&...) {},
                    with(release_entries("0.2.0"), {{"/tmp/escaped", Kind::File, "x"}})},
        RefusalCase{"AbsoluteSymlink", E::BadPackage, "points outside", [](auto&...) {},
                    with(release_entries("0.2.0"), {{"share/passwd", Kind::Symlink, "/etc/passwd"}})},
        RefusalCase{"RelativeSymlinkOut", E::BadPackage, "points outside", [](auto&...) {},
                    with(release_entries("0.2.0"), {{"share/up", Kind::Symlink, "../../escaped"}})},
        RefusalCase{"SymlinkChainOut", E::BadPackage, "points outside", [](auto&...) {},
                    with(release_entries("0.2.0"),
                         {{"p", Kind::Dir, "", 0755}, {"p/q", Kind::Symlink, ".."}, {"r", Kind::Symlink, "p/q/.."}})},
        RefusalCase{"WriteThroughSymlink", E::BadPackage, "cannot write", [](auto&...) {},
                    with(release_entries("0.2.0"), {{"lnk", Kind::Symlink, "share"}, {"lnk/x", Kind::File, "x"}})},
        RefusalCase{"HardLink", E::BadPackage, "hard link", [](auto&...) {},
                    with(release_entries("0.2.0"), {{"hl", Kind::Hardlink, "korvalen"}})},
        RefusalCase{"DeviceFile", E::BadPackage, "special file", [](auto&...) {},
                    with(release_entries("0.2.0"), {{"null", Kind::CharDevice}})},
        RefusalCase{"Fifo", E::BadPackage, "special file", [](auto&...) {},
                    with(release_entries("0.2.0"), {{"pipe", Kind::Fifo}})},
        RefusalCase{"NoProgram", E::BadPackage, "no executable", [](auto&...) {},
                    std::vector<Entry>{{"share/notes.txt", Kind::File, "x"}}},
        RefusalCase{"ProgramNotExecutable", E::BadPackage, "no executable", [](auto&...) {},
                    std::vector<Entry>{{"korvalen", Kind::File, program_script("0.2.0"), 0644}}}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST(UpdaterRestart, ExecsTheNewBuildWithTheSameArgumentsAndNoInheritedFiles) {
    TempDir tmp("korvalen-restart");
    fs::path binary = tmp / "korvalen";
    // The script prints its arguments and then the target of each descriptor it has open. The
    // stream is a temporary that closes at the end of this statement; a file still open for
    // writing could not be executed.
    std::ofstream(binary) << "#!/bin/sh\necho \"args: $*\"\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done\nexit 0\n";
    fs::permissions(binary, fs::perms(0755));

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output becomes the pipe, which the script inherits through both program starts.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The child is this same test program. The variable in its environment makes it take the probe
    // path at the top instead of running tests.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string env = "KORVALEN_UPDATER_EXEC_PROBE=" + binary.string();
    char* argv[] = {self.data(), const_cast<char*>("--window=none"), nullptr};
    char* envp[] = {env.data(), const_cast<char*>("NO_COLOR=1"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[512];
    // The parent's write end was closed just before; with it open, this loop would never see the
    // end of the output. Reading comes before waitpid so that a child facing a full pipe cannot
    // block forever.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 0 comes from the script's own exit, so the exec took place; the probe itself would
    // end with 3 or 4.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THAT(text, HasSubstr("args: --window=none\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("leak-marker")));
    EXPECT_TRUE(fs::exists(tmp / "korvalen.leak-marker"));  // the probe did open it
}

TEST(UpdaterRestart, FailedExecSaysTheNewBuildStartsNextTime) {
    // The path does not exist, so the exec fails and the call returns to the test instead of
    // replacing it.
    auto r = updater::exec_new_build("/nonexistent/korvalen");
    EXPECT_THAT(r, test::FailsWith(updater::ErrorCode::Restart, HasSubstr("starts next time")));
}

TEST(UpdaterInstallRoot, BuildFolderIsNotAnUpdatableInstall) {
    // The install root is derived from the running program, here the test binary, which does not
    // sit in a release folder.
    auto r = updater::discover_install_root();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message, HasSubstr("not installed from a release package"));
}

}  // namespace
