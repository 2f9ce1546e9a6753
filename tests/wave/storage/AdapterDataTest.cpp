// Data access, loading, saving, clearing, trimming and comparing.
#include <gtest/gtest.h>

#include "StorageSupport.h"

using namespace storage_test;

namespace {

// Tests the adapter's work on whole payloads and images: handing out data, trimming, clearing,
// comparing, loading and saving. A memory stream can give its payload in place while a file needs
// a heap copy, so many tests run on both. HeapBlockCount before and after a call shows who owns a
// block. Images are put into the stream directly, so MarkStale must follow when an adapter has
// already read it. With this plain format the payload starts at 46, the offset used throughout.
const WAVEFORMATEX kMono8 = Pcm(Mono8bit22050Hz);

class AdapterData : public ::testing::TestWithParam<StreamKind> {
protected:
    // Must stay ahead of S, which is initialised from it.
    StreamHolder Holder{GetParam()};
    TStream* S = Holder.Get();
};

TEST_P(AdapterData, AcquireOfAnEmptyPayloadGivesNothing)
{
    Fill(S, WaveImage(kMono8, {}));
    TWaveStreamAdapter a(S);
    // A non-null start value shows that the failed call itself clears the pointer, so a caller
    // cannot go on with an old one.
    void* data = reinterpret_cast<void*>(1);
    EXPECT_FALSE(a.AcquireData(data, false));
    EXPECT_EQ(data, nullptr);
    data = reinterpret_cast<void*>(1);
    EXPECT_FALSE(a.AcquireData(data, true));
    EXPECT_EQ(data, nullptr);
    // An image without samples is still valid; AcquireData just has nothing to give.
    EXPECT_TRUE(a.GetIsValid());
}

TEST_P(AdapterData, AcquireOfAnInvalidStreamGivesNothing)
{
    Fill(S, Bytes(100, 'x'));
    TWaveStreamAdapter a(S);
    void* data = reinterpret_cast<void*>(1);
    EXPECT_FALSE(a.AcquireData(data, true));
    EXPECT_EQ(data, nullptr);
}

TEST_P(AdapterData, ForcedCopyChangesTheStreamOnlyWhenWrittenBack)
{
    // An odd length, so the image ends in a pad byte that a write-back must leave alone.
    const Bytes payload = Ramp(221);
    const Bytes image = WaveImage(kMono8, payload);
    Fill(S, image);
    TWaveStreamAdapter a(S);
    ASSERT_TRUE(a.GetIsValid());
    // Counted after the header was read, so that the cached record does not look like a leak.
    const std::size_t blocks = HeapBlockCount();

    void* copy = nullptr;
    // Forcing gives a private heap copy on a memory stream too, hence one more block for both
    // kinds.
    ASSERT_TRUE(a.AcquireData(copy, true));
    EXPECT_EQ(HeapBlockCount(), blocks + 1);
    EXPECT_EQ(std::memcmp(copy, payload.data(), 221), 0);
    static_cast<std::uint8_t*>(copy)[0] ^= 0xFF;
    EXPECT_EQ(Contents(S), image);
    // Released without writing back, so the changed first byte is dropped and the block freed.
    EXPECT_TRUE(a.ReleaseData(copy, false));
    EXPECT_EQ(Contents(S), image);
    EXPECT_EQ(HeapBlockCount(), blocks);

    ASSERT_TRUE(a.AcquireData(copy, true));
    // The last payload byte, at 46 + 220 in the stream, shows that the write-back covers the full
    // length.
    static_cast<std::uint8_t*>(copy)[220] = 0x55;
    EXPECT_TRUE(a.ReleaseData(copy, true));
    EXPECT_EQ(HeapBlockCount(), blocks);
    Bytes expect = image;
    expect[46 + 220] = 0x55;
    EXPECT_EQ(Contents(S), expect);
}

TEST_P(AdapterData, AClaimedSizeBeyondTheStreamIsRefusedWithoutAnAllocation)
{
    // The header claims almost 2 GB with 30 bytes present. The claim has to be held against the
    // stream's size before memory is taken.
    Fill(S, ShortImage(kMono8, Ramp(30), 0x7FFFFFF0u));
    TWaveStreamAdapter a(S);
    ASSERT_TRUE(a.GetIsValid());
    const std::size_t blocks = HeapBlockCount();
    for (bool force : {false, true}) {
        void* data = reinterpret_cast<void*>(1);
        EXPECT_FALSE(a.AcquireData(data, force));
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(HeapBlockCount(), blocks);
    }
    // One byte short; then offset and size whose sum leaves 32 bits.
    Fill(S, ShortImage(kMono8, Ramp(30), 31));
    a.MarkStale();
    void* data = nullptr;
    // Unforced on a memory stream, where a pointer into the buffer would let the caller read one
    // byte past the payload; forced on a file, where a copy is made.
    EXPECT_FALSE(a.AcquireData(data, GetParam() == StreamKind::File));
    // 46 + 0xFFFFFFFE is 0x10000002C. Cut to 32 bits that is 44, less than the 76 bytes of the
    // stream, so a sum in 32 bits would pass the check.
    Fill(S, ShortImage(kMono8, Ramp(30), 0xFFFFFFFEu));
    a.MarkStale();
    EXPECT_FALSE(a.AcquireData(data, false));
    EXPECT_EQ(HeapBlockCount(), blocks);
}

TEST_P(AdapterData, ReleaseFreesOnlyItsOwnCopies)
{
    Fill(S, WaveImage(kMono8, Ramp(40)));
    TWaveStreamAdapter a(S);
    // A null pointer was never handed out, so there is nothing to release.
    EXPECT_FALSE(a.ReleaseData(nullptr, true));
    EXPECT_FALSE(a.ReleaseData(nullptr, false));

    // A block the adapter never gave out is neither written nor freed.
    void* foreign = GetMem(40);
    const std::size_t blocks = HeapBlockCount();
    const Bytes before = Contents(S);
    // The adapter recognises the copies it made. For another pointer it returns false, and the
    // block stays with the caller, who frees it below.
    EXPECT_FALSE(a.ReleaseData(foreign, true));
    EXPECT_EQ(HeapBlockCount(), blocks);
    EXPECT_EQ(Contents(S), before);
    FreeMem(foreign);

    // A copy is taken back once only.
    void* copy = nullptr;
    ASSERT_TRUE(a.AcquireData(copy, true));
    EXPECT_TRUE(a.ReleaseData(copy, false));
    const std::size_t after = HeapBlockCount();
    // The first release made the adapter forget the pointer, so the second is refused and cannot
    // free the block twice.
    EXPECT_FALSE(a.ReleaseData(copy, false));
    EXPECT_EQ(HeapBlockCount(), after);
}

TEST_P(AdapterData, TrimCutsWhatFollowsTheDataChunk)
{
    Bytes trailing;
    PutChunk(trailing, "junk", Bytes(12, 9));  // 20 bytes
    // One odd and one even length: the pad byte belongs to the data chunk and must survive, which
    // gives 46 + 221 + 1 = 268 and 46 + 220 = 266 bytes.
    for (std::size_t n : {221u, 220u}) {
        Fill(S, WaveImage(kMono8, Ramp(n), trailing));
        TWaveStreamAdapter a(S);
        const Bytes before = Contents(S);
        a.TrimTrailingBytes();
        EXPECT_EQ(S->Size(), static_cast<std::int64_t>(46 + n + (n & 1)));
        EXPECT_EQ(Contents(S), Bytes(before.begin(), before.begin() + 46 + n + (n & 1)));
        EXPECT_EQ(Get32(Contents(S), 4), Get32(before, 4));  // the header is not touched
        EXPECT_TRUE(a.GetIsValid());
    }
}

// Trimming passes over an invalid image and an open writing session. A reading session does not
// hold it back.
TEST_P(AdapterData, TrimLeavesAnythingButAValidIdleImageAlone)
{
    Fill(S, Bytes(100, 'x'));
    {
        TWaveStreamAdapter a(S);
        a.TrimTrailingBytes();
        EXPECT_EQ(S->Size(), 100);
    }
    Bytes trailing;
    PutChunk(trailing, "junk", Bytes(12, 9));
    Fill(S, WaveImage(kMono8, Ramp(10), trailing));
    TWaveStreamAdapter a(S);
    ASSERT_TRUE(a.StartReading());
    a.TrimTrailingBytes();  // acts while reading
    // 46 + 10, so the 20-byte junk chunk is gone although the session is open.
    EXPECT_EQ(S->Size(), 56);
    a.FinishReading();
    ASSERT_TRUE(a.StartWriting(&kMono8));
    const Bytes b = Ramp(5);
    a.WriteBytes(b.data(), 5);
    a.TrimTrailingBytes();  // does nothing while writing
    // 46 + 5 without a pad byte, which a trim at this point would have added.
    EXPECT_EQ(S->Size(), 51);
    a.FinishWriting();
}

TEST_P(AdapterData, TrimAddsAtMostAMissingPadByte)
{
    // By its claim the chunk would end at 46 + 15 + 1 = 62, but the stream has only 56 bytes.
    Fill(S, ShortImage(kMono8, Ramp(10), 15));
    TWaveStreamAdapter a(S);
    a.TrimTrailingBytes();
    EXPECT_EQ(S->Size(), 46 + 10);  // the claim does not lengthen the stream
    Bytes odd = WaveImage(kMono8, Ramp(15));
    // Takes away the pad byte, so the samples are complete and just the padding is missing;
    // trimming brings the stream from 61 to 62 bytes.
    odd.pop_back();
    Fill(S, odd);
    a.MarkStale();
    a.TrimTrailingBytes();
    EXPECT_EQ(S->Size(), 46 + 16);
}

TEST_P(AdapterData, ClearWhileWritingEndsTheSession)
{
    ProbeAdapter a(S);
    int changing = 0, change = 0;
    ASSERT_TRUE(a.StartWriting(&kMono8));
    // Finishing an empty recording gives a valid header and a fresh cache, so the next
    // StartWriting has an OnChanging to fire.
    a.FinishWriting();
    ASSERT_TRUE(a.GetIsValid());
    a.OnChanging = [&](TObject*) { ++changing; };
    a.OnChange = [&](TObject*) { ++change; };
    ASSERT_TRUE(a.StartWriting(&kMono8));
    EXPECT_EQ(changing, 1);
    a.Clear();
    EXPECT_EQ(S->Size(), 0);
    EXPECT_EQ(a.SessionState(), wssIdle);
    // The session is over, so a late block cannot land in the emptied stream.
    EXPECT_EQ(a.WriteBytes("x", 1), -1);
    EXPECT_EQ(change, 1);
    EXPECT_FALSE(a.GetIsValid());
    // The emptied stream is read anew by the getter, which fires OnChange again even though it
    // finds no header.
    EXPECT_EQ(change, 2);
    EXPECT_EQ(S->Size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, AdapterData, ::testing::Values(StreamKind::Memory, StreamKind::File),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST(AdapterDataMemory, AcquireGivesThePayloadWhereItLies)
{
    TMemoryStream s;
    Fill(&s, WaveImage(kMono8, Ramp(221)));
    s.SetPosition(13);
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.GetIsValid());
    // Set again because the header read may have moved the stream; from here on a change could
    // only come from AcquireData.
    s.SetPosition(13);
    const std::size_t blocks = HeapBlockCount();
    void* data = nullptr;
    ASSERT_TRUE(a.AcquireData(data, false));
    // No copy is made: the pointer leads into the stream's own buffer. It holds only while that
    // buffer stays put, so the stream must not be resized before the release.
    EXPECT_EQ(data, static_cast<std::uint8_t*>(s.Memory()) + 46);
    EXPECT_EQ(s.Position(), 13);
    EXPECT_EQ(HeapBlockCount(), blocks);
    static_cast<std::uint8_t*>(data)[0] = 0xAA;  // changed where it lies
    // Writing back has nothing to do here, since the change was made in the stream itself, and no
    // block is freed.
    EXPECT_TRUE(a.ReleaseData(data, true));
    EXPECT_EQ(HeapBlockCount(), blocks);
    EXPECT_EQ(static_cast<std::uint8_t*>(s.Memory())[46], 0xAA);
}

TEST(AdapterDataMemory, AForcedCopyOfAClaimedSizeBeyondTheStreamReadsNothing)
{
    FaultyStream s;
    Fill(&s, ShortImage(kMono8, Ramp(30), 0x7FFFFFF0u));
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.GetIsValid());
    // Forgets the calls that the header read needed, so that only those of AcquireData are
    // counted.
    s.ReadCalls = 0;
    void* data = nullptr;
    EXPECT_FALSE(a.AcquireData(data, true));
    EXPECT_EQ(s.ReadCalls, 0);  // refused from the stream's size, before a block was taken
}

TEST(AdapterDataMemory, AShortWriteBackFailsAndStillFreesTheCopy)
{
    FaultyStream s;
    Fill(&s, WaveImage(kMono8, Ramp(40)));
    TWaveStreamAdapter a(&s);
    void* copy = nullptr;
    ASSERT_TRUE(a.AcquireData(copy, true));
    // Counted while the copy is out, so its release must bring the number down by one.
    const std::size_t blocks = HeapBlockCount();
    s.WriteBudget = 10;
    // False means that the write-back was incomplete, not that the copy is still held. The caller
    // must not release it a second time.
    EXPECT_FALSE(a.ReleaseData(copy, true));
    EXPECT_EQ(HeapBlockCount(), blocks - 1);
}

// ---- comparing ------------------------------------------------------------------------------

TEST(AdapterCompare, HasFormat)
{
    TMemoryStream s;
    Fill(&s, WaveImage(kMono8, Ramp(10)));
    TWaveStreamAdapter a(&s);
    EXPECT_FALSE(a.HasFormat(nullptr));
    EXPECT_TRUE(a.HasFormat(a.GetWaveFormat()));
    WAVEFORMATEX w = kMono8;
    EXPECT_TRUE(a.HasFormat(&w));
    // Each pass changes one field of a matching record, so a field left out of the comparison is
    // named by the failing pass.
    for (int field = 0; field < 7; ++field) {
        WAVEFORMATEX d = kMono8;
        switch (field) {
        case 0: d.wFormatTag = 3; break;
        case 1: d.nChannels = 2; break;
        case 2: d.nSamplesPerSec += 1; break;
        case 3: d.nAvgBytesPerSec += 1; break;
        case 4: d.nBlockAlign = 2; break;
        case 5: d.wBitsPerSample = 16; break;
        // Nothing follows this record in memory, so the difference must be settled from the 18
        // fixed bytes, before any extra byte is read.
        case 6: d.cbSize = 2; break;
        }
        EXPECT_FALSE(a.HasFormat(&d)) << "field " << field;
    }
    TMemoryStream empty;
    TWaveStreamAdapter invalid(&empty);
    // Without a valid header there is no format, so no record can match.
    EXPECT_FALSE(invalid.HasFormat(&w));
}

TEST(AdapterCompare, ExtraBytesCountAndAreReadNoFurtherThanTheRecord)
{
    WAVEFORMATEX w = kMono8;
    w.cbSize = 2;
    std::uint8_t rec[20];
    std::memcpy(rec, &w, 18);
    rec[18] = 1;
    rec[19] = 2;
    TMemoryStream s;
    Fill(&s, WaveImage(w, Ramp(10), {}, RecordBytes(w, {1, 2})));
    TWaveStreamAdapter a(&s);
    EXPECT_TRUE(a.HasFormat(reinterpret_cast<WAVEFORMATEX*>(rec)));
    // Only the last extra byte differs now, which shows that the comparison runs to the end of the
    // record.
    rec[19] = 3;
    EXPECT_FALSE(a.HasFormat(reinterpret_cast<WAVEFORMATEX*>(rec)));

    // An 18-byte chunk whose cbSize claims 2 more bytes than the record holds.
    TMemoryStream t;
    Fill(&t, WaveImage(w, Ramp(10), {}, RecordBytes(w)));
    TWaveStreamAdapter b(&t);
    ASSERT_TRUE(b.GetIsValid());
    // The cached record is as long as the chunk in the stream, not as long as its cbSize claims.
    ASSERT_EQ(MemSize(b.GetWaveFormat()), 18u);
    rec[19] = 2;
    // The 18 bytes both records have are equal, but the two extra bytes cannot be compared without
    // reading past the cached block, so the answer is no.
    EXPECT_FALSE(b.HasFormat(reinterpret_cast<WAVEFORMATEX*>(rec)));
    // Such a record does not even match itself.
    EXPECT_FALSE(b.HasFormat(b.GetWaveFormat()));
    // Asked both ways round, since the short record may be on either side.
    EXPECT_FALSE(a.HasSameFormatAs(&b));
    EXPECT_FALSE(b.HasSameFormatAs(&a));
}

TEST(AdapterCompare, HasSameFormatAs)
{
    TMemoryStream s1, s2, s3, s4;
    Fill(&s1, WaveImage(kMono8, Ramp(10)));
    // 99 bytes against 10: the length of the payload has no part in the format.
    Fill(&s2, WaveImage(kMono8, Ramp(99)));
    Fill(&s3, WaveImage(Pcm(Stereo8bit22050Hz), Ramp(10)));
    TWaveStreamAdapter a(&s1), b(&s2), c(&s3), invalid(&s4);
    EXPECT_FALSE(a.HasSameFormatAs(nullptr));
    EXPECT_TRUE(a.HasSameFormatAs(&b));
    EXPECT_TRUE(a.HasSameFormatAs(&a));
    EXPECT_FALSE(a.HasSameFormatAs(&c));
    EXPECT_FALSE(a.HasSameFormatAs(&invalid));
    EXPECT_FALSE(invalid.HasSameFormatAs(&a));
}

// Two images and whether they count as the same. TrailingInB adds a chunk after the second
// payload, which must not influence the answer.
struct ContentCase {
    const char* Name;
    WAVEFORMATEX FormatA, FormatB;
    Bytes PayloadA, PayloadB;
    bool TrailingInB;
    bool Same;
};

class AdapterSameContent : public ::testing::TestWithParam<std::tuple<ContentCase, StreamKind>> {};

TEST_P(AdapterSameContent, ComparesFormatAndPayloadOnly)
{
    const auto& [c, kind] = GetParam();
    // The second stream is a memory stream in each case, so the file runs compare a copied payload
    // with one that may be used in place, and both ways round.
    StreamHolder ha(kind, "a.wav"), hb(StreamKind::Memory, "b.wav");
    Bytes trailing;
    PutChunk(trailing, "LIST", Bytes(6, 1));
    Fill(ha.Get(), WaveImage(c.FormatA, c.PayloadA));
    Fill(hb.Get(), WaveImage(c.FormatB, c.PayloadB, c.TrailingInB ? trailing : Bytes{}));
    TWaveStreamAdapter a(ha.Get()), b(hb.Get());
    // Reads both headers before the heap is counted, as each leaves a cached record behind.
    ASSERT_TRUE(a.GetIsValid() && b.GetIsValid());
    const std::size_t blocks = HeapBlockCount();
    EXPECT_EQ(a.HasSameContent(&b), c.Same);
    EXPECT_EQ(b.HasSameContent(&a), c.Same);
    EXPECT_EQ(HeapBlockCount(), blocks);  // every copy was given back
}

const Bytes kP = Ramp(101);
// Takes its argument by value, so kP stays as it is, and flips a single bit near the middle.
Bytes Changed(Bytes b)
{
    b[50] ^= 1;
    return b;
}

// EmptyPayloads expects true although AcquireData returns false for an empty payload, so that
// refusal must not count as a difference. Lengths uses the first 100 of the 101 bytes, where a
// comparison of the common part alone would find no difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterSameContent,
    ::testing::Combine(
        ::testing::Values(ContentCase{"EmptyPayloads", kMono8, kMono8, {}, {}, false, true},
                          ContentCase{"EqualWithTrailingChunk", kMono8, kMono8, kP, kP, true, true},
                          ContentCase{"TwoFormats", kMono8, Pcm(Mono8bit44100Hz), kP, kP, false, false},
                          ContentCase{"OneByteDiffers", kMono8, kMono8, kP, Changed(kP), false, false},
                          ContentCase{"Lengths", kMono8, kMono8, kP, Bytes(kP.begin(), kP.end() - 1), false,
                                      false}),
        ::testing::Values(StreamKind::Memory, StreamKind::File)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).Name) + KindName(std::get<1>(info.param));
    });

