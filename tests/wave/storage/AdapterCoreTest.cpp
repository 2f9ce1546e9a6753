// Construction, the header cache and its events, and the writing and reading sessions.
#include <gtest/gtest.h>

#include "StorageSupport.h"

using namespace storage_test;

namespace {

// Counts the two notifications of one adapter. Attach replaces both handlers, and they refer back
// to this log and to the adapter, so neither may move while events can fire.
struct EventLog {
    int Changing = 0;
    int Change = 0;
    void Attach(TWaveStreamAdapter& a)
    {
        // OnChanging marks the loss of a fresh cached header; on a cache that is already stale it
        // stays silent.
        a.OnChanging = [this, &a](TObject* s) {
            EXPECT_EQ(s, &a);
            ++Changing;
        };
        // OnChange follows a read of the header, whether or not that read found a valid one.
        a.OnChange = [this, &a](TObject* s) {
            EXPECT_EQ(s, &a);
            ++Change;
        };
    }
};

TEST(AdapterCache, NewAdapterOnEmptyStreamReadsOnlyAtTheFirstGetter)
{
    TMemoryStream s;
    ProbeAdapter a(&s);
    EventLog log;
    log.Attach(a);
    EXPECT_TRUE(a.IsStale());
    EXPECT_EQ(log.Change, 0);  // construction reads nothing

    // The first getter triggers the read. It fails on an empty stream, yet OnChange still fires
    // and the result is cached as invalid.
    EXPECT_FALSE(a.GetIsValid());
    EXPECT_EQ(log.Change, 1);
    EXPECT_EQ(a.GetDataSize(), 0u);
    EXPECT_EQ(a.GetDataOffset(), 0u);
    EXPECT_EQ(a.GetDurationMs(), 0);
    EXPECT_EQ(a.GetWaveFormat(), nullptr);
    // Reading needs a valid header, and the cached failure is enough to refuse.
    EXPECT_FALSE(a.StartReading());
    EXPECT_EQ(log.Change, 1);  // a failed read is not repeated until something marks the cache stale
    EXPECT_EQ(log.Changing, 0);
    EXPECT_EQ(a.DurationToBytes(1000), 0u);  // no record to scale by
}

TEST(AdapterCache, ConstructionNeitherReadsNorMovesTheStream)
{
    const WAVEFORMATEX w = Pcm(Mono8bit22050Hz);
    TMemoryStream s;
    Fill(&s, WaveImage(w, Ramp(10)));
    // A position inside the header, neither start nor end, so a seek or a read by the constructor
    // would show.
    s.SetPosition(7);
    ProbeAdapter a(&s);
    EXPECT_EQ(s.Position(), 7);
    EXPECT_TRUE(a.IsStale());
    EXPECT_EQ(a.SessionState(), wssIdle);
}

TEST(AdapterCache, GettersOfAValidImage)
{
    const WAVEFORMATEX w = Pcm(Stereo16bit44100Hz);
    TMemoryStream s;
    // 1764 bytes at 4 bytes a frame are 441 frames, which last 10 ms at 44100 Hz.
    Fill(&s, WaveImage(w, Ramp(1764)));
    TWaveStreamAdapter a(&s);
    EXPECT_TRUE(a.GetIsValid());
    EXPECT_EQ(a.GetDataSize(), 1764u);
    EXPECT_EQ(a.GetDataOffset(), 46u);
    EXPECT_EQ(a.GetDurationMs(), 10);
    ASSERT_NE(a.GetWaveFormat(), nullptr);
    // The record's fields up to and including cbSize take 18 bytes. Padding that a compiler might
    // add behind them is not compared.
    EXPECT_EQ(std::memcmp(a.GetWaveFormat(), &w, 18), 0);
    EXPECT_EQ(a.DurationToBytes(10), 1764u);
    EXPECT_EQ(a.DurationToBytes(1), 176u);  // 176.4 rounded, then down to a block of 4
}

TEST(AdapterCache, MarkStaleRereadsWithoutAnEventOfItsOwn)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    TMemoryStream s;
    Fill(&s, WaveImage(w, Ramp(8)));
    ProbeAdapter a(&s);
    EventLog log;
    log.Attach(a);
    ASSERT_TRUE(a.GetIsValid());
    EXPECT_EQ(log.Change, 1);

    // The holder rewrites the stream behind the adapter's back.
    Fill(&s, WaveImage(w, Ramp(80)));
    EXPECT_EQ(a.GetDataSize(), 8u);  // the cache is fresh: nothing is read
    // Marking only drops the cache. The next getter does the reading, and its OnChange is the one
    // event of the whole step.
    a.MarkStale();
    EXPECT_EQ(log.Changing, 0);
    EXPECT_EQ(a.GetDataSize(), 80u);
    EXPECT_EQ(log.Change, 2);
}

