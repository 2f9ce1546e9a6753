// A recording write that fails under the redirector, on the virtual backend's own clock: the
// failure is reported once (OnError, else the exception box), nothing more goes to that
// stream, the file ends on a whole block with its sizes, and the monitoring goes on.
#include <gtest/gtest.h>

#include "tests/wave/devices/DeviceTestSupport.h"
#include "tests/wave/storage/StorageSupport.h"

using namespace devtest;

namespace {

class RecordingFailure : public DeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordingFailure, IsReportedOnceAndTheMonitoringGoesOn)
{
    const bool withOnError = GetParam();
    storage_test::FaultyStream s;
    s.SizeLimit = 46 + 1001;  // inside the seventh 160-byte block, and inside a 2-byte frame
    auto* r = new TAudioRedirector(nullptr);
    r->SetBufferLength(10);
    r->SetBufferCount(2);  // Mono16bit8000Hz: 160 bytes a block
    int errors = 0;
    std::string text;
    if (withOnError) r->OnError = [&](TObject* Sender) {
        EXPECT_EQ(Sender, r);
        ++errors;
        text = r->LastResultText();
    };
    r->SetStream(&s);
    r->SetActive(true);
    Pump();
    for (int i = 0; i < 30; ++i) {
        virtualaudio::Advance(10);
        Pump();
    }
    const int writesAfterThirtyBlocks = s.WriteCalls;
    const std::size_t playedAfterThirtyBlocks = virtualaudio::Played().size();
    EXPECT_GE(playedAfterThirtyBlocks, 28u * 160);
    for (int i = 0; i < 10; ++i) {
        virtualaudio::Advance(10);
        Pump();
    }
    EXPECT_EQ(s.WriteCalls, writesAfterThirtyBlocks) << "still writing to a stream that failed";
    EXPECT_EQ(virtualaudio::Played().size() - playedAfterThirtyBlocks, 10u * 160) << "monitoring stopped";
    r->SetActive(false);
    Pump();
    r->SetStream(nullptr);
    r->Free();

    if (withOnError) {
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(text, "Stream write error");
        EXPECT_EQ(BoxCount(), 0u);
    } else {
        ASSERT_EQ(BoxCount(), 1u);
        EXPECT_EQ(Boxes()[0].Message, "Stream write error");
    }
    TWaveStreamAdapter reader(&s);
    ASSERT_TRUE(reader.GetIsValid());
    EXPECT_EQ(reader.GetDataSize(), 1000u);
    EXPECT_EQ(s.Size(), 46 + 1000);
    const storage_test::Bytes all = storage_test::Contents(&s);
    EXPECT_EQ(storage_test::Get32(all, 4), 46u + 1000 - 8);
    EXPECT_EQ(storage_test::Payload(reader), SignalBytes(0, 1000));
}

INSTANTIATE_TEST_SUITE_P(Report, RecordingFailure, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughOnError" : "ThroughTheBox"; });

class RecordingRestart : public DeviceTest {};

// After a failed run the same stream records again from its start at the next activation.
TEST_F(RecordingRestart, ARecordingThatFailedStartsAfreshAtTheNextRun)
{
    storage_test::FaultyStream s;
    s.SizeLimit = 46 + 500;
    auto* r = new TAudioRedirector(nullptr);
    r->SetBufferLength(10);
    r->SetBufferCount(2);
    int errors = 0;
    r->OnError = [&](TObject*) { ++errors; };
    r->SetStream(&s);
    for (int run = 0; run < 2; ++run) {
        r->SetActive(true);
        Pump();
        for (int i = 0; i < 10; ++i) {
            virtualaudio::Advance(10);
            Pump();
        }
        r->SetActive(false);
        Pump();
    }
    EXPECT_EQ(errors, 2);
    TWaveStreamAdapter reader(&s);
    ASSERT_TRUE(reader.GetIsValid());
    EXPECT_EQ(reader.GetDataSize(), 500u);  // the second run, up to the limit
    EXPECT_EQ(storage_test::Payload(reader), SignalBytes(0, 500));
    r->SetStream(nullptr);
    r->Free();
}

}  // namespace