TEST(AdapterCompare, SameContentWithItselfAndNothingLeaks)
{
    for (StreamKind kind : {StreamKind::Memory, StreamKind::File}) {
        StreamHolder h(kind);
        Fill(h.Get(), WaveImage(kMono8, Ramp(77)));
        TWaveStreamAdapter a(h.Get());
        ASSERT_TRUE(a.GetIsValid());
        const std::size_t blocks = HeapBlockCount();
        // One adapter plays both sides here, so whatever it hands out for the two must be given
        // back as well.
        EXPECT_TRUE(a.HasSameContent(&a)) << KindName(kind);
        EXPECT_EQ(HeapBlockCount(), blocks);
        TMemoryStream none;
        TWaveStreamAdapter invalid(&none);
        // Being the same object is not enough; an invalid image has no content that could be
        // equal.
        EXPECT_FALSE(invalid.HasSameContent(&invalid));
        EXPECT_FALSE(a.HasSameContent(nullptr));
    }
}

// ---- loading and saving ---------------------------------------------------------------------

TEST(AdapterLoadSave, LoadFromStreamCopiesTheSourceFromItsStart)
{
    TMemoryStream src, own;
    const Bytes image = WaveImage(kMono8, Ramp(33));
    Fill(&src, image);
    Fill(&own, Bytes(500, 0xCC));
    ProbeAdapter a(&own);
    // Reads the header of the filler, which fails but leaves the cache fresh.
    ASSERT_FALSE(a.GetIsValid());
    int changing = 0, change = 0;
    a.OnChanging = [&](TObject*) { ++changing; };
    a.OnChange = [&](TObject*) { ++change; };

    // The load asks for the full size of the source but reads from where the source stands. At the
    // end nothing is left, so it raises; callers have to rewind first.
    src.SetPosition(src.Size());
    EXPECT_THROW(a.LoadFromStream(&src), EReadError);
    EXPECT_EQ(changing, 1);  // the cache was fresh (not valid, but read)

    src.SetPosition(0);
    a.LoadFromStream(&src);
    EXPECT_EQ(Contents(&own), image);
    EXPECT_EQ(a.SessionState(), wssIdle);
    EXPECT_TRUE(a.GetIsValid());
    EXPECT_EQ(a.GetDataSize(), 33u);
    EXPECT_EQ(change, 1);
    // The failed load left the cache stale: no second OnChanging.
    EXPECT_EQ(changing, 1);

    TMemoryStream empty;
    // An empty source is no error: it empties the adapter's stream, and the image is invalid
    // afterwards.
    a.LoadFromStream(&empty);
    EXPECT_EQ(own.Size(), 0);
    EXPECT_FALSE(a.GetIsValid());
    EXPECT_EQ(changing, 2);
}