TEST(AdapterCache, AFailedReadAfterAValidOneHidesTheOldValues)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    TMemoryStream s;
    Fill(&s, WaveImage(w, Ramp(8)));
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.GetIsValid());
    // Four bytes cannot even hold a RIFF header, so the next read must fail.
    Fill(&s, Bytes{'n', 'o', 'p', 'e'});
    a.MarkStale();
    EXPECT_FALSE(a.GetIsValid());
    // The values of the earlier good read may not leak through: after a failed read each getter
    // gives its empty answer, 0 or null.
    EXPECT_EQ(a.GetDataSize(), 0u);
    EXPECT_EQ(a.GetDataOffset(), 0u);
    EXPECT_EQ(a.GetWaveFormat(), nullptr);
    EXPECT_EQ(a.GetDurationMs(), 0);
    EXPECT_EQ(a.DurationToBytes(1000), 0u);
}

// ---- writing --------------------------------------------------------------------------------

TEST(AdapterWriting, StartWritingEmptiesTheStreamAndWritesTheHeader)
{
    const WAVEFORMATEX w = Pcm(Mono8bit22050Hz);
    TMemoryStream s;
    // Old content longer than the new header: any byte that survived the emptying would show in
    // the comparison below.
    Fill(&s, Bytes(1000, 0xEE));
    ProbeAdapter a(&s);
    ASSERT_TRUE(a.StartWriting(&w));
    EXPECT_EQ(a.SessionState(), wssWriting);
    // The writing session knows its payload position at once, while the public getter further down
    // still answers 0 for want of a valid cached header.
    EXPECT_EQ(a.RawDataOffset(), 46u);

    Bytes expect;
    PutId(expect, "RIFF");
    // Both sizes stay 0 until the first block arrives.
    Put32(expect, 0);
    PutId(expect, "WAVE");
    PutId(expect, "fmt ");
    // The "fmt " chunk holds the 18-byte record, which gives a payload offset of 12 + 8 + 18 + 8 =
    // 46.
    Put32(expect, 18);
    const Bytes rec = RecordBytes(w);
    expect.insert(expect.end(), rec.begin(), rec.end());
    PutId(expect, "data");
    Put32(expect, 0);
    EXPECT_EQ(Contents(&s), expect);
    // Writing: the getters report the cache as StartWriting left it.
    EXPECT_FALSE(a.GetIsValid());
    EXPECT_EQ(a.GetDataOffset(), 0u);
    a.FinishWriting();
}

// One recording as a list of block lengths, with the RIFF size and stream size it must end with.
// The RIFF size is the stream size less the 8 bytes of the RIFF chunk's own head.
struct WriteCase {
    const char* Name;
    std::vector<int> Blocks;
    std::uint32_t RiffSize;
    std::size_t StreamSize;
};

// Each block list runs on a memory stream and on a file stream, since emptying, seeking and
// writing must work alike on both.
class AdapterWritingSizes : public ::testing::TestWithParam<std::tuple<WriteCase, StreamKind>> {};

TEST_P(AdapterWritingSizes, FinishWritingCompletesTheImage)
{
    const auto& [c, kind] = GetParam();
    const WAVEFORMATEX w = Pcm(Mono8bit22050Hz);
    StreamHolder holder(kind);
    TStream* s = holder.Get();
    Fill(s, Bytes(1000, 0xEE));
    TWaveStreamAdapter a(s);
    ASSERT_TRUE(a.StartWriting(&w));
    Bytes payload;
    std::uint8_t seed = 1;
    for (int n : c.Blocks) {
        const Bytes block = Ramp(n, seed++);
        // A block of zero bytes is accepted and returns 0, not -1; the "ZeroBlocks" image must
        // equal the "Empty" one.
        EXPECT_EQ(a.WriteBytes(block.data(), n), n);
        payload.insert(payload.end(), block.begin(), block.end());
    }
    EXPECT_TRUE(a.FinishWriting());

    const Bytes all = Contents(s);
    ASSERT_EQ(all.size(), c.StreamSize);
    EXPECT_EQ(Get32(all, 4), c.RiffSize);
    // The data size leaves the pad byte out while the RIFF size counts it. For 221 payload bytes
    // the stream is 46 + 221 + 1 = 268 long, the RIFF size 260 and the data size 221.
    EXPECT_EQ(Get32(all, 42), payload.size());
    EXPECT_EQ(Bytes(all.begin() + 46, all.begin() + 46 + payload.size()), payload);
    if (payload.size() & 1) {
        EXPECT_EQ(all.back(), 0);
    }
    // FinishWriting leaves the adapter describing the finished image, with no MarkStale from the
    // caller.
    EXPECT_TRUE(a.GetIsValid());
    EXPECT_EQ(a.GetDataSize(), payload.size());
    EXPECT_EQ(a.GetDataOffset(), 46u);
    EXPECT_EQ(a.GetDurationMs(), BytesToDuration(&w, static_cast<LONG>(payload.size())));
    ASSERT_NE(a.GetWaveFormat(), nullptr);
    EXPECT_EQ(std::memcmp(a.GetWaveFormat(), &w, 18), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AdapterWritingSizes,
    ::testing::Combine(::testing::Values(WriteCase{"Odd", {100, 100, 21}, 260, 268},
                                         WriteCase{"Even", {100, 120}, 258, 266},
                                         WriteCase{"Empty", {}, 38, 46},
                                         WriteCase{"ZeroBlocks", {0, 0}, 38, 46}),
                       ::testing::Values(StreamKind::Memory, StreamKind::File)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).Name) + KindName(std::get<1>(info.param));
    });

