/*
 * Exercises the storage backends from the caller's side, both through the make_backend factory and
 * on LocalBackend directly. Results come back as values that hold either an answer or a
 * BackendError, so the tests look at ok() first and then at the error's kind and text. The s3,
 * bunny and selfhosted kinds are checked for identity and for the errors their operations return,
 * while the local kind is run against real files in a temporary directory. Error wording is
 * compared literally, so changing a message means changing these expectations too.
 */
#include "backend/backend.hpp"
#include "backend/kinds.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <fstream>

namespace fs = std::filesystem;
using namespace korvalen::backend;
using korvalen::core::RecordingStart;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and later
// size checks see all n bytes. The parent directory must already exist, because ofstream creates
// none.
void write_file(const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }

}  // namespace

TEST(BackendError, DisplayAndDebugForms) {
    EXPECT_EQ(BackendError::backend("Ungültiger Clip-Bereich").display(), "backend: Ungültiger Clip-Bereich");
    EXPECT_EQ(BackendError::unknown_backend("xyz").display(), "unknown backend \"xyz\"");
    EXPECT_EQ(BackendError::unknown_backend("").display(), "unknown backend \"\"");
    // The errc value is ENOENT, which is where code 2 and the system's message text in the display
    // and debug forms below come from.
    auto io = BackendError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.display(), "No such file or directory");
    EXPECT_EQ(io.kind(), BackendError::Kind::Io);
    EXPECT_EQ(BackendError::unknown_backend("xyz").debug(), "UnknownBackend(\"xyz\")");
    // The debug form quotes and escapes its text: the three characters a"b come out as a\"b
    // between quotes, whereas display() leaves its text unescaped.
    EXPECT_EQ(BackendError::backend("a\"b").debug(), "Backend(\"a\\\"b\")");
    EXPECT_EQ(io.debug(), "Io(Os { code: 2, message: \"No such file or directory\" })");
    EXPECT_EQ(BackendError::io_other("background task failed").display(), "background task failed");
    EXPECT_EQ(fmt::format("{}", BackendError::backend("x")), "backend: x");
}

TEST(MakeBackend, KindsAndIdentity) {
    struct Case {
        const char* kind;
        const char* id;
        const char* name;
    };
    for (const Case& c : {Case{"local", "local", "Local (this PC)"}, Case{"s3", "s3", "S3 / R2 / MinIO"},
                          Case{"bunny", "bunny", "BunnyCDN Storage"},
                          Case{"selfhosted", "selfhosted", "Self-hosted (Korvalen Server)"}}) {
        // The root does not exist, yet creation must succeed: touching the disk is left to init().
        auto b = make_backend(c.kind, "/nonexistent/root", {});
        ASSERT_TRUE(b.ok()) << c.kind;
        EXPECT_EQ((*b)->backend_id(), c.id);
        EXPECT_EQ((*b)->display_name(), c.name);
    }
    EXPECT_EQ(make_backend("local", "/x", {}).value()->capabilities(), BackendCapabilities{});
    auto s3caps = make_backend("s3", "/x", {}).value()->capabilities();
    EXPECT_TRUE(s3caps.remote_storage && s3caps.server_side_delete);
    EXPECT_FALSE(s3caps.accounts);
    // Each backend here is a temporary that dies at the end of its statement, so the extension
    // pointer is only compared with null and not kept.
    EXPECT_EQ(make_backend("local", "/x", {}).value()->extension(), nullptr);
    EXPECT_NE(make_backend("selfhosted", "/x", {}).value()->extension(), nullptr);
}

TEST(MakeBackend, UnknownKindsFail) {
    // Kinds are matched case-sensitively: "Local" and "S3" fail although "local" and "s3" are
    // accepted.
    for (const char* kind : {"Local", "S3", "", "xyz"}) {
        auto b = make_backend(kind, "/x", {});
        ASSERT_FALSE(b.ok()) << kind;
        EXPECT_EQ(b.error().kind(), BackendError::Kind::UnknownBackend);
        EXPECT_EQ(b.error().message(), kind);
    }
}

TEST(MakeBackend, SelfHostedBaseUrl) {
    auto b = make_backend("selfhosted", "", {});
    ASSERT_TRUE(b.ok());
    // The static_cast is unchecked and relies on the kind "selfhosted" producing a
    // SelfHostedBackend.
    EXPECT_EQ(static_cast<SelfHostedBackend&>(**b).base_url(), "");
    auto c = make_backend("selfhosted", "", {{"base_url", "https://srv.example"}});
    EXPECT_EQ(static_cast<SelfHostedBackend&>(**c).base_url(), "https://srv.example");
}