TEST(AdapterLoadSave, LoadFromStreamEndsASessionWithoutCompletingIt)
{
    TMemoryStream src, own;
    const Bytes image = WaveImage(kMono8, Ramp(8));
    Fill(&src, image);
    ProbeAdapter a(&own);
    ASSERT_TRUE(a.StartWriting(&kMono8));
    a.LoadFromStream(&src);
    EXPECT_EQ(a.SessionState(), wssIdle);
    // Equal to the source byte for byte: no sizes or pad byte of the abandoned recording were
    // written into it.
    EXPECT_EQ(Contents(&own), image);
    EXPECT_EQ(a.WriteBytes("x", 1), -1);
    ASSERT_TRUE(a.StartReading());
    // The first load left the source at its end, so it is rewound for the second.
    src.SetPosition(0);
    a.LoadFromStream(&src);
    EXPECT_EQ(a.SessionState(), wssIdle);
    std::uint8_t byte = 0;
    EXPECT_EQ(a.ReadBytes(&byte, 1), -1);
}

TEST(AdapterLoadSave, LoadingAndSavingTheOwnStream)
{
    TMemoryStream own;
    const Bytes image = WaveImage(kMono8, Ramp(21));
    Fill(&own, image);
    ProbeAdapter a(&own);
    ASSERT_TRUE(a.StartReading());
    a.MarkStale();
    int change = 0;
    a.OnChange = [&](TObject*) { ++change; };
    // Source and destination are one stream. Emptying it before the copy, as for a foreign source,
    // would lose the image.
    a.LoadFromStream(&own);
    EXPECT_EQ(Contents(&own), image);
    EXPECT_EQ(a.SessionState(), wssIdle);
    // The event has come from within the load, before a getter asks for anything.
    EXPECT_EQ(change, 1);
    EXPECT_TRUE(a.GetIsValid());

    a.SaveToStream(&own);
    EXPECT_EQ(Contents(&own), image);

    // Assign from the adapter itself, and from another adapter on the same stream.
    TWaveStreamAdapter twin(&own);
    a.Assign(&a);
    // The two adapters differ but share a stream, so comparing the adapters alone would not notice
    // that the data is its own source.
    a.Assign(&twin);
    EXPECT_EQ(Contents(&own), image);
    EXPECT_TRUE(a.GetIsValid());
    EXPECT_EQ(a.GetDataSize(), 21u);
}