TEST(AdapterWriting, RecordWithExtraBytesIsWrittenWholeAndReadBack)
{
    WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    w.cbSize = 1;
    // The extra byte announced by cbSize lies directly behind the 18 bytes of the record, so the
    // adapter has to go by cbSize and not by a fixed record size.
    std::uint8_t rec[19];
    std::memcpy(rec, &w, 18);
    rec[18] = 0xAB;
    TMemoryStream s;
    ProbeAdapter a(&s);
    ASSERT_TRUE(a.StartWriting(reinterpret_cast<WAVEFORMATEX*>(rec)));
    // A 19-byte record is padded to 20, so the payload starts at 12 + 8 + 20 + 8 = 48.
    EXPECT_EQ(a.RawDataOffset(), 48u);  // odd "fmt " chunk plus its pad byte
    const Bytes payload = Ramp(6);
    a.WriteBytes(payload.data(), 6);
    a.FinishWriting();
    ASSERT_TRUE(a.GetIsValid());
    EXPECT_EQ(a.GetDataOffset(), 48u);
    EXPECT_EQ(std::memcmp(a.GetWaveFormat(), rec, 19), 0);
    // The cached record needs a memory block that holds the extra byte too, or reading it would
    // run past the end.
    EXPECT_GE(MemSize(a.GetWaveFormat()), 19u);
}

TEST(AdapterWriting, TheCallersRecordIsNotKept)
{
    WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    TMemoryStream s;
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.StartWriting(&w));
    w.nChannels = 7;  // the caller reuses its record at once
    a.FinishWriting();
    // The session works from what it took at StartWriting, so the change to 7 channels does not
    // reach the result.
    EXPECT_EQ(a.GetWaveFormat()->nChannels, 1);
}

TEST(AdapterWriting, EventsFireOncePerChangeAndPerRead)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    TMemoryStream s;
    TWaveStreamAdapter a(&s);
    EventLog log;
    log.Attach(a);
    // A new adapter is stale already: no OnChanging.
    ASSERT_TRUE(a.StartWriting(&w));
    EXPECT_EQ(log.Changing, 0);
    a.FinishWriting();
    // FinishWriting reads the finished header itself, which fires OnChange. The getter that
    // follows finds a fresh cache and adds no event.
    EXPECT_EQ(log.Change, 1);
    ASSERT_TRUE(a.GetIsValid());
    EXPECT_EQ(log.Change, 1);

    // On a fresh cache it fires once, after the header is in the stream.
    std::size_t seenSize = 0;
    // Replaces the handler set by Attach, so the count goes on in the same log.
    a.OnChanging = [&](TObject*) {
        ++log.Changing;
        seenSize = static_cast<std::size_t>(s.Size());
    };
    ASSERT_TRUE(a.StartWriting(&w));
    EXPECT_EQ(log.Changing, 1);
    EXPECT_EQ(seenSize, 46u);
    a.FinishWriting();
    EXPECT_EQ(log.Change, 2);
}

TEST(AdapterWriting, MarkStaleBeforeWritingKeepsReportingThePreviousHeader)
{
    // The previous image has a two-byte extra block, so its payload starts at 48.
    WAVEFORMATEX old = Pcm(Mono8Bit8000Hz);
    old.cbSize = 2;
    const Bytes fmt = RecordBytes(old, {1, 2});
    TMemoryStream s;
    // The two extra bytes make the record 20 bytes long: 12 + 8 + 20 + 8 = 48.
    Fill(&s, WaveImage(old, Ramp(30), {}, fmt));
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.GetIsValid());
    ASSERT_EQ(a.GetDataOffset(), 48u);
    a.MarkStale();
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    ASSERT_TRUE(a.StartWriting(&w));
    // No getter reads the stream during a writing session, even with a stale cache. Valid flag,
    // size and format are therefore those of the previous image, and only the offset is already
    // that of the new one.
    EXPECT_TRUE(a.GetIsValid());
    EXPECT_EQ(a.GetDataSize(), 30u);
    EXPECT_EQ(a.GetDataOffset(), 46u);  // the new payload position
    EXPECT_EQ(a.GetWaveFormat()->cbSize, 2);
    a.FinishWriting();
    // Once the session ends, the header is read again and the old values are gone.
    EXPECT_EQ(a.GetWaveFormat()->cbSize, 0);
    EXPECT_EQ(a.GetDataSize(), 0u);
}

