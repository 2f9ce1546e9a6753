// Joining adapters one after another and mixing them into one.
#include <gtest/gtest.h>

#include <deque>

#include "StorageSupport.h"

using namespace storage_test;

namespace {

const WAVEFORMATEX kFmt = Pcm(Mono8Bit8000Hz);  // 8 bytes per millisecond
const WAVEFORMATEX k16 = Pcm(Mono16bit8000Hz);

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// A starts out on a stream with 16 bytes of data, so that a refusal has something to preserve and
// a success something to replace. Its stream varies with the parameter, while the sources always
// lie in memory.
class JoinMix : public ::testing::TestWithParam<StreamKind> {
protected:
    void SetUp() override { Fill(S, WaveImage(kFmt, Ramp(16, 200))); ASSERT_TRUE(A.GetIsValid()); }
    // A source adapter on a memory stream of its own.
    TWaveStreamAdapter* Source(const Bytes& image)
    {
        Streams.emplace_back();
        Fill(&Streams.back(), image);
        Adapters.emplace_back(&Streams.back());
        return &Adapters.back();
    }
    // The argument is evaluated before the body, so the operation has already run when the stream
    // is compared. Keep must have been called earlier in the test, or Before is still empty.
    void ExpectUnchangedBy(bool result)
    {
        EXPECT_FALSE(result);
        EXPECT_EQ(Contents(S), Before);
    }
    void Keep() { Before = Contents(S); }

