// Uploads that take their time: a 300 MB recording with four parts in flight, paused and
// resumed; a file of more than a thousand parts.
#include "../cloud/fixture.hpp"

namespace korvalen::cloud_test {
namespace {

TEST_F(CloudFixture, ThreeHundredMegabytesWithFourPartsInFlightAndAResume) {
    make_recording(300ull << 20);
    auto s = cloud.upload_settings();
    s.part_size = 8ull << 20;  // 38 parts
    // Each answer waits, so the four parts in flight overlap at the double even on a busy machine.
    s.part_delay = std::chrono::milliseconds(250);
    cloud.set_upload_settings(s);
    on_event = [&](const cloud::CloudUploadProgress& p) {
        if (p.confirmed >= (150ull << 20)) pause = true;
    };
    auto out = fresh();
    ASSERT_EQ(out.end, cloud::UploadEnd::Paused);
    auto kept = stored_etags();
    EXPECT_GE(kept.size(), 18u);
    EXPECT_EQ(cloud.upload(out.record_id)->max_parallel_puts, 4);
    pause = false;
    on_event = nullptr;
    auto again = resume(out.record_id);
    ASSERT_EQ(again.end, cloud::UploadEnd::Uploaded) << again.error->display();
    auto u = cloud.upload(out.record_id);
    for (const auto& [n, etag] : kept) EXPECT_EQ(u->puts.at(n), 1) << n;
    expect_complete_copy(out.record_id);
}

// The service hands out at most 1000 part addresses per request: a file of 1003 parts needs the
// two addresses of the slot, one full batch and one of a single part, and every part arrives.
TEST_F(CloudFixture, PartAddressesComeInBatchesOfAtMostAThousand) {
    constexpr std::uint64_t part = 512;
    make_recording(1002 * part + 7);  // 1003 parts, the last one 7 bytes
    auto s = cloud.upload_settings();
    s.part_size = part;
    cloud.set_upload_settings(s);
    auto out = fresh();
    ASSERT_EQ(out.end, cloud::UploadEnd::Uploaded) << (out.error ? out.error->display() : "");
    auto u = cloud.upload(out.record_id);
    EXPECT_EQ(u->part_count, 1003u);
    EXPECT_EQ(u->batches, (std::vector<std::string>{"3..=1002", "1003..=1003"}));
    EXPECT_EQ(u->completed_with.size(), 1003u);
    expect_complete_copy(out.record_id);
}

}  // namespace
}  // namespace korvalen::cloud_test