TEST(AdapterWriting, NullRecordIsRefused)
{
    TMemoryStream s;
    Fill(&s, Bytes(10, 1));
    ProbeAdapter a(&s);
    EXPECT_FALSE(a.StartWriting(nullptr));
    EXPECT_EQ(a.SessionState(), wssIdle);
    // The refusal comes before the stream is emptied, so the content survives.
    EXPECT_EQ(Contents(&s), Bytes(10, 1));
}

// A recording cut off at any moment must be a file: its sizes follow the first block, then
// every second of audio.
TEST(AdapterWriting, SizesFollowTheFirstBlockAndThenEverySecondOfAudio)
{
    // The rate sets the update interval: the sizes are rewritten once 8000 bytes have gathered
    // since the last update.
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);  // 8000 bytes a second
    TMemoryStream s;
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.StartWriting(&w));
    EXPECT_EQ(Get32(Contents(&s), 4), 0u);  // no block yet: the sizes of a running recording
    const Bytes b = Ramp(100);
    // Offset 4 holds the RIFF size and offset 42 the data size, the last field before the payload
    // at 46.
    auto sizes = [&] {
        const Bytes all = Contents(&s);
        return std::make_pair(Get32(all, 4), Get32(all, 42));
    };
    // The first block is announced at once, whatever its length, so that even a very short
    // recording can be read.
    ASSERT_EQ(a.WriteBytes(b.data(), 100), 100);
    EXPECT_EQ(sizes(), std::make_pair(46u + 100 - 8, 100u));
    for (int i = 0; i < 79; ++i) ASSERT_EQ(a.WriteBytes(b.data(), 100), 100);
    EXPECT_EQ(sizes(), std::make_pair(46u + 100 - 8, 100u));  // 7900 bytes unannounced: not yet
    // The block that brings the unannounced bytes from 7900 to 8000 triggers the update, and the
    // sizes then cover all 8100.
    ASSERT_EQ(a.WriteBytes(b.data(), 100), 100);
    EXPECT_EQ(sizes(), std::make_pair(46u + 8100 - 8, 8100u));  // a second's worth
    ASSERT_EQ(a.WriteBytes(b.data(), 100), 100);
    // A second adapter on the running recording sees a valid file that ends at the last update.
    // The 100 bytes written since are in the stream but not yet announced.
    TWaveStreamAdapter reader(&s);
    EXPECT_TRUE(reader.GetIsValid());
    EXPECT_EQ(reader.GetDataSize(), 8100u);
    EXPECT_EQ(s.Size(), 46 + 8200);  // nothing but the blocks themselves
    a.FinishWriting();
    // Finishing announces the rest without waiting for a full second.
    EXPECT_EQ(sizes(), std::make_pair(46u + 8200 - 8, 8200u));
}

// A full disk in the middle of a block: the file ends on the last whole block, the sizes say
// so, and what follows goes on from there.
TEST(AdapterWriting, AWriteThatFallsShortLeavesWholeBlocksAndMatchingSizes)
{
    const WAVEFORMATEX w = Pcm(Stereo16bit8000Hz);  // 4-byte blocks
    FaultyStream s;
    // The limit falls 3 bytes into a 4-byte frame, so a plain short write would leave a torn frame
    // behind.
    s.SizeLimit = 46 + 1000 + 3;
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.StartWriting(&w));
    const Bytes b = Ramp(300);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(a.WriteBytes(b.data(), 300), 300);
    EXPECT_EQ(a.WriteBytes(b.data(), 300), 100);  // 103 got through, 100 of them whole blocks
    const Bytes all = Contents(&s);
    // The 3 bytes of the torn frame were cut from the stream again. Left there, they would shift
    // each later sample.
    ASSERT_EQ(all.size(), 46u + 1000);
    // A short write updates the sizes at once, although less than a second has gathered since the
    // last update.
    EXPECT_EQ(Get32(all, 4), 46u + 1000 - 8);
    EXPECT_EQ(Get32(all, 42), 1000u);
    EXPECT_EQ(a.WriteBytes(b.data(), 300), 0);  // 3 bytes of room: no whole block
    EXPECT_EQ(s.Size(), 46 + 1000);
    a.FinishWriting();
    ASSERT_TRUE(a.GetIsValid());
    EXPECT_EQ(a.GetDataSize(), 1000u);
    EXPECT_EQ(s.Size(), 46 + 1000);
    // Three whole blocks give 900 bytes and the fourth adds its first 100, so four copies, 1200
    // bytes, are cut to 1000.
    Bytes expect;
    for (int i = 0; i < 4; ++i) expect.insert(expect.end(), b.begin(), b.end());
    expect.resize(1000);
    EXPECT_EQ(Payload(a), expect);
}

