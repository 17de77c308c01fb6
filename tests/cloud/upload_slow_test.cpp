// A 300 MB recording uploads with four parts in flight; killed half-way (paused) and resumed,
// no completed part is sent again.
#include "../cloud/fixture.hpp"

namespace korvalen::cloud_test {
namespace {

TEST_F(CloudFixture, ThreeHundredMegabytesWithFourPartsInFlightAndAResume) {
    make_recording(300ull << 20);
    auto s = cloud.upload_settings();
    s.part_size = 8ull << 20;  // 38 parts
    s.part_delay = std::chrono::milliseconds(50);  // answers overlap, so the double sees the parallelism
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

}  // namespace
}  // namespace korvalen::cloud_test
