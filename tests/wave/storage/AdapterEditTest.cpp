// The editing operations, on memory and file streams alike.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "StorageSupport.h"

using namespace storage_test;

namespace {

// 8 bytes per millisecond, one byte per block: byte arithmetic stays readable.
const WAVEFORMATEX kFmt = Pcm(Mono8Bit8000Hz);
const Bytes kP = Ramp(800);  // 100 ms

// Offsets are bytes, half-open and unchecked, so s <= e <= b.size() must hold. Cut(kP, 80, 240) is
// the stretch from 10 ms up to 30 ms.
Bytes Cut(const Bytes& b, std::size_t s, std::size_t e) { return Bytes(b.begin() + s, b.begin() + e); }
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

class EditFixture : public ::testing::TestWithParam<StreamKind> {
protected:
    // Fill writes to the stream without going through the adapter, so MarkStale has to come before
    // A is asked anything. The handler is set and the count cleared last, so that Changing holds
    // only what the operation under test announces.
    void Load(const Bytes& image)
    {
        Fill(S, image);
        A.MarkStale();
        A.GetIsValid();  // fresh, so that a rewrite announces itself
        A.OnChanging = [this](TObject*) { ++Changing; };
        Changing = 0;
    }
    // Nothing touched: same bytes, no change announced.
    void ExpectUnchanged(const Bytes& before)
    {
        EXPECT_EQ(Contents(S), before);
        // Comparing bytes alone would miss a rewrite that happens to produce the same image; the
        // count catches it.
        EXPECT_EQ(Changing, 0);
    }
    // Checks the result twice, through A and byte for byte in the stream, so a header that A reads
    // back well but that differs from WaveImage still fails. The session has to be idle again: an
    // edit may not leave one open.
    void ExpectImage(const WAVEFORMATEX& w, const Bytes& payload)
    {
        EXPECT_TRUE(A.GetIsValid());
        EXPECT_TRUE(A.HasFormat(&w));
        EXPECT_EQ(Payload(A), payload);
        EXPECT_EQ(Contents(S), WaveImage(w, payload));
        EXPECT_EQ(A.SessionState(), wssIdle);
    }
    // The order of these members matters: S comes from Holder and A is built on S. Destruction
    // runs the other way, so the adapter goes before its stream.
    StreamHolder Holder{GetParam()};
    TStream* S = Holder.Get();
    ProbeAdapter A{S};
    int Changing = 0;
};

// Expect and Result are independent. DeleteRangeEverything returns false although it empties the
// data, while ConvertToTheSameFormat returns true and touches nothing, so a false result does not
// by itself mean an unchanged stream.
struct EditCase {
    const char* Name;
    std::function<bool(TWaveStreamAdapter&)> Op;
    std::optional<Bytes> Expect;  // none: nothing may change
    bool Result;
};

// Arguments are milliseconds, the expected cuts bytes: KeepRange(10, 20) keeps bytes 80 to 240. A
// range that runs too far is cut at the end of the data, even where 32-bit arithmetic would wrap
// (90 + 0xFFFFFFFF gives 89). A range of length zero, or one starting at 100 ms or later, is
// refused. Insertion clamps the position but not the length, since an oversized silence has no end
// to stop at. Silence is written as 0x7F, 5 ms making 40 bytes, whereas scaling by -100 lands on
// the midpoint 128.
const EditCase kCases[] = {
    {"KeepRange", [](auto& a) { return a.KeepRange(10, 20); }, Cut(kP, 80, 240), true},
    {"KeepRangePastTheEnd", [](auto& a) { return a.KeepRange(90, 0xFFFFFFFFu); }, Cut(kP, 720, 800), true},
    {"KeepRangeLengthNotRepresentable", [](auto& a) { return a.KeepRange(99, 0x80000000u); }, Cut(kP, 792, 800),
     true},
    {"KeepRangeLengthZero", [](auto& a) { return a.KeepRange(10, 0); }, std::nullopt, false},
    {"KeepRangeStartAtTheEnd", [](auto& a) { return a.KeepRange(100, 5); }, std::nullopt, false},
    {"KeepRangeStartFarBeyond", [](auto& a) { return a.KeepRange(0xFFFFFFFFu, 5); }, std::nullopt, false},
    {"DeleteRange", [](auto& a) { return a.DeleteRange(10, 20); }, Cat({Cut(kP, 0, 80), Cut(kP, 240, 800)}), true},
    {"DeleteRangePastTheEnd", [](auto& a) { return a.DeleteRange(50, 0xFFFFFFFFu); }, Cut(kP, 0, 400), true},
    {"DeleteRangeEverything", [](auto& a) { return a.DeleteRange(0, 100); }, Bytes{}, false},
    {"DeleteRangeLengthZero", [](auto& a) { return a.DeleteRange(5, 0); }, std::nullopt, false},
    {"DeleteRangeStartAtTheEnd", [](auto& a) { return a.DeleteRange(100, 1); }, std::nullopt, false},
    {"DeleteHead", [](auto& a) { return a.DeleteHead(30); }, Cut(kP, 240, 800), true},
    {"DeleteHeadBeyondTheDuration", [](auto& a) { return a.DeleteHead(1000); }, Bytes{}, false},
    {"DeleteTail", [](auto& a) { return a.DeleteTail(30); }, Cut(kP, 0, 560), true},
    {"DeleteTailBeyondTheDuration", [](auto& a) { return a.DeleteTail(1000); }, Bytes{}, false},
    {"DeleteTailZero", [](auto& a) { return a.DeleteTail(0); }, std::nullopt, false},
    {"InsertSilence", [](auto& a) { return a.InsertSilenceAt(10, 5); },
     Cat({Cut(kP, 0, 80), Bytes(40, 0x7F), Cut(kP, 80, 800)}), true},
    {"InsertSilenceAtTheEnd", [](auto& a) { return a.InsertSilenceAt(100, 1); }, Cat({kP, Bytes(8, 0x7F)}), true},
    {"InsertSilenceFarBeyond", [](auto& a) { return a.InsertSilenceAt(0xFFFFFFFFu, 1); },
     Cat({kP, Bytes(8, 0x7F)}), true},
    {"InsertSilenceLengthZero", [](auto& a) { return a.InsertSilenceAt(10, 0); }, std::nullopt, false},
    {"InsertSilenceLengthNotRepresentable", [](auto& a) { return a.InsertSilenceAt(10, 0x80000000u); },
     std::nullopt, false},
    {"Reverse", [](auto& a) { return a.ReverseSamples(); }, Bytes(kP.rbegin(), kP.rend()), true},
    {"ScaleVolume", [](auto& a) { return a.ScaleVolume(-100); }, Bytes(800, 128), true},
    {"ConvertToTheSameFormat", [](auto& a) { return a.ConvertFormat(&kFmt); }, std::nullopt, true},
    {"ConvertNil", [](auto& a) { return a.ConvertFormat(nullptr); }, std::nullopt, false},
};

// Adds nothing to the fixture; the separate class gives these tests a suite name of their own,
// instantiated apart from AdapterConvert.
class AdapterEdit : public EditFixture {};

TEST_P(AdapterEdit, EveryCaseOnEveryStream)
{
    for (const EditCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        Load(WaveImage(kFmt, kP));
        // Without a valid start the refusal cases would pass for the wrong reason.
        ASSERT_TRUE(A.GetIsValid());
        const Bytes before = Contents(S);
        // Counted after the copy in before is made, so that its allocation does not look like a
        // leak of the operation.
        const std::size_t blocks = HeapBlockCount();
        EXPECT_EQ(c.Op(A), c.Result);
        if (c.Expect)
            ExpectImage(kFmt, *c.Expect);
        else
            ExpectUnchanged(before);
        EXPECT_EQ(HeapBlockCount(), blocks);
    }
}

TEST_P(AdapterEdit, NoDataNoEdit)
{
    const WAVEFORMATEX stereo = Pcm(Stereo16bit8000Hz);
    for (const EditCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        Load(WaveImage(kFmt, {}));
        const Bytes before = Contents(S);
        // Even the deletions that empty a filled stream must leave this one alone. Only the
        // conversion to the format already present succeeds, having nothing to do. The std::string
        // makes this a comparison of text instead of pointers.
        EXPECT_EQ(c.Op(A), std::string(c.Name) == "ConvertToTheSameFormat");
        ExpectUnchanged(before);
    }
    // Two edits the table does not cover: a source with 800 bytes of data cannot be inserted where
    // there is none, and a real change of format is refused as well.
    Load(WaveImage(kFmt, {}));
    const Bytes before = Contents(S);
    TMemoryStream other;
    Fill(&other, WaveImage(kFmt, kP));
    TWaveStreamAdapter source(&other);
    EXPECT_FALSE(A.InsertAdapter(0, &source));
    EXPECT_FALSE(A.ConvertFormat(&stereo));
    ExpectUnchanged(before);
}

TEST_P(AdapterEdit, AnInvalidAdapterIsNotEdited)
{
    for (const EditCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        Load(Bytes(100, 'x'));
        const Bytes before = Contents(S);
        // No exception for the same-format conversion here: without a readable header there is no
        // format to be equal to.
        EXPECT_FALSE(c.Op(A));
        ExpectUnchanged(before);
    }
}

TEST_P(AdapterEdit, ReverseTwiceRestoresAndSwapsStereoChannels)
{
    const WAVEFORMATEX w = Pcm(Stereo16bit8000Hz);
    // Frames (L, R): (1, 2) (3, 4) (5, 6)
    const Bytes p = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    Load(WaveImage(w, p));
    ASSERT_TRUE(A.ReverseSamples());
    // The order of samples is reversed, not that of frames, so the last frame (5, 6) comes first
    // as (6, 5). The two bytes of a sample keep their order.
    EXPECT_EQ(Payload(A), (Bytes{6, 0, 5, 0, 4, 0, 3, 0, 2, 0, 1, 0}));
    ASSERT_TRUE(A.ReverseSamples());
    EXPECT_EQ(Contents(S), WaveImage(w, p));
    EXPECT_EQ(Changing, 0);  // changed where the data lies, no rewrite
}

TEST_P(AdapterEdit, ScaleVolumeOfSixteenBitSamples)
{
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    const Bytes p = {0x00, 0x80, 0xE8, 0x03, 0x20, 0x4E};  // -32768, 1000, 20000
    Load(WaveImage(w, p));
    // The argument is a change in percent, yet 0 is not quite a no-op: -32768 is raised to -32767,
    // which keeps the range symmetric.
    ASSERT_TRUE(A.ScaleVolume(0));
    EXPECT_EQ(Payload(A), (Bytes{0x01, 0x80, 0xE8, 0x03, 0x20, 0x4E}));
    // Doubling turns 1000 into 2000 (D0 07). 20000 would become 40000 and stops at 32767 (FF 7F),
    // and -32767 stays at the lower limit instead of wrapping.
    ASSERT_TRUE(A.ScaleVolume(100));
    EXPECT_EQ(Payload(A), (Bytes{0x01, 0x80, 0xD0, 0x07, 0xFF, 0x7F}));
}

TEST_P(AdapterEdit, SampleOperationsRefuseOtherFormats)
{
    // Only the tag and the sample width change; block size and byte rate stay those of 16-bit
    // mono, so the refusals below cannot come from a bad time scale.
    WAVEFORMATEX adpcm = Pcm(Mono16bit8000Hz);
    adpcm.wFormatTag = 2;
    adpcm.wBitsPerSample = 4;
    Load(WaveImage(adpcm, kP));
    const Bytes before = Contents(S);
    EXPECT_FALSE(A.ReverseSamples());
    EXPECT_FALSE(A.ScaleVolume(50));
    EXPECT_FALSE(A.InsertSilenceAt(10, 5));
    ExpectUnchanged(before);
    EXPECT_TRUE(A.KeepRange(0, 0xFFFFFFFFu));  // rewriting needs no sample arithmetic
}

TEST_P(AdapterEdit, SilenceShorterThanOneBlockRewritesUnchanged)
{
    WAVEFORMATEX slow{};
    slow.wFormatTag = 1;
    slow.nChannels = 1;
    slow.nSamplesPerSec = 100;
    slow.wBitsPerSample = 16;
    slow.nBlockAlign = 2;
    slow.nAvgBytesPerSec = 200;  // 1 ms is 0.2 bytes
    const Bytes p = Ramp(20);
    Load(WaveImage(slow, p));
    // The 0.2 bytes round down to no whole 2-byte block, so nothing is added. The length asked for
    // is not zero, though, so this counts as a success and still rewrites once, unlike
    // InsertSilenceAt(10, 0), which is refused.
    EXPECT_TRUE(A.InsertSilenceAt(10, 1));
    EXPECT_EQ(Changing, 1);
    ExpectImage(slow, p);
}

TEST_P(AdapterEdit, WhileReadingOnlyTheInPlaceOperationsWork)
{
    Load(WaveImage(kFmt, kP));
    // The open session is what blocks the edits below: they would replace the stream under the
    // reader.
    ASSERT_TRUE(A.StartReading());
    const Bytes before = Contents(S);
    EXPECT_FALSE(A.KeepRange(10, 20));
    EXPECT_FALSE(A.DeleteHead(10));
    EXPECT_FALSE(A.InsertSilenceAt(10, 20));
    EXPECT_FALSE(A.InsertAdapter(10, &A));
    EXPECT_FALSE(A.CopyRangeFrom(&A, 10, 20));
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    EXPECT_FALSE(A.ConvertFormat(&w));
    ExpectUnchanged(before);
    EXPECT_EQ(A.SessionState(), wssReading);
    // Reversal changes samples where they lie, so the session survives it. The read that follows
    // starts at the first data byte and already sees the reversed order.
    EXPECT_TRUE(A.ReverseSamples());
    std::uint8_t first = 0;
    ASSERT_EQ(A.ReadBytes(&first, 1), 1);
    EXPECT_EQ(first, kP.back());
}

TEST_P(AdapterEdit, InsertAdapter)
{
    const Bytes q = Ramp(24, 100);
    TMemoryStream other;
    Fill(&other, WaveImage(kFmt, q));
    TWaveStreamAdapter source(&other);

    Load(WaveImage(kFmt, kP));
    EXPECT_TRUE(A.InsertAdapter(10, &source));
    ExpectImage(kFmt, Cat({Cut(kP, 0, 80), q, Cut(kP, 80, 800)}));

    Load(WaveImage(kFmt, kP));
    // A position beyond the end appends.
    EXPECT_TRUE(A.InsertAdapter(0xFFFFFFFFu, &source));
    ExpectImage(kFmt, Cat({kP, q}));

    // Itself, and a second adapter on its own stream: a second copy at the position.
    Load(WaveImage(kFmt, kP));
    // The source grows while it is being read unless its data is taken first. 50 ms is byte 400,
    // and the result holds 1600 bytes.
    EXPECT_TRUE(A.InsertAdapter(50, &A));
    ExpectImage(kFmt, Cat({Cut(kP, 0, 400), kP, Cut(kP, 400, 800)}));
    Load(WaveImage(kFmt, kP));
    TWaveStreamAdapter twin(S);
    EXPECT_TRUE(A.InsertAdapter(100, &twin));
    ExpectImage(kFmt, Cat({kP, kP}));
}

// Larger than any copy buffer and than the heap keeps in place: data read from a stream that is
// being rewritten would be gone (or unmapped) by the time it is written.
TEST_P(AdapterEdit, LargeImagesOnTheOwnStream)
{
    const Bytes big = Ramp(8 * 40000);  // 40 s
    Load(WaveImage(kFmt, big));
    TWaveStreamAdapter twin(S);
    // 30000 ms are the first 240000 of 320000 bytes.
    EXPECT_TRUE(A.CopyRangeFrom(&twin, 0, 30000));
    ExpectImage(kFmt, Cut(big, 0, 8 * 30000));

    Load(WaveImage(kFmt, big));
    EXPECT_TRUE(A.CopyRangeFrom(&A, 1000, 0xFFFFFFFFu));
    ExpectImage(kFmt, Cut(big, 8000, big.size()));

    Load(WaveImage(kFmt, big));
    // The twin was made before the reload, but the stream again holds the image it was made on. At
    // 20000 ms, byte 160000, the whole 320000 bytes go in.
    EXPECT_TRUE(A.InsertAdapter(20000, &twin));
    ExpectImage(kFmt, Cat({Cut(big, 0, 160000), big, Cut(big, 160000, big.size())}));

    Load(WaveImage(kFmt, big));
    // Both sources are the same data, and the average of two equal samples is that sample, so the
    // image must come out as it went in.
    EXPECT_TRUE(A.MixAdapters({&twin, &A}));
    ExpectImage(kFmt, big);

    // Loading the own stream keeps it, however long.
    Load(WaveImage(kFmt, big));
    const Bytes before = Contents(S);
    A.LoadFromStream(S);
    EXPECT_EQ(Contents(S), before);
    A.Assign(&twin);
    EXPECT_EQ(Contents(S), before);
}

TEST_P(AdapterEdit, InsertAdapterRefusals)
{
    TMemoryStream s1, s2, s3;
    Fill(&s1, WaveImage(Pcm(Mono8bit11025Hz), Ramp(10)));
    Fill(&s2, WaveImage(kFmt, {}));
    Fill(&s3, Bytes(10, 'x'));
    TWaveStreamAdapter otherFormat(&s1), empty(&s2), invalid(&s3);
    // One source per reason: another sample rate, no data, no header, no adapter. The cast is
    // needed because a braced list in a range-for must have a single element type.
    for (TWaveStreamAdapter* source : {&otherFormat, &empty, &invalid, static_cast<TWaveStreamAdapter*>(nullptr)}) {
        Load(WaveImage(kFmt, kP));
        const Bytes before = Contents(S);
        EXPECT_FALSE(A.InsertAdapter(10, source));
        ExpectUnchanged(before);
    }
}

TEST_P(AdapterEdit, CopyRangeFrom)
{
    const WAVEFORMATEX w = Pcm(Stereo16bit44100Hz);
    const Bytes q = Ramp(17640);  // 100 ms
    TMemoryStream other;
    Fill(&other, WaveImage(w, q));
    TWaveStreamAdapter source(&other);

    // Into an empty stream, and over an image of another format.
    Load({});
    // The target takes over the format of the source. At 176400 bytes per second 10 ms are 1764
    // bytes, so the range runs from 1764 to 1764 + 3528 = 5292.
    EXPECT_TRUE(A.CopyRangeFrom(&source, 10, 20));
    ExpectImage(w, Cut(q, 1764, 1764 * 3));
    Load(WaveImage(kFmt, kP));
    // The start at 90 ms is byte 15876; the length is cut at the end of the source, leaving its
    // last 1764 bytes.
    EXPECT_TRUE(A.CopyRangeFrom(&source, 90, 1000));
    ExpectImage(w, Cut(q, 1764 * 9, 17640));
    EXPECT_EQ(other.Size(), static_cast<std::int64_t>(WaveImage(w, q).size()));

    // From itself and from a twin on its own stream: what KeepRange gives.
    Load(WaveImage(kFmt, kP));
    EXPECT_TRUE(A.CopyRangeFrom(&A, 10, 20));
    ExpectImage(kFmt, Cut(kP, 80, 240));
    Load(WaveImage(kFmt, kP));
    TWaveStreamAdapter twin(S);
    EXPECT_TRUE(A.CopyRangeFrom(&twin, 10, 20));
    ExpectImage(kFmt, Cut(kP, 80, 240));

    TMemoryStream none;
    TWaveStreamAdapter invalid(&none);
    // In order: a source without a header, no source, length zero, and a start exactly at the end
    // of the 100 ms. The calls are wrapped so that they run after the reload inside the loop.
    for (auto op : std::initializer_list<std::function<bool()>>{
             [&] { return A.CopyRangeFrom(&invalid, 0, 10); }, [&] { return A.CopyRangeFrom(nullptr, 0, 10); },
             [&] { return A.CopyRangeFrom(&source, 0, 0); }, [&] { return A.CopyRangeFrom(&source, 100, 10); }}) {
        Load(WaveImage(kFmt, kP));
        const Bytes before = Contents(S);
        EXPECT_FALSE(op());
        ExpectUnchanged(before);
    }
}

TEST_P(AdapterEdit, ARecordClaimingMoreThanItHoldsIsNeverRewritten)
{
    WAVEFORMATEX w = kFmt;
    // WAVEFORMATEX itself takes the 18 bytes, so the 6 extra bytes the record claims would lie
    // outside its chunk.
    w.cbSize = 6;  // in an 18-byte chunk
    Load(WaveImage(w, kP, {}, RecordBytes(w)));
    // Such a stream still counts as valid, so the refusals below come from the record and not from
    // a failed parse.
    ASSERT_TRUE(A.GetIsValid());
    const Bytes before = Contents(S);
    const WAVEFORMATEX target = Pcm(Mono16bit8000Hz);
    EXPECT_FALSE(A.KeepRange(10, 20));
    EXPECT_FALSE(A.DeleteRange(10, 20));
    EXPECT_FALSE(A.InsertSilenceAt(10, 20));
    EXPECT_FALSE(A.InsertAdapter(10, &A));
    EXPECT_FALSE(A.CopyRangeFrom(&A, 10, 20));
    EXPECT_FALSE(A.ConvertFormat(&target));
    ExpectUnchanged(before);
}

TEST_P(AdapterEdit, AByteRateBeyondTheArithmeticIsNeverScaled)
{
    WAVEFORMATEX w = kFmt;
    // Read as signed it is -3473408, which would turn lengths and positions negative.
    w.nAvgBytesPerSec = 0xFFCB0000u;  // a damaged header: as signed 32-bit it is negative
    Load(WaveImage(w, kP));
    const Bytes before = Contents(S);
    // Even 1 ms at position 0 is refused: the amount of silence follows from the byte rate and has
    // no end of data to fall back on.
    EXPECT_FALSE(A.InsertSilenceAt(0, 1));
    ExpectUnchanged(before);
    // Positions and lengths that cannot be scaled reach the end of the data.
    TWaveStreamAdapter twin(S);
    EXPECT_TRUE(A.InsertAdapter(0, &twin));
    ExpectImage(w, Cat({kP, kP}));
}

struct ConvertCase {
    const char* Name;
    TPCMFormat From, To;
};

class AdapterConvert : public EditFixture {};

TEST_P(AdapterConvert, BetweenRatesDepthsAndChannels)
{
    for (const ConvertCase& c : {ConvertCase{"Rate", Stereo16bit44100Hz, Stereo16bit48000Hz},
                                 ConvertCase{"Depth", Stereo16bit44100Hz, Stereo8bit44100Hz},
                                 ConvertCase{"Channels", Stereo16bit44100Hz, Mono16bit44100Hz},
                                 ConvertCase{"All", Mono8bit22050Hz, Stereo16bit48000Hz}}) {
        SCOPED_TRACE(c.Name);
        const WAVEFORMATEX from = Pcm(c.From), to = Pcm(c.To);
        // A tenth of a second of silence, which is 128 in unsigned 8-bit samples and 0 in 16-bit
        // ones.
        Load(WaveImage(from, Bytes(from.nAvgBytesPerSec / 10, from.wBitsPerSample == 8 ? 128 : 0)));
        const std::size_t blocks = HeapBlockCount();
        ASSERT_TRUE(A.ConvertFormat(&to));
        // One announcement for the whole conversion, even where rate, depth and channels change
        // together.
        EXPECT_EQ(Changing, 1);
        EXPECT_TRUE(A.HasFormat(&to));
        // 100 ms in, about 100 ms out.
        EXPECT_NEAR(A.GetDurationMs(), 100, 2);
        // The converted data must end on a whole block, whatever the change of rate did to the
        // length.
        EXPECT_EQ(A.GetDataSize() % to.nBlockAlign, 0u);
        EXPECT_EQ(HeapBlockCount(), blocks);
    }
}

TEST_P(AdapterConvert, NoConversionChangesNothing)
{
    // The braces zero the remaining fields, cbSize among them, so the record carries no extra
    // format data.
    WAVEFORMATEX gsm{};
    gsm.wFormatTag = 0x31;
    gsm.nChannels = 1;
    gsm.nSamplesPerSec = 8000;
    gsm.nAvgBytesPerSec = 1625;
    gsm.nBlockAlign = 65;
    Load(WaveImage(kFmt, kP));
    const Bytes before = Contents(S);
    // The refusal has to be known before the stream is emptied, or the old data would be lost with
    // nothing to replace it.
    EXPECT_FALSE(A.ConvertFormat(&gsm));
    ExpectUnchanged(before);
}

// The generator puts the stream kind into the test name in place of an index, so a failure shows
// which stream it concerns.
INSTANTIATE_TEST_SUITE_P(Streams, AdapterEdit, ::testing::Values(StreamKind::Memory, StreamKind::File),
                         [](const auto& info) { return std::string(KindName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Streams, AdapterConvert, ::testing::Values(StreamKind::Memory, StreamKind::File),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