// ---- the state machine ----------------------------------------------------------------------

enum class Phase { Idle, Reading, Writing };

// Puts one adapter into each of the three session states before the test body runs, so a single
// body can check which calls each state admits.
class AdapterStates : public ::testing::TestWithParam<Phase> {
protected:
    void SetUp() override
    {
        Fill(&S, WaveImage(W, Ramp(20)));
        if (GetParam() == Phase::Reading) {
            ASSERT_TRUE(A.StartReading());
        }
        if (GetParam() == Phase::Writing) {
            ASSERT_TRUE(A.StartWriting(&W));
        }
        // Taken after the session has begun: in the writing state the stream holds just the header
        // by then, not the image with its 20 payload bytes.
        Before = Contents(&S);
    }
    WAVEFORMATEX W = Pcm(Mono8Bit8000Hz);
    // Declared before the adapter, which takes its address and must be destroyed first.
    TMemoryStream S;
    ProbeAdapter A{&S};
    Bytes Before;
};

TEST_P(AdapterStates, EachOperationAnswersForTheState)
{
    const Phase p = GetParam();
    std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(A.StartWriting(&W), p == Phase::Idle);
    if (p == Phase::Idle) {
        // Only the idle case really started a session just now. It is ended again so that the
        // checks below meet an idle adapter.
        ASSERT_TRUE(A.FinishWriting());
    }
    // Starting a session in the idle case emptied the stream, so its content is put back, and the
    // cache is marked stale because it describes the other image.
    Fill(&S, Before);
    A.MarkStale();

    // -1 means refused and is distinct from 0, which stands for an accepted call that moved
    // nothing.
    EXPECT_EQ(A.WriteBytes(buf, 8) == -1, p != Phase::Writing);
    EXPECT_EQ(A.ReadBytes(buf, 8) == -1, p != Phase::Reading);
    // A negative count is refused in every state, even where the call itself is allowed.
    EXPECT_EQ(A.WriteBytes(buf, -1), -1);
    EXPECT_EQ(A.ReadBytes(buf, -1), -1);
    // Idle is left out because StartReading would succeed there and change the state under test.
    if (p != Phase::Idle) {
        EXPECT_FALSE(A.StartReading());
    }
    // In the writing state the 8 bytes written above are in the stream, so it is not compared.
    if (p != Phase::Writing) {
        EXPECT_EQ(Contents(&S), Before);
    }
    // Each Finish call ends only its own kind of session. The one that does not match returns
    // false and leaves the session to the other.
    EXPECT_EQ(A.FinishReading(), p == Phase::Reading);
    EXPECT_EQ(A.FinishWriting(), p == Phase::Writing);
    EXPECT_EQ(A.SessionState(), wssIdle);
    // The session is over, so ending it a second time is refused.
    EXPECT_FALSE(A.FinishReading());
    EXPECT_FALSE(A.FinishWriting());
}

INSTANTIATE_TEST_SUITE_P(States, AdapterStates, ::testing::Values(Phase::Idle, Phase::Reading, Phase::Writing),
                         [](const auto& info) {
                             return info.param == Phase::Idle ? "Idle"
                                    : info.param == Phase::Reading ? "Reading"
                                                                   : "Writing";
                         });

TEST(AdapterStates, StartWritingWhileBusyLeavesTheStreamAlone)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    // A format unlike the first, so that a header written in spite of the refusal would change the
    // bytes.
    const WAVEFORMATEX other = Pcm(Stereo16bit48000Hz);
    TMemoryStream s;
    Fill(&s, WaveImage(w, Ramp(20)));
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.StartReading());
    const Bytes before = Contents(&s);
    EXPECT_FALSE(a.StartWriting(&other));
    EXPECT_EQ(Contents(&s), before);
    a.FinishReading();

    ASSERT_TRUE(a.StartWriting(&w));
    const Bytes block = Ramp(5);
    a.WriteBytes(block.data(), 5);
    // Header and 5 payload bytes: a refused start must neither empty the stream nor rewrite its
    // header.
    const Bytes midway = Contents(&s);
    EXPECT_FALSE(a.StartWriting(&other));
    EXPECT_EQ(Contents(&s), midway);
    a.FinishWriting();
    // The refused start did not end the running session either, and its 5 bytes are completed as
    // usual.
    EXPECT_EQ(a.GetDataSize(), 5u);
}

