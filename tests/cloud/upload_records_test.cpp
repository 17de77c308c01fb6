// The strict readers of the upload records (MultipartSlot, PartsBatch, ResumeInfo, TrackSlot
// and the PartUrl elements): what reads, and the reader's message with its position for every
// way a reply can be wrong.
#include "cloud/records.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvalen;

namespace {

// Chooses which of the four record readers a row's body goes through. An enumerator added here
// needs its own case in read(), or its rows would get the empty string returned at the end of that
// function.
enum class Rec { Slot, Batch, Resume, Track };

// "ok" plus a summary of the record, or the reader's message.
std::string read(Rec rec, const std::string& body) {
    // Writes the parts as number=url pairs in the order the reader returned them. Nothing is
    // sorted or merged, so a repeated number stays visible: two parts numbered 2 with the urls a
    // and b give "2=a,2=b".
    auto parts = [](const std::vector<cloud::PartUrl>& ps) {
        std::string out;
        // The comma depends on what has been gathered so far. Each pair holds at least a number
        // and "=", so the text is empty only before the first pair, even when a url is empty.
        for (const auto& p : ps) out += (out.empty() ? "" : ",") + std::to_string(p.part_number) + "=" + p.url;
        return out;
    };
    // Each case follows the same pattern: read, return the reader's message unchanged on failure,
    // and only then look into the record. The "ok" prefix is added on success alone, which keeps
    // an accepted record apart from a refusal in the expected texts.
    switch (rec) {
        case Rec::Slot: {
            auto r = cloud::read_multipart_slot(body);
            if (!r) return r.error();
            // Size comes before count, joined by "x": a part_size of 5 and a part_count of 3 with
            // no parts give "ok r s u 5x3 []". A new field of the record goes unchecked until it
            // is added to this text.
            return "ok " + r->record_id + " " + r->storage_path + " " + r->upload_id + " " +
                   std::to_string(r->part_size) + "x" + std::to_string(r->part_count) + " [" + parts(r->parts) + "]";
        }
        case Rec::Batch: {
            auto r = cloud::read_parts_batch(body);
            if (!r) return r.error();
            return "ok [" + parts(r->parts) + "]";
        }
        // The uploaded numbers and the part addresses are separate lists, so each gets its own
        // brackets, the first marked "up". A body without uploaded_parts still reads and shows as
        // "up[]", whereas an explicit null is refused.
        case Rec::Resume: {
            auto r = cloud::read_resume_info(body);
            if (!r) return r.error();
            std::string up;
            // Numbers are joined as they come, so [1,2,2] shows as "1,2,2" and a reader that
            // dropped repeats would fail its row.
            for (auto n : r->uploaded_parts) up += (up.empty() ? "" : ",") + std::to_string(n);
            return "ok " + std::to_string(r->part_size) + "x" + std::to_string(r->part_count) + " up[" + up + "] [" +
                   parts(r->parts) + "]";
        }
        case Rec::Track: {
            auto r = cloud::read_track_slot(body);
            if (!r) return r.error();
            return "ok " + r->put_url;
        }
    }
    // Reached only by a value outside the enumerators, since every case above returns. No row
    // expects an empty text, so such a value would fail the comparison.
    return {};
}

// One row of the table: a body, the reader to use and the exact text read() must give back.
struct ReadCase {
    // Becomes part of the test's name, so it must be unique in the table and made of characters
    // GoogleTest accepts there, which excludes spaces and hyphens.
    const char* name;
    Rec rec;
    // Passed to the reader byte for byte. Adding a space or reordering keys moves the column that
    // a refusal reports, so the expected text must change with it.
    std::string body;
    std::string expected;
};

class UploadRecords : public testing::TestWithParam<ReadCase> {};

TEST_P(UploadRecords, ReadOrRefuseWithTheReadersMessage) {
    // Compares the whole text, so a changed word or a position off by one fails the row just as a
    // wrongly accepted body does.
    EXPECT_EQ(read(GetParam().rec, GetParam().body), GetParam().expected);
}

// A complete slot with each key once and no whitespace. It announces three parts yet lists none
// and still reads, so the reader does not hold the list against part_count. Many refusal rows
// repeat this text with one member changed.
const std::string kSlot =
    R"({"record_id":"r","storage_path":"s","upload_id":"u","part_size":5,"part_count":3,"parts":[]})";

// Columns count from 1 and name the last character consumed. For a part_count of -1, the text up
// to the colon takes 79 characters, so the value ends at column 81. A missing field is reported at
// the closing brace of its own object, which for a list element is the inner one (column 21 in
// BatchElementWithoutNumber), and a duplicate at the end of the second key. An empty body gives
// column 0. The 4294967296 rows mark the width limits: one past the largest u32 is refused as
// part_count but accepted as part_size.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadRecords,
    testing::Values(
        // MultipartSlot.
        ReadCase{"SlotReads", Rec::Slot, kSlot, "ok r s u 5x3 []"},
        ReadCase{"SlotWithParts", Rec::Slot,
                 R"({"parts":[{"url":"a","part_number":1},[2,"b"]],"part_count":2,"part_size":9,"upload_id":"u",)"
                 R"("storage_path":"s","record_id":"r"})",
                 "ok r s u 9x2 [1=a,2=b]"},
        ReadCase{"SlotUnknownKeyNestedDeep", Rec::Slot,
                 R"({"x":{"a":[[[{"b":[1,{"c":null}]}]]]},"record_id":"r","storage_path":"s","upload_id":"u",)"
                 R"("part_size":5,"part_count":3,"parts":[]})",
                 "ok r s u 5x3 []"},
        ReadCase{"SlotMissingUploadId", Rec::Slot,
                 R"({"record_id":"r","storage_path":"s","part_size":5,"part_count":3,"parts":[]})",
                 "missing field `upload_id` at line 1 column 76"},
        ReadCase{"SlotFirstMissingInTableOrder", Rec::Slot,
                 R"({"storage_path":"s","part_size":5,"part_count":3,"parts":[]})",
                 "missing field `record_id` at line 1 column 60"},
        ReadCase{"SlotCountWithFraction", Rec::Slot,
                 R"({"record_id":"r","storage_path":"s","upload_id":"u","part_size":5,"part_count":3.0,"parts":[]})",
                 "invalid type: floating point `3.0`, expected u32 at line 1 column 82"},
        ReadCase{"SlotCountAsText", Rec::Slot,
                 R"({"record_id":"r","storage_path":"s","upload_id":"u","part_size":5,"part_count":"3","parts":[]})",
                 "invalid type: string \"3\", expected u32 at line 1 column 82"},
        ReadCase{"SlotCountNegative", Rec::Slot,
                 R"({"record_id":"r","storage_path":"s","upload_id":"u","part_size":5,"part_count":-1,"parts":[]})",
                 "invalid value: integer `-1`, expected u32 at line 1 column 81"},
        ReadCase{
            "SlotCountBeyond32Bits", Rec::Slot,
            R"({"record_id":"r","storage_path":"s","upload_id":"u","part_size":5,"part_count":4294967296,"parts":[]})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 89"},
        ReadCase{
            "SlotSizeBeyond32BitsIsFine", Rec::Slot,
            R"({"record_id":"r","storage_path":"s","upload_id":"u","part_size":4294967296,"part_count":3,"parts":[]})",
            "ok r s u 4294967296x3 []"},
        ReadCase{"SlotNullRecordId", Rec::Slot,
                 R"({"record_id":null,"storage_path":"s","upload_id":"u","part_size":5,"part_count":3,"parts":[]})",
                 "invalid type: null, expected a string at line 1 column 17"},
        ReadCase{"SlotNotAnObject", Rec::Slot, "5",
                 "invalid type: integer `5`, expected struct MultipartSlot at line 1 column 1"},
        ReadCase{"SlotArrayTooShort", Rec::Slot, R"(["r","s","u",5,3])",
                 "invalid length 5, expected struct MultipartSlot with 6 elements at line 1 column 17"},
        ReadCase{"SlotBodyEnds", Rec::Slot, R"({"record_id":"r")", "EOF while parsing an object at line 1 column 16"},
        ReadCase{"SlotNotJson", Rec::Slot, "<html>", "expected value at line 1 column 1"},
        // PartsBatch.
        ReadCase{"BatchEmpty", Rec::Batch, R"({"parts":[]})", "ok []"},
        ReadCase{"BatchDuplicateNumbersKept", Rec::Batch,
                 R"({"parts":[{"part_number":2,"url":"a"},{"part_number":2,"url":"b"}]})", "ok [2=a,2=b]"},
        ReadCase{"BatchElementWithoutNumber", Rec::Batch, R"({"parts":[{"url":"a"}]})",
                 "missing field `part_number` at line 1 column 21"},
        ReadCase{"BatchPartsTwice", Rec::Batch, R"({"parts":[],"parts":[]})",
                 "duplicate field `parts` at line 1 column 19"},
        ReadCase{"BatchElementArrayTooShort", Rec::Batch, R"({"parts":[[1]]})",
                 "invalid length 1, expected struct PartUrl with 2 elements at line 1 column 13"},
        ReadCase{"BatchArrayEmpty", Rec::Batch, "[]",
                 "invalid length 0, expected struct PartsBatch with 1 element at line 1 column 2"},
        ReadCase{"BatchListEnds", Rec::Batch, R"({"parts":[)", "EOF while parsing a list at line 1 column 10"},
        // ResumeInfo.
        ReadCase{"ResumeWithoutUploadedParts", Rec::Resume, R"({"part_size":5,"part_count":3,"parts":[]})",
                 "ok 5x3 up[] []"},
        ReadCase{"ResumeUploadedParts", Rec::Resume,
                 R"({"part_size":5,"part_count":3,"uploaded_parts":[1,2,2],"parts":[]})", "ok 5x3 up[1,2,2] []"},
        ReadCase{"ResumeUploadedPartsNull", Rec::Resume,
                 R"({"part_size":5,"part_count":3,"uploaded_parts":null,"parts":[]})",
                 "invalid type: null, expected a sequence at line 1 column 51"},
        ReadCase{"ResumeArrayOfTwo", Rec::Resume, "[5,3]",
                 "invalid length 2, expected struct ResumeInfo with 4 elements at line 1 column 5"},
        ReadCase{"ResumeArrayOneTooMany", Rec::Resume, R"([5,3,[],[],1])", "trailing characters at line 1 column 12"},
        // TrackSlot.
        ReadCase{"TrackThenLineFeed", Rec::Track, "{\"put_url\":\"https://s/x\"}\n", "ok https://s/x"},
        ReadCase{"TrackThenMore", Rec::Track, R"({"put_url":"https://s/x"}x)",
                 "trailing characters at line 1 column 26"},
        ReadCase{"TrackArrayOfOneText", Rec::Track, R"(["https://s/y"])", "ok https://s/y"},
        ReadCase{"TrackArrayEmpty", Rec::Track, "[]",
                 "invalid length 0, expected struct TrackSlot with 1 element at line 1 column 2"},
        ReadCase{"TrackMissingUrl", Rec::Track, "{}", "missing field `put_url` at line 1 column 2"},
        ReadCase{"TrackStringEnds", Rec::Track, R"({"put_url":"https:)",
                 "EOF while parsing a string at line 1 column 18"},
        ReadCase{"TrackNothing", Rec::Track, "", "EOF while parsing a value at line 1 column 0"}),
    [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

}  // namespace