// Placeholder operations answer an error the caller can show; the program keeps running.
TEST(PlaceholderBackends, OperationsAreNotSupportedErrors) {
    // The local kind is left out because its operations do real work.
    for (const char* kind : {"s3", "bunny", "selfhosted"}) {
        auto b = make_backend(kind, "", {}).value();
        auto check = [&](const BackendError& e) {
            EXPECT_EQ(e.kind(), BackendError::Kind::Backend) << kind;
            EXPECT_NE(e.display().find("not supported"), std::string::npos) << e.display();
        };
        check(b->init().error());
        check(b->store("/tmp/x", RecordingStart{}, {}).error());
        check(b->fetch("k", "/tmp/y", {}).error());
        check(b->list().error());
        check(b->remove({"k"}).error());
    }
    auto sh = make_backend("selfhosted", "", {}).value();
    EXPECT_FALSE(sh->remote_info().ok());
    EXPECT_FALSE(sh->extension()->server_info().ok());
    EXPECT_FALSE(sh->extension()->refresh_token().ok());
    auto s3 = make_backend("s3", "", {}).value();
    // Two layers are checked: the call succeeds, but the optional inside is empty. The selfhosted
    // backend above fails the call itself.
    ASSERT_TRUE(s3->remote_info().ok());
    EXPECT_FALSE(s3->remote_info()->has_value());
}

TEST(LocalBackend, InitCreatesRootWithParents) {
    korvalen::test::TempDir tmp("korvalen-backend");
    const fs::path dir = tmp.path();
    LocalBackend b(dir / "a" / "b" / "root");
    ASSERT_TRUE(b.init().ok());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "root"));
    write_file(dir / "file", 1);
    // A regular file stands where a parent directory would be needed, so creating the root fails
    // whatever the user's permissions are.
    LocalBackend bad(dir / "file" / "sub");
    auto r = bad.init();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), BackendError::Kind::Io);
}

TEST(LocalBackend, StoreMovesAndNamesTheFile) {
    korvalen::test::TempDir tmp("korvalen-backend");
    const fs::path dir = tmp.path();
    LocalBackend b(dir / "root");
    ASSERT_TRUE(b.init().ok());
    write_file(dir / "src.mp4", 1234);
    RecordingStart req;
    req.title = "Raid night 2";
    req.started_at = 1741378445000;
    // The name is the start time, a hyphen, the title with spaces turned into underscores, and
    // .mkv, even though the source ends in .mp4.
    EXPECT_EQ(local_backend_file_name(req), "1741378445000-Raid_night_2.mkv");
    std::uint64_t done = 0, total = 0;
    int calls = 0;
    auto r = b.store(dir / "src.mp4", req, [&](std::uint64_t d, std::uint64_t t) {
        done = d;
        total = t;
        ++calls;
    });
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->size_bytes, 1234u);
    // The key of a local recording is its full path, which is why it can go straight to file_size
    // and later to fetch.
    EXPECT_EQ(r->key, (dir / "root" / "1741378445000-Raid_night_2.mkv").string());
    EXPECT_EQ(r->request.title, "Raid night 2");
    EXPECT_FALSE(r->public_url);
    EXPECT_FALSE(fs::exists(dir / "src.mp4"));
    EXPECT_EQ(fs::file_size(r->key), 1234u);
    // Progress is reported once, with done equal to total, not in steps.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(done, 1234u);
    EXPECT_EQ(total, 1234u);

    auto missing = b.store(dir / "nope.mp4", req, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), BackendError::Kind::Io);

    // fetch copies back, list stays empty although the root holds a file.
    auto f = b.fetch(r->key, dir / "back.mp4", {});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, 1234u);
    EXPECT_TRUE(b.list().value().empty());
    auto nf = b.fetch((dir / "missing").string(), dir / "x", {});
    EXPECT_EQ(nf.error().kind(), BackendError::Kind::Io);
}

TEST(LocalBackend, DeleteStopsAtTheFirstFailure) {
    korvalen::test::TempDir tmp("korvalen-backend");
    const fs::path dir = tmp.path();
    LocalBackend b(dir);
    write_file(dir / "a", 1);
    write_file(dir / "c", 1);
    const std::string missing = (dir / "missing").string();
    // Keys are removed in order without rollback: a is gone, the missing one ends the run, and c
    // is left untouched.
    auto r = b.remove({(dir / "a").string(), missing, (dir / "c").string()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), BackendError::Kind::Backend);
    // message() is the bare text; the "backend: " prefix is added only by display().
    EXPECT_EQ(r.error().message(), "delete " + missing + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::exists(dir / "c"));
    EXPECT_TRUE(b.remove({}).ok());
}