// ---- reading --------------------------------------------------------------------------------

TEST(AdapterReading, ReadsThePayloadThenWhateverFollows)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    const Bytes payload = Ramp(21, 3);
    Bytes trailing;
    // A chunk of 8 + 4 = 12 bytes behind the payload, which is what many files carry as tags.
    PutChunk(trailing, "LIST", Bytes{'a', 'b', 'c', 'd'});
    TMemoryStream s;
    Fill(&s, WaveImage(w, payload, trailing));
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.StartReading());
    Bytes got(10);
    ASSERT_EQ(a.ReadBytes(got.data(), 10), 10);
    EXPECT_EQ(got, Bytes(payload.begin(), payload.begin() + 10));

    Bytes rest(100);
    // ReadBytes stops at the end of the stream, not of the payload. A caller that wants samples
    // only must count against GetDataSize.
    const LONG n = a.ReadBytes(rest.data(), 100);
    ASSERT_EQ(n, 11 + 1 + 12);  // the payload's rest, its pad byte, the LIST chunk
    rest.resize(n);
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 11), Bytes(payload.begin() + 10, payload.end()));
    EXPECT_EQ(rest[11], 0);
    EXPECT_EQ(Bytes(rest.begin() + 12, rest.end()), trailing);
    // At the end of the stream the answer is 0 while the session is open; after FinishReading it
    // is -1.
    EXPECT_EQ(a.ReadBytes(rest.data(), 100), 0);
    EXPECT_TRUE(a.FinishReading());
    EXPECT_EQ(a.ReadBytes(rest.data(), 1), -1);
}

TEST(AdapterReading, TheSessionKeepsItsPlaceWhileTheHeaderIsReadAgain)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    const Bytes payload = Ramp(40);
    TMemoryStream s;
    Fill(&s, WaveImage(w, payload));
    TWaveStreamAdapter a(&s);
    int changes = 0;
    a.OnChange = [&](TObject*) { ++changes; };
    ASSERT_TRUE(a.StartReading());
    Bytes got(15);
    ASSERT_EQ(a.ReadBytes(got.data(), 15), 15);
    // Makes the next getter read the header in the middle of the session, which moves the stream.
    a.MarkStale();
    s.SetPosition(3);  // somebody else moves the stream, too
    EXPECT_EQ(a.GetDataSize(), 40u);
    // One read came from StartReading and one from the getter after MarkStale.
    EXPECT_EQ(changes, 2);
    // The session remembers its own position and returns to it, so the next bytes are 15 to 29 of
    // the payload.
    ASSERT_EQ(a.ReadBytes(got.data(), 15), 15);
    EXPECT_EQ(got, Bytes(payload.begin() + 15, payload.begin() + 30));
}

TEST(AdapterReading, AClaimedSizeBeyondTheStreamEndsAtTheStream)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    TMemoryStream s;
    // The header claims almost 4 GB while the stream holds 10 bytes of payload.
    Fill(&s, ShortImage(w, Ramp(10), 0xFFFFFFF0u));
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.GetIsValid());
    // The claimed size is reported unclipped, so how much there is to read shows only in what
    // ReadBytes returns.
    EXPECT_EQ(a.GetDataSize(), 0xFFFFFFF0u);
    ASSERT_TRUE(a.StartReading());
    Bytes got(64);
    EXPECT_EQ(a.ReadBytes(got.data(), 64), 10);
    EXPECT_EQ(a.ReadBytes(got.data(), 64), 0);
}

// ---- failures -------------------------------------------------------------------------------

TEST(AdapterFailures, AHeaderWriteThatFailsLeavesTheAdapterIdleAndTheCacheStale)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    FaultyStream s;
    Fill(&s, WaveImage(w, Ramp(20)));
    ProbeAdapter a(&s);
    int changing = 0;
    a.OnChanging = [&](TObject*) { ++changing; };
    // Fills the cache, so that losing it is a change worth an OnChanging.
    ASSERT_TRUE(a.GetIsValid());
    // 20 of the header's 46 bytes get through.
    s.WriteBudget = 20;  // the header is cut short
    EXPECT_FALSE(a.StartWriting(&w));
    EXPECT_EQ(a.SessionState(), wssIdle);
    // The event fires even though the start failed, because the old image is gone by then.
    EXPECT_EQ(changing, 1);
    // The stream no longer holds the image the cache described.
    EXPECT_FALSE(a.GetIsValid());
    // No session was opened, so writing is refused and not tried on the broken header.
    EXPECT_EQ(a.WriteBytes("x", 1), -1);
}