TEST(AdapterLoadSave, SaveToStreamWritesFromTheDestinationsPosition)
{
    TMemoryStream own, dest;
    const Bytes image = WaveImage(kMono8, Ramp(21));
    Fill(&own, image);
    TWaveStreamAdapter a(&own);
    Fill(&dest, Bytes(10, 7));
    dest.SetPosition(10);
    // The position of the adapter's own stream does not matter: the image is saved from its first
    // byte.
    own.SetPosition(30);
    a.SaveToStream(&dest);
    Bytes expect(10, 7);
    expect.insert(expect.end(), image.begin(), image.end());
    EXPECT_EQ(Contents(&dest), expect);

    // Not emptied, not cut: bytes beyond the copied length stay.
    Fill(&dest, Bytes(200, 7));
    dest.SetPosition(0);
    a.SaveToStream(&dest);
    expect = image;
    // The image takes 46 + 21 + 1 = 68 bytes, and the other 132 keep the old value.
    expect.resize(200, 7);
    EXPECT_EQ(Contents(&dest), expect);
}

TEST(AdapterLoadSave, AssignFromAnotherAdapter)
{
    TMemoryStream s1;
    Fill(&s1, WaveImage(kMono8, Ramp(21)));
    StreamHolder h(StreamKind::File);
    TWaveStreamAdapter source(&s1), a(h.Get());
    // Assign starts from the beginning wherever the source stands, unlike LoadFromStream. It
    // leaves the source at its end.
    s1.SetPosition(5);
    a.Assign(&source);
    EXPECT_EQ(Contents(h.Get()), Contents(&s1));
    EXPECT_EQ(s1.Position(), s1.Size());
    EXPECT_TRUE(a.HasSameContent(&source));
}