    StreamHolder Holder{GetParam()};
    TStream* S = Holder.Get();
    TWaveStreamAdapter A{S};
    // Deques, because adding at the end does not move existing elements: the adapters point to the
    // streams, and the tests hold pointers to the adapters. Streams is declared first so that it
    // outlives Adapters.
    std::deque<TMemoryStream> Streams;
    std::deque<TWaveStreamAdapter> Adapters;
    Bytes Before;
};

TEST_P(JoinMix, NoSources)
{
    Keep();
    ExpectUnchangedBy(A.JoinAdapters({}, 10));
    ExpectUnchangedBy(A.MixAdapters({}));
}

TEST_P(JoinMix, JoinWithAndWithoutGap)
{
    const Bytes p1 = Ramp(21, 1), p2 = Ramp(30, 2), p3 = Ramp(8, 3);
    auto* s1 = Source(WaveImage(kFmt, p1));
    auto* s2 = Source(WaveImage(kFmt, p2));
    auto* s3 = Source(WaveImage(kFmt, p3));

    EXPECT_TRUE(A.JoinAdapters({s1}, 50));  // one source: no gap at all
    EXPECT_EQ(Contents(S), WaveImage(kFmt, p1));
    EXPECT_TRUE(A.JoinAdapters({s1, s2, s3}, 0));
    EXPECT_EQ(Contents(S), WaveImage(kFmt, Cat({p1, p2, p3})));
    // Gaps go between sources only, not before the first or after the last: 2 ms are 16 bytes,
    // twice, for 21 + 16 + 30 + 16 + 8 = 91 bytes.
    EXPECT_TRUE(A.JoinAdapters({s1, s2, s3}, 2));
    const Bytes gap(16, 0x7F);
    EXPECT_EQ(Contents(S), WaveImage(kFmt, Cat({p1, gap, p2, gap, p3})));
    EXPECT_TRUE(A.JoinAdapters({s2, s2}, 0));  // a source may come twice
    EXPECT_EQ(Payload(A), Cat({p2, p2}));
}

TEST_P(JoinMix, JoinWithAGapOfLessThanOneBlock)
{
    WAVEFORMATEX slow = k16;
    slow.nSamplesPerSec = 100;
    slow.nAvgBytesPerSec = 200;
    auto* s1 = Source(WaveImage(slow, Ramp(4, 1)));
    auto* s2 = Source(WaveImage(slow, Ramp(4, 2)));
    // 1 ms is 0.2 bytes here, less than a 2-byte block, so the gap comes to nothing and the join
    // still succeeds.
    EXPECT_TRUE(A.JoinAdapters({s1, s2}, 1));
    EXPECT_EQ(Payload(A), Cat({Ramp(4, 1), Ramp(4, 2)}));
}

TEST_P(JoinMix, JoinRefusalsBeforeAnythingIsWritten)
{
    WAVEFORMATEX adpcm = k16;
    adpcm.wFormatTag = 2;
    auto* good = Source(WaveImage(kFmt, Ramp(10)));
    auto* invalid = Source(Bytes(20, 'x'));
    auto* n1 = Source(WaveImage(adpcm, Ramp(10)));
    auto* n2 = Source(WaveImage(adpcm, Ramp(12)));
    TWaveStreamAdapter twin(S);
    Keep();
    // An unusable first source is noticed before writing starts. In a later place it is found only
    // on its turn, as JoinStopsAtASourceWithoutData shows.
    ExpectUnchangedBy(A.JoinAdapters({invalid, good}, 0));
    ExpectUnchangedBy(A.JoinAdapters({nullptr, good}, 0));
    ExpectUnchangedBy(A.JoinAdapters({n1, n2}, 10));  // no silence in that format
    ExpectUnchangedBy(A.JoinAdapters({good, good}, 0x80000000u));
    // The rewrite would empty the very stream they read from.
    ExpectUnchangedBy(A.JoinAdapters({good, &A}, 0));
    ExpectUnchangedBy(A.JoinAdapters({&twin}, 0));
    ASSERT_TRUE(A.StartReading());
    ExpectUnchangedBy(A.JoinAdapters({good}, 0));
    A.FinishReading();

    EXPECT_TRUE(A.JoinAdapters({n1, n2}, 0));  // without a gap the format does not matter
    EXPECT_EQ(Payload(A), Cat({Ramp(10), Ramp(12)}));
}

TEST_P(JoinMix, JoinStopsAtASourceWithoutData)
{
    const Bytes p1 = Ramp(10, 1);
    auto* s1 = Source(WaveImage(kFmt, p1));
    auto* empty = Source(WaveImage(kFmt, {}));
    auto* invalid = Source(Bytes(5, 'x'));
    for (auto* bad : {empty, invalid}) {
        // False does not mean unchanged here. The 10 bytes of s1 and the 8 of the gap are written
        // before the second source is looked at; the third is not reached. What remains is still a
        // valid image of 18 data bytes.
        EXPECT_FALSE(A.JoinAdapters({s1, bad, s1}, 1));
        EXPECT_TRUE(A.GetIsValid());
        EXPECT_EQ(Payload(A), Cat({p1, Bytes(8, 0x7F)}));  // what came before, the gap included
    }
}

TEST_P(JoinMix, JoinKeepsTheDataOfOtherFormatsUnchanged)
{
    const Bytes p1 = Ramp(10, 1), p2 = Ramp(12, 2);
    auto* s1 = Source(WaveImage(kFmt, p1));
    auto* s2 = Source(WaveImage(Pcm(Stereo16bit48000Hz), p2));
    // The first source sets the format, and later data is appended raw. The 12 bytes of p2, three
    // 16-bit stereo frames, become 12 mono samples.
    EXPECT_TRUE(A.JoinAdapters({s1, s2}, 0));
    EXPECT_EQ(Contents(S), WaveImage(kFmt, Cat({p1, p2})));
}

TEST_P(JoinMix, MixAveragesOverAllSources)
{
    auto* a = Source(WaveImage(kFmt, {200, 100}));
    auto* b = Source(WaveImage(kFmt, {100}));
    // The divisor is the number of sources, also where one has run out; its missing samples count
    // as the midpoint 128. So (200 + 100) / 2 = 150 and (100 + 128) / 2 = 114.
    EXPECT_TRUE(A.MixAdapters({a, b}));
    EXPECT_EQ(Contents(S), WaveImage(kFmt, {150, 114}));
    EXPECT_TRUE(A.MixAdapters({b}));
    EXPECT_EQ(Payload(A), Bytes{100});

    auto* c = Source(WaveImage(k16, {0xE8, 0x03, 0xB8, 0x0B}));  // 1000, 3000
    auto* d = Source(WaveImage(k16, {0x18, 0xFC}));              // -1000
    // In 16-bit data the missing sample counts as 0: (1000 - 1000) / 2 = 0 and (3000 + 0) / 2 =
    // 1500.
    EXPECT_TRUE(A.MixAdapters({c, d}));
    EXPECT_EQ(Contents(S), WaveImage(k16, {0x00, 0x00, 0xDC, 0x05}));  // 0, 1500
}

TEST_P(JoinMix, MixOfSourcesWithoutData)
{
    auto* e1 = Source(WaveImage(kFmt, {}));
    auto* e2 = Source(WaveImage(kFmt, {}));
    // Unlike a join, a mix accepts sources without data and writes an image with an empty data
    // chunk.
    EXPECT_TRUE(A.MixAdapters({e1, e2}));
    EXPECT_TRUE(A.GetIsValid());
    EXPECT_EQ(Contents(S), WaveImage(kFmt, {}));
    // A source without data counts as silence beside one with data.
    auto* p = Source(WaveImage(kFmt, {228, 28}));
    // (228 + 128) / 2 = 178 and (28 + 128) / 2 = 78.
    EXPECT_TRUE(A.MixAdapters({p, e1}));
    EXPECT_EQ(Payload(A), (Bytes{178, 78}));
}

TEST_P(JoinMix, MixRefusalsChangeNothing)
{
    auto* a = Source(WaveImage(kFmt, {200, 100}));
    auto* other = Source(WaveImage(Pcm(Mono8bit11025Hz), {1}));
    auto* invalid = Source(Bytes(10, 'x'));
    WAVEFORMATEX adpcm = k16;
    adpcm.wFormatTag = 2;
    auto* n1 = Source(WaveImage(adpcm, Ramp(10)));
    // Has the sources examined up front, so that anything they keep from it is part of the block
    // count below.
    for (auto* x : {a, other, invalid, n1})
        x->GetIsValid();
    Keep();
    const std::size_t blocks = HeapBlockCount();
    ExpectUnchangedBy(A.MixAdapters({other, a}));
    ExpectUnchangedBy(A.MixAdapters({a, other}));
    ExpectUnchangedBy(A.MixAdapters({a, a, invalid}));
    ExpectUnchangedBy(A.MixAdapters({invalid, a}));
    ExpectUnchangedBy(A.MixAdapters({a, nullptr}));
    // Equal formats are not enough; the samples must also be of a kind that can be averaged.
    ExpectUnchangedBy(A.MixAdapters({n1, n1}));
    EXPECT_EQ(HeapBlockCount(), blocks);
    ASSERT_TRUE(A.StartReading());
    ExpectUnchangedBy(A.MixAdapters({a}));
    A.FinishReading();
}

TEST_P(JoinMix, MixWithItselfAmongTheSources)
{
    const Bytes own = {10, 20, 30, 40};
    Fill(S, WaveImage(kFmt, own));
    // SetUp already had A read the old image, so it must be told that the stream was replaced.
    A.MarkStale();
    auto* b = Source(WaveImage(kFmt, {30, 40}));
    // A mix may read from the stream it replaces, which a join refuses. b ends after two samples:
    // 20, 30, then (30 + 128) / 2 = 79 and (40 + 128) / 2 = 84.
    EXPECT_TRUE(A.MixAdapters({&A, b}));
    EXPECT_EQ(Contents(S), WaveImage(kFmt, {20, 30, 79, 84}));
    EXPECT_TRUE(A.MixAdapters({&A}));
    EXPECT_EQ(Payload(A), (Bytes{20, 30, 79, 84}));
    TWaveStreamAdapter twin(S);
    EXPECT_TRUE(A.MixAdapters({b, &twin}));
    // Mixed from the previous result; (79 + 128) / 2 = 103.5 is cut to 103.
    EXPECT_EQ(Payload(A), (Bytes{25, 35, 103, 106}));
}

TEST_P(JoinMix, ASourceWhoseDataCannotBeReadIsNoMix)
{
    auto* a = Source(WaveImage(kFmt, {200, 100}));
    auto* damaged = Source(ShortImage(kFmt, Ramp(4), 0x40000000u));
    const Bytes before = Contents(S);
    // A source that fails while being read must be discovered before the target is rewritten; no
    // partial result is left, as there is after a failed join.
    EXPECT_FALSE(A.MixAdapters({a, damaged}));
    EXPECT_EQ(Contents(S), before);
}

TEST_P(JoinMix, AByteRateBeyondTheArithmeticMakesNoGap)
{
    WAVEFORMATEX w = kFmt;
    w.nAvgBytesPerSec = 0xFFCB0000u;  // a damaged header
    auto* s1 = Source(WaveImage(w, Ramp(4)));
    auto* s2 = Source(WaveImage(w, Ramp(4)));
    Keep();
    // The gap cannot be turned into bytes with this rate, so the join is refused up front. With a
    // gap of 0 the rate is not needed.
    ExpectUnchangedBy(A.JoinAdapters({s1, s2}, 1));
    EXPECT_TRUE(A.JoinAdapters({s1, s2}, 0));
}

TEST_P(JoinMix, NothingLeaks)
{
    auto* a = Source(WaveImage(kFmt, Ramp(50)));
    auto* b = Source(WaveImage(kFmt, Ramp(70)));
    ASSERT_TRUE(a->GetIsValid() && b->GetIsValid());
    const std::size_t blocks = HeapBlockCount();
    EXPECT_TRUE(A.JoinAdapters({a, b, a}, 3));
    EXPECT_TRUE(A.MixAdapters({a, b, &A}));
    // The refused join is counted too, so the early exit must release as much as the successful
    // calls.
    EXPECT_FALSE(A.JoinAdapters({a, &A}, 3));
    EXPECT_EQ(HeapBlockCount(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Streams, JoinMix, ::testing::Values(StreamKind::Memory, StreamKind::File),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