TEST(AdapterFailures, AStreamThatCannotBeEmptiedRaisesAndLeavesTheAdapterIdle)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    FaultyStream s;
    Fill(&s, WaveImage(w, Ramp(20)));
    ProbeAdapter a(&s);
    ASSERT_TRUE(a.GetIsValid());
    s.ThrowOnSetSize = true;
    // The stream's exception passes through to the caller, unlike a header write that falls short,
    // which is answered with false.
    EXPECT_THROW(a.StartWriting(&w), EStreamError);
    EXPECT_EQ(a.SessionState(), wssIdle);
    s.ThrowOnSetSize = false;
    // Nothing was emptied or written, so the old image is still there and reads as before.
    EXPECT_TRUE(a.GetIsValid());
    EXPECT_EQ(a.GetDataSize(), 20u);
}

TEST(AdapterFailures, AFailedWriteEndsNothing)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    FaultyStream s;
    TWaveStreamAdapter a(&s);
    ASSERT_TRUE(a.StartWriting(&w));
    const Bytes b1 = Ramp(10, 1), b2 = Ramp(10, 2);
    ASSERT_EQ(a.WriteBytes(b1.data(), 10), 10);
    s.FailWrites = true;
    // Either 0 or a negative answer will do here; what counts is that no byte is reported as
    // written.
    EXPECT_LE(a.WriteBytes(b2.data(), 10), 0);
    s.FailWrites = false;
    // The session stays open and keeps its position, so the repeated block lands directly behind
    // the first one, with no gap.
    ASSERT_EQ(a.WriteBytes(b2.data(), 10), 10);
    a.FinishWriting();
    Bytes both = b1;
    both.insert(both.end(), b2.begin(), b2.end());
    EXPECT_EQ(Payload(a), both);
}

// The stream refuses part of the closing update: FinishWriting says so, and the header it
// leaves describes the whole blocks the stream holds, as far as the stream let it be written.
TEST(AdapterFailures, ARefusedEndIsReportedAndTheHeaderMatchesWhatIsHeld)
{
    struct Case {
        const char* name;
        TPCMFormat format;
        std::vector<std::size_t> blocks;  // the first one brings the sizes up to date
        bool full;                        // exactly full after the blocks; else no write lands
        std::uint32_t data;               // the header's sizes and the stream's size afterwards
        std::uint32_t riff;
        std::size_t size;
    };
    // In each case the RIFF size is the data size plus 38, the 46 header bytes less 8. No pad byte
    // is counted, as none could be written.
    const Case cases[] = {
        // A full disk: the sizes written after the first block still describe every sample.
        {"nothing lands", Mono8Bit8000Hz, {21}, false, 21, 21 + 38, 46 + 21},
        // No room for the pad byte, and the last update lagged: the sizes still land in place.
        {"no room for the pad", Mono8Bit8000Hz, {10, 11}, true, 21, 21 + 38, 46 + 21},
        // Half a frame at the end: cut, so that the pad byte is not needed.
        {"half a frame at the end", Mono16bit8000Hz, {10, 11}, true, 20, 20 + 38, 46 + 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WAVEFORMATEX w = Pcm(c.format);
        FaultyStream s;
        ProbeAdapter a(&s);
        ASSERT_TRUE(a.StartWriting(&w));
        Bytes written;
        std::size_t total = 0;
        for (std::size_t n : c.blocks) total += n;
        // Set after StartWriting, so the header is already in place. The blocks then fill the
        // stream to its last byte, and overwriting inside it remains possible.
        if (c.full) s.SizeLimit = 46 + static_cast<std::int64_t>(total);
        for (std::size_t n : c.blocks) {
            const Bytes b = Ramp(n, static_cast<std::uint8_t>(written.size()));
            ASSERT_EQ(a.WriteBytes(b.data(), static_cast<LONG>(n)), static_cast<LONG>(n));
            written.insert(written.end(), b.begin(), b.end());
        }
        // From here on, in the case without a size limit, no write of the closing update lands.
        s.FailWrites = !c.full;
        EXPECT_FALSE(a.FinishWriting());
        // A failed end still closes the session, so the adapter can be used again.
        EXPECT_EQ(a.SessionState(), wssIdle);
        EXPECT_TRUE(a.GetIsValid());
        EXPECT_EQ(a.GetDataSize(), c.data);
        const Bytes all = Contents(&s);
        ASSERT_EQ(all.size(), c.size);
        EXPECT_EQ(Get32(all, 4), c.riff);
        EXPECT_EQ(Get32(all, 42), c.data);
        // The samples up to the announced size are intact, and nothing follows them.
        EXPECT_EQ(Bytes(all.begin() + 46, all.end()), Bytes(written.begin(), written.begin() + c.data));
    }
}

// The update after the first block is cut short after each of its writes: whatever lands, the
// header never shows a RIFF size for samples its data size leaves out.
TEST(AdapterFailures, AnUpdateCutShortNeverLeavesTheDataSizeBehind)
{
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    // The number of bytes of the size update that get through: neither size, the data size alone,
    // or both.
    for (const std::int64_t lands : {0, 4, 8}) {
        SCOPED_TRACE(lands);
        FaultyStream s;
        TWaveStreamAdapter a(&s);
        ASSERT_TRUE(a.StartWriting(&w));
        const Bytes b = Ramp(160);
        // The budget starts after the header was written. It covers the 160 payload bytes exactly,
        // and the rest falls to the two 4-byte sizes.
        s.WriteBudget = 160 + lands;
        ASSERT_EQ(a.WriteBytes(b.data(), 160), 160);
        // The budget is spent by now, so the closing update cannot repair what the first one left
        // undone.
        a.FinishWriting();
        const Bytes all = Contents(&s);
        ASSERT_EQ(all.size(), 46u + 160);
        const std::uint32_t riff = Get32(all, 4), data = Get32(all, 42);
        EXPECT_EQ(data, lands >= 4 ? 160u : 0u) << "the data size is written first";
        if (riff != 0) {
            // With both sizes written the RIFF size is 46 + 160 - 8 = 198, and 198 - 38 gives the
            // data size of 160.
            EXPECT_EQ(data, riff - 38) << "a RIFF size without its data size reads as empty";
        }
    }
}

// ---- destruction ----------------------------------------------------------------------------

TEST(AdapterDestruction, WhileWritingTheImageIsCompletedAndAReferencedStreamStays)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    TMemoryStream s;
    {
        TWaveStreamAdapter a(&s, soReference);
        ASSERT_TRUE(a.StartWriting(&w));
        const Bytes b = Ramp(21);
        // There is no FinishWriting: the adapter's destructor has to write the pad byte and the
        // sizes.
        a.WriteBytes(b.data(), 21);
    }
    const Bytes all = Contents(&s);
    // 46 + 21 bytes and one pad byte make 68, and the RIFF size is 68 - 8 = 60.
    ASSERT_EQ(all.size(), 68u);
    EXPECT_EQ(Get32(all, 4), 60u);
    TWaveStreamAdapter again(&s);
    EXPECT_TRUE(again.GetIsValid());
    EXPECT_EQ(again.GetDataSize(), 21u);
}