TEST(AdapterLoadSave, AssignFromAnythingElseRaises)
{
    TMemoryStream s;
    TWaveStreamAdapter a(&s);
    try {
        a.Assign(nullptr);
        // Reached only if Assign returns, and ends the test there.
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a nil to a TWaveStreamAdapter");
    }
    // The message names the class of the object passed in, so a local class with a name of its own
    // is used.
    class TOther : public TPersistent {} other;
    try {
        a.Assign(&other);
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TOther to a TWaveStreamAdapter");
    }
}

TEST(AdapterLoadSave, FilesRoundTrip)
{
    TempFile file;
    TMemoryStream s1, s2;
    Bytes trailing;
    PutChunk(trailing, "LIST", Bytes(3, 1));
    Fill(&s1, WaveImage(kMono8, Ramp(21), trailing));
    TWaveStreamAdapter a(&s1), b(&s2);
    a.SaveToFile(file.Path());
    // The whole stream is saved, with the LIST chunk behind the samples, and not just the part the
    // header describes.
    EXPECT_EQ(std::filesystem::file_size(file.Path()), static_cast<std::uintmax_t>(s1.Size()));
    b.LoadFromFile(file.Path());
    EXPECT_EQ(Contents(&s2), Contents(&s1));
    EXPECT_TRUE(b.GetIsValid());

    // A shorter save truncates what the file held.
    TMemoryStream s3;
    Fill(&s3, WaveImage(kMono8, Ramp(3)));
    TWaveStreamAdapter c(&s3);
    c.SaveToFile(file.Path());
    // Fails if the longer file of the first save was merely overwritten from its start.
    EXPECT_EQ(std::filesystem::file_size(file.Path()), static_cast<std::uintmax_t>(s3.Size()));
}

TEST(AdapterLoadSave, FileErrorsChangeNothing)
{
    TempFile file;
    TMemoryStream s;
    const Bytes image = WaveImage(kMono8, Ramp(21));
    Fill(&s, image);
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.GetIsValid());
    int events = 0;
    // One handler for both events: any event at all would break the promise that a failed open
    // changes nothing.
    a.OnChanging = a.OnChange = [&](TObject*) { ++events; };
    // The file has to be opened before the stream or the cache is touched, or a wrong path would
    // cost the image in memory.
    EXPECT_THROW(a.LoadFromFile(file.Dir() + "/missing.wav"), EFOpenError);
    EXPECT_THROW(a.SaveToFile(file.Dir() + "/no/such/folder.wav"), EFCreateError);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(Contents(&s), image);
    EXPECT_TRUE(a.GetIsValid());
}

}  // namespace