TEST(AdapterDestruction, AnOwnedStreamIsFreedAfterTheImageIsCompleted)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    bool destroyed = false;
    Bytes lastWords;
    // Allocated on the heap because the adapter deletes it; the test must not touch it after the
    // scope below.
    auto* s = new FaultyStream;
    s->DestroyedFlag = &destroyed;
    s->LastWords = &lastWords;
    {
        TWaveStreamAdapter a(s, soOwned);
        ASSERT_TRUE(a.StartWriting(&w));
        const Bytes b = Ramp(220);
        a.WriteBytes(b.data(), 220);
    }
    EXPECT_TRUE(destroyed);
    // The content as it was when the stream died. Complete sizes in it prove that the image was
    // finished before the stream was freed.
    ASSERT_EQ(lastWords.size(), 266u);
    EXPECT_EQ(Get32(lastWords, 4), 258u);
    EXPECT_EQ(Get32(lastWords, 42), 220u);
}

TEST(AdapterDestruction, OnlyOwnershipOneFrees)
{
    for (BYTE ownership : {BYTE{0}, BYTE{2}, BYTE{255}}) {
        bool destroyed = false;
        // The stream is a local object, so an adapter that deleted it would set the flag while the
        // stream is still in scope.
        FaultyStream s;
        s.DestroyedFlag = &destroyed;
        { TWaveStreamAdapter a(&s, ownership); }
        EXPECT_FALSE(destroyed) << int(ownership);
        // Detached before the stream's own regular destruction at the end of the loop body.
        s.DestroyedFlag = nullptr;
    }
}

TEST(AdapterDestruction, WhileReadingTheSessionIsClosedAndNothingLeaks)
{
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    TMemoryStream s;
    Fill(&s, WaveImage(w, Ramp(20)));
    // Counted once the stream holds its image, so the difference shows only what the adapter and
    // its reading session allocate.
    const std::size_t blocks = HeapBlockCount();
    {
        TWaveStreamAdapter a(&s);
        ASSERT_TRUE(a.StartReading());
    }
    EXPECT_EQ(HeapBlockCount(), blocks);
    // Closing a reading session by destruction writes nothing, unlike the writing case.
    EXPECT_EQ(Contents(&s), WaveImage(w, Ramp(20)));
}

}  // namespace
