/*
 * Tests wave headers written to and read from streams, starting at the I/O procedure and ending
 * with whole RIFF images. The first group sends messages straight to StreamMMIOProc through a
 * hand-made MMIOINFO, whose lDiskOffset, not the stream's own position, decides where a transfer
 * starts. Later groups work through handles, and Record runs start, payload, inner ascent, outer
 * ascent and close in that order to get a finished image. The reading tests assemble images from
 * byte helpers and check the returned record, the sizes, the stream position and the heap block
 * count. Stream doubles raise on demand or pretend to hold gigabytes.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "tests/support/WavePcm.h"
#include "tests/wave/utils/RiffBytes.h"
#include "wave/WaveUtils.h"

namespace {

using test_support::Pcm;

// A memory stream that counts what is asked of it and can be told to fail as a stream does: by raising.
class FaultyStream : public TMemoryStream {
public:
    // Each flag makes its override raise before the base class is reached, so a refused call
    // leaves content and position as they were.
    bool FailRead = false, FailWrite = false, FailSeek = false, FailSetSize = false;
    // Raised before the flag is looked at, so a refused call counts as well.
    int Calls = 0;

    std::int64_t Read(void* Buffer, std::int64_t Count) override
    {
        ++Calls;
        if (FailRead)
            throw EReadError(SReadError);
        return TMemoryStream::Read(Buffer, Count);
    }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override
    {
        ++Calls;
        if (FailWrite)
            throw EWriteError(SWriteError);
        return TMemoryStream::Write(Buffer, Count);
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        ++Calls;
        if (FailSeek)
            throw EStreamError("seek refused");
        return TMemoryStream::Seek(Offset, Origin);
    }
    void SetSize(std::int64_t NewSize) override
    {
        ++Calls;
        if (FailSetSize)
            throw EStreamError("size refused");
        TMemoryStream::SetSize(NewSize);
    }
};

// The fields of a format record as little-endian bytes, cut to n bytes.
Bytes FormatBytes(const WAVEFORMATEX& w, std::size_t n)
{
    Bytes b(reinterpret_cast<const BYTE*>(&w), reinterpret_cast<const BYTE*>(&w) + sizeof w);
    // Cuts or extends: 16 drops cbSize, 14 drops wBitsPerSample too, while 22 appends zero bytes
    // behind the structure.
    b.resize(n, 0);
    return b;
}

// The smallest complete image, with an 18-byte format record. Its payload starts at 12 + 8 + 18 +
// 8 = 46.
Bytes PcmFile(const WAVEFORMATEX& w, const Bytes& payload)
{
    return Riff("WAVE", Cat({Chunk("fmt ", FormatBytes(w, 18)), Chunk("data", payload)}));
}

// Records a wave image through the writer, as the adapter does: header, payload, two ascents, close.
Bytes Record(TMemoryStream& s, const WAVEFORMATEX* w, const Bytes& payload)
{
    MMCKINFO riff, data;
    // The writer fills riff and data, and the ascents below need both again, so they must live as
    // long as the handle is being written.
    HMMIO h = StartStreamWaveWriting(&s, w, riff, data);
    EXPECT_NE(h, nullptr);
    // EXPECT_NE records a failure but carries on, so the null handle has to be kept from the calls
    // below by hand.
    if (!h)
        return {};
    // An empty vector may have a null data pointer, so no write is attempted for it.
    if (!payload.empty()) {
        EXPECT_EQ(mmioWrite(h, payload.data(), static_cast<LONG>(payload.size())), static_cast<LONG>(payload.size()));
    }
    // The inner chunk is closed first. Ascending from it stores its size and adds a pad byte after
    // an odd payload, and the RIFF size fixed by the second ascent has to cover that byte.
    EXPECT_EQ(mmioAscend(h, &data, 0), 0u);
    EXPECT_EQ(mmioAscend(h, &riff, 0), 0u);
    // riff.cksize is final after the second ascent but leaves out the eight bytes of id and
    // length, which the resize below adds: 260 gives a stream of 268 bytes.
    EXPECT_EQ(mmioClose(h, 0), 0u);
    // The adapter ends the stream at the end of the RIFF chunk.
    s.SetSize(8 + riff.cksize);
    return Contents(s);
}

// Receives the results of a header read and owns the record, so it is freed even when a failed
// assertion leaves the test early.
struct Header {
    PWaveFormatEx Format = nullptr;
    // The two sizes start at recognisable non-zero values, so a refused read that writes to them
    // shows up.
    DWORD DataSize = 0xDEAD;
    DWORD DataOffset = 0xBEEF;
    // Also runs with a null Format, as after a refused read.
    ~Header() { FreeMem(Format); }
};

// ---------------------------------------------------------------------------------------------
// The I/O procedure

class StreamProc : public ::testing::Test {
protected:
    void SetUp() override
    {
        Fill(stream, Text("0123456789"));
        info.pIOProc = StreamMMIOProc;
        // The slot is a plain integer and loses the pointer's type. Casting to TObject* first
        // fixes which address is stored, the same kind that OpenNeedsAStream puts there for an
        // object that is no stream.
        info.adwInfo[0] = reinterpret_cast<DWORD_PTR>(static_cast<TObject*>(&stream));
    }
    // Calls the procedure without any handle in between, so a test can set lDiskOffset beforehand
    // and see exactly what one message does to it.
    LRESULT Send(UINT msg, LPARAM p1 = 0, LPARAM p2 = 0) { return StreamMMIOProc(&info, msg, p1, p2); }

    FaultyStream stream;
    MMIOINFO info{};
};

TEST_F(StreamProc, RefusesAMissingRecordOrStream)
{
    EXPECT_EQ(StreamMMIOProc(nullptr, MMIOM_OPEN, 0, 0), -1);
    info.adwInfo[0] = 0;
    // Close and an unknown message are in the list on purpose: with a stream present they answer
    // 0, so the missing stream has to be noticed before the message is told apart.
    for (UINT msg : {MMIOM_READ, MMIOM_WRITE, MMIOM_SEEK, MMIOM_OPEN, MMIOM_CLOSE, MMIOM_WRITEFLUSH, 99u})
        EXPECT_EQ(Send(msg), -1) << msg;
}

TEST_F(StreamProc, OpenNeedsAStream)
{
    // A valid object of the wrong class: the procedure has to check the class at run time, for a
    // read as well as for the open.
    TObject notAStream;
    info.adwInfo[0] = reinterpret_cast<DWORD_PTR>(&notAStream);
    EXPECT_EQ(Send(MMIOM_OPEN), -1);
    char b[2];
    EXPECT_EQ(Send(MMIOM_READ, reinterpret_cast<LPARAM>(b), 2), -1);
}

TEST_F(StreamProc, OpenMovesTheStreamToZero)
{
    // Both positions start away from zero, so each reset is visible on its own.
    stream.SetPosition(7);
    info.lDiskOffset = 5;
    EXPECT_EQ(Send(MMIOM_OPEN), 0);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(info.lDiskOffset, 0);
}

TEST_F(StreamProc, OpenAnswersMinusOneWhenTheStreamCannotMove)
{
    // Set after SetUp has filled the stream, so the failure meets the move to zero that the open
    // message makes.
    stream.FailSeek = true;
    EXPECT_EQ(Send(MMIOM_OPEN), -1);
}

TEST_F(StreamProc, ReadAndWriteStartAtTheHandlesOffsetNotTheStreams)
{
    // With the handle at 3 and the stream at 8, a read of three bytes must give "345" and move the
    // handle to 6. Starting from the stream's position would give "89".
    info.lDiskOffset = 3;
    stream.SetPosition(8);
    char b[4] = {};
    EXPECT_EQ(Send(MMIOM_READ, reinterpret_cast<LPARAM>(b), 3), 3);
    EXPECT_STREQ(b, "345");
    EXPECT_EQ(info.lDiskOffset, 6);
    // The stream is moved away once more: the write has to land at 6, where the read ended, and
    // not at 0.
    stream.SetPosition(0);
    EXPECT_EQ(Send(MMIOM_WRITE, reinterpret_cast<LPARAM>("ab"), 2), 2);
    EXPECT_EQ(info.lDiskOffset, 8);
    // A flushing write moves the offset like a plain one, from 8 to 10.
    EXPECT_EQ(Send(MMIOM_WRITEFLUSH, reinterpret_cast<LPARAM>("cd"), 2), 2);
    EXPECT_EQ(info.lDiskOffset, 10);
    EXPECT_EQ(Contents(stream), Text("012345abcd"));
    // At the end the stream gives what it has.
    EXPECT_EQ(Send(MMIOM_READ, reinterpret_cast<LPARAM>(b), 3), 0);
    // Reading at the end answers 0 and not -1, so a caller can tell the end from a failure.
    EXPECT_EQ(info.lDiskOffset, 10);
}

TEST_F(StreamProc, SeekIsRelativeToTheHandlesOffset)
{
    info.lDiskOffset = 4;
    stream.SetPosition(9);
    // The first parameter is the distance, the second the origin. From the handle's 4 a step of 2
    // gives 6; from the stream's 9 it would give 11.
    EXPECT_EQ(Send(MMIOM_SEEK, 2, SEEK_CUR), 6);
    EXPECT_EQ(info.lDiskOffset, 6);
    EXPECT_EQ(Send(MMIOM_SEEK, 1, SEEK_SET), 1);
    // Counted from the end of ten bytes: 10 - 3 = 7.
    EXPECT_EQ(Send(MMIOM_SEEK, -3, SEEK_END), 7);
    EXPECT_EQ(info.lDiskOffset, 7);
}

TEST_F(StreamProc, CloseAndUnknownMessagesAnswerZero)
{
    EXPECT_EQ(Send(MMIOM_CLOSE, MMIO_FHOPEN), 0);
    EXPECT_EQ(Send(0x4000), 0);
}

// A failing stream is answered with -1, nothing escapes, and the handle's offset stays.
TEST_F(StreamProc, StreamFailuresBecomeMinusOne)
{
    struct {
        const char* what;
        // A pointer to member lets the loop arm a different failure for each row.
        bool FaultyStream::*flag;
        UINT msg;
        LPARAM p2;
    } cases[] = {{"read", &FaultyStream::FailRead, MMIOM_READ, 2},
                 {"write", &FaultyStream::FailWrite, MMIOM_WRITE, 2},
                 {"writeflush", &FaultyStream::FailWrite, MMIOM_WRITEFLUSH, 2},
                 {"seek set", &FaultyStream::FailSeek, MMIOM_SEEK, SEEK_SET},
                 {"seek cur", &FaultyStream::FailSeek, MMIOM_SEEK, SEEK_CUR},
                 {"read when the stream cannot move", &FaultyStream::FailSeek, MMIOM_READ, 2}};
    // Serves as the target of the read and as the source of the writes.
    char b[4] = "xy";
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one stream, so the flag of the row before has to be cleared or it would
        // hide which failure is being tested.
        stream.FailRead = stream.FailWrite = stream.FailSeek = false;
        info.lDiskOffset = 4;
        stream.*c.flag = true;
        // For a seek this parameter is a distance, for the other messages the address of the
        // buffer.
        const LPARAM p1 = c.msg == MMIOM_SEEK ? 1 : reinterpret_cast<LPARAM>(b);
        EXPECT_EQ(Send(c.msg, p1, c.p2), -1);
        // The offset may move only once the stream has done its part. Advancing it before the
        // transfer would leave 6 here after a failed read of two bytes.
        EXPECT_EQ(info.lDiskOffset, 4);
    }
}

TEST_F(StreamProc, RefusesANegativePosition)
{
    info.lDiskOffset = 4;
    // The target would be 4 - 5 = -1. It is refused and not stored, since the next transfer would
    // start from it.
    EXPECT_EQ(Send(MMIOM_SEEK, -5, SEEK_CUR), -1);
    EXPECT_EQ(info.lDiskOffset, 4);
}

// ---------------------------------------------------------------------------------------------
// Handles on a stream

TEST(OpenStreamMMIO, GivesAHandleWithTheStreamAtZero)
{
    TMemoryStream s;
    Fill(s, Text("abcdef"));
    // A start away from zero makes the move done by the open visible.
    s.SetPosition(4);
    HMMIO h = OpenStreamMMIO(&s);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 0);
    EXPECT_EQ(mmioClose(h, 0), 0u);
    // Closing the handle leaves the stream alone.
    EXPECT_EQ(Contents(s), Text("abcdef"));
    EXPECT_EQ(OpenStreamMMIO(nullptr), nullptr);
}

TEST(OpenStreamMMIO, KeepsItsPositionWhateverMovesTheStream)
{
    TMemoryStream s;
    // Two handles share one stream, and each must keep a position of its own.
    HMMIO a = OpenStreamMMIO(&s);
    HMMIO b = OpenStreamMMIO(&s);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(mmioWrite(a, "AAAA", 4), 4);
    s.SetPosition(1);
    ASSERT_EQ(mmioWrite(a, "BB", 2), 2);  // lands after the first write, not at 1
    // The first handle stands at 6 by now. The second one replaces the byte at 2 and stops at 3,
    // and the first then appends its D at 6.
    ASSERT_EQ(mmioSeek(b, 2, SEEK_SET), 2);
    ASSERT_EQ(mmioWrite(b, "c", 1), 1);
    ASSERT_EQ(mmioWrite(a, "D", 1), 1);
    // Compared while both handles are still open, so the writes must have reached the stream
    // without waiting for a close.
    EXPECT_EQ(Contents(s), Text("AAcABBD"));
    char r[3] = {};
    // Continues at 3, right behind the byte this handle wrote, and so finds "AB".
    ASSERT_EQ(mmioRead(b, r, 2), 2);
    EXPECT_STREQ(r, "AB");
    mmioClose(a, 0);
    mmioClose(b, 0);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(WaveWriting, OddRecordingGetsAPadByteCountedInTheRiffSize)
{
    TMemoryStream s;
    const WAVEFORMATEX w = Pcm(Mono8bit22050Hz);
    // The payload runs from 1 to 221, so its last byte is not zero and cannot be mistaken for the
    // pad byte checked at the end.
    Bytes payload(221);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<BYTE>(i + 1);
    const Bytes f = Record(s, &w, payload);
    // 46 header bytes, 221 payload bytes and one pad byte make 268. The RIFF size is 268 - 8 =
    // 260.
    ASSERT_EQ(f.size(), 268u);
    EXPECT_EQ(At4(f, 0), "RIFF");
    EXPECT_EQ(At32(f, 4), 260u);
    EXPECT_EQ(At4(f, 8), "WAVE");
    EXPECT_EQ(At4(f, 12), "fmt ");
    EXPECT_EQ(At32(f, 16), 18u);
    EXPECT_EQ(0, std::memcmp(f.data() + 20, &w, 18));
    EXPECT_EQ(At16(f, 20), 1);
    EXPECT_EQ(At16(f, 22), 1);
    EXPECT_EQ(At32(f, 24), 22050u);
    EXPECT_EQ(At32(f, 28), 22050u);
    EXPECT_EQ(At16(f, 32), 1);
    EXPECT_EQ(At16(f, 34), 8);
    EXPECT_EQ(At16(f, 36), 0);
    EXPECT_EQ(At4(f, 38), "data");
    // The chunk's own size stays at 221: the pad byte counts in the enclosing size only.
    EXPECT_EQ(At32(f, 42), 221u);
    EXPECT_EQ(Bytes(f.begin() + 46, f.begin() + 267), payload);
    EXPECT_EQ(f[267], 0);
}

TEST(WaveWriting, EvenRecordingHasNoPadByte)
{
    TMemoryStream s;
    const WAVEFORMATEX w = Pcm(Stereo16bit44100Hz);
    const Bytes f = Record(s, &w, Bytes(1764, 0x55));
    // 46 + 1764 = 1810, with 1802 as the RIFF size. The last byte is still payload, as its 0x55
    // shows.
    ASSERT_EQ(f.size(), 1810u);
    EXPECT_EQ(At32(f, 4), 1802u);
    EXPECT_EQ(At32(f, 42), 1764u);
    EXPECT_EQ(f.back(), 0x55);
}

TEST(WaveWriting, EmptyRecordingIsAHeaderOnly)
{
    TMemoryStream s;
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    const Bytes f = Record(s, &w, {});
    // With no payload the RIFF size is 4 + 26 + 8 = 38: form type, format chunk and the bare data
    // chunk header.
    ASSERT_EQ(f.size(), 46u);
    EXPECT_EQ(At32(f, 4), 38u);
    EXPECT_EQ(At32(f, 42), 0u);
}

TEST(WaveWriting, OddFormatRecordGetsAPadByteBeforeData)
{
    // A record with one extra byte: n = 19.
    BYTE raw[19];
    WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    // cbSize announces one byte behind the structure, so the writer must take 18 + 1 = 19 bytes
    // from the address it gets. That is why the raw array is passed and not w, which ends before
    // that byte.
    w.cbSize = 1;
    std::memcpy(raw, &w, 18);
    raw[18] = 0xA5;
    TMemoryStream s;
    const Bytes f = Record(s, reinterpret_cast<const WAVEFORMATEX*>(raw), Bytes(4, 9));
    // 12 + (8 + 19 + 1) + (8 + 4) = 52. The pad byte at 39 puts the data chunk on the even offset
    // 40.
    ASSERT_EQ(f.size(), 52u);
    EXPECT_EQ(At32(f, 16), 19u);
    EXPECT_EQ(f[38], 0xA5);
    EXPECT_EQ(f[39], 0);
    EXPECT_EQ(At4(f, 40), "data");
    EXPECT_EQ(At32(f, 44), 4u);
    EXPECT_EQ(At32(f, 4), 44u);

    // And the system reads its own file back, the pad byte stepped over.
    Header hd;
    ASSERT_TRUE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    EXPECT_EQ(hd.DataOffset, 48u);
    EXPECT_EQ(hd.DataSize, 4u);
    // The record has the chunk's stored length, without the pad byte.
    ASSERT_EQ(MemSize(hd.Format), 19u);
    EXPECT_EQ(0, std::memcmp(hd.Format, raw, 19));
}

TEST(WaveWriting, StartLeavesTheHandleAtThePayloadWithBothChunksOpen)
{
    FaultyStream s;
    // Far longer than the 46-byte header, so old content left behind would show in the comparison
    // below.
    Fill(s, Bytes(1000, 0x33));
    const WAVEFORMATEX w = Pcm(Stereo16bit48000Hz);
    MMCKINFO riff, data;
    // The descriptors start out as noise, so a field the writer forgets to set cannot pass as zero
    // by luck.
    std::memset(&riff, 0x77, sizeof riff);
    std::memset(&data, 0x77, sizeof data);
    HMMIO h = StartStreamWaveWriting(&s, &w, riff, data);
    ASSERT_NE(h, nullptr);
    // What the stream held is gone: it is the header now.
    EXPECT_EQ(Contents(s), Cat({Text("RIFF"), Le32(0), Text("WAVE"), Text("fmt "), Le32(18), FormatBytes(w, 18),
                                Text("data"), Le32(0)}));
    // The handle stands right behind the data chunk's header, where the caller's first payload
    // byte belongs.
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 46);
    EXPECT_EQ(riff.ckid, FOURCC_RIFF);
    EXPECT_EQ(riff.fccType, mmioFOURCC('W', 'A', 'V', 'E'));
    EXPECT_EQ(riff.dwDataOffset, 8u);
    EXPECT_EQ(riff.cksize, 0u);
    // The dirty flag is what makes the later mmioAscend write the real size over the zero stored
    // now.
    EXPECT_NE(riff.dwFlags & MMIO_DIRTY, 0u);
    EXPECT_EQ(data.ckid, mmioFOURCC('d', 'a', 't', 'a'));
    EXPECT_EQ(data.dwDataOffset, 46u);
    EXPECT_EQ(data.cksize, 0u);
    EXPECT_EQ(data.fccType, 0u);
    EXPECT_NE(data.dwFlags & MMIO_DIRTY, 0u);
    mmioClose(h, 0);
}

TEST(WaveWriting, HeaderOnAnOpenHandleStartsAtZero)
{
    TMemoryStream s;
    HMMIO h = OpenStreamMMIO(&s);
    // Leaves the handle at 8. A header written from there would put "RIFF" at 8 and end at 54, not
    // at 46.
    ASSERT_EQ(mmioWrite(h, "garbage!", 8), 8);
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    MMCKINFO riff, data;
    ASSERT_TRUE(WriteWaveHeader(h, &w, riff, data));
    EXPECT_EQ(At4(Contents(s), 0), "RIFF");
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 46);
    mmioClose(h, 0);
}

TEST(WaveWriting, FailsWhenTheStreamRefusesToWrite)
{
    FaultyStream s;
    s.FailWrite = true;
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    MMCKINFO riff, data;
    // The raised write error comes back as a null handle, the same answer as for a missing stream.
    EXPECT_EQ(StartStreamWaveWriting(&s, &w, riff, data), nullptr);
    EXPECT_EQ(StartStreamWaveWriting(nullptr, &w, riff, data), nullptr);
}

TEST(WaveWriting, AStreamThatCannotBeEmptiedRaises)
{
    FaultyStream s;
    Fill(s, Text("keep"));
    // Set after Fill, so that the refusal meets the writer's attempt to empty the stream.
    s.FailSetSize = true;
    const WAVEFORMATEX w = Pcm(Mono8Bit8000Hz);
    MMCKINFO riff, data;
    // Unlike a refused write, this error reaches the caller as an exception, and the old content
    // must still be there.
    EXPECT_THROW(StartStreamWaveWriting(&s, &w, riff, data), EStreamError);
    EXPECT_EQ(Contents(s), Text("keep"));
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(WaveReading, ReadsBackTheSystemsOwnFile)
{
    TMemoryStream s;
    const WAVEFORMATEX w = Pcm(Mono8bit22050Hz);
    Record(s, &w, Bytes(221, 0x80));
    s.SetPosition(100);
    Header hd;
    // Taken after the recording, so the difference below comes from the read alone: one block, the
    // record now owned by hd.
    const std::size_t blocks = HeapBlockCount();
    ASSERT_TRUE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    EXPECT_EQ(HeapBlockCount(), blocks + 1);
    ASSERT_EQ(MemSize(hd.Format), 18u);
    EXPECT_EQ(0, std::memcmp(hd.Format, &w, 18));
    EXPECT_EQ(hd.DataSize, 221u);
    EXPECT_EQ(hd.DataOffset, 46u);
    EXPECT_EQ(s.Position(), 0);
}

// Short "fmt " chunks: the record is 18 bytes, the missing fields 0.
TEST(WaveReading, ShortFormatChunksGiveAZeroFilledRecord)
{
    WAVEFORMATEX w = Pcm(Stereo16bit11025Hz);
    w.cbSize = 0x4444;  // must not survive a chunk that does not hold it
    // 16 bytes end before cbSize, 14 bytes end before wBitsPerSample as well.
    for (std::size_t n : {16u, 14u}) {
        SCOPED_TRACE(n);
        TMemoryStream s;
        Fill(s, Riff("WAVE", Cat({Chunk("fmt ", FormatBytes(w, n)), Chunk("data", Bytes(8, 1))})));
        Header hd;
        ASSERT_TRUE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
        ASSERT_EQ(MemSize(hd.Format), 18u);
        EXPECT_EQ(hd.Format->wFormatTag, 1);
        EXPECT_EQ(hd.Format->nChannels, 2);
        EXPECT_EQ(hd.Format->nSamplesPerSec, 11025u);
        EXPECT_EQ(hd.Format->nAvgBytesPerSec, 44100u);
        EXPECT_EQ(hd.Format->nBlockAlign, 4);
        EXPECT_EQ(hd.Format->wBitsPerSample, n == 16 ? 16 : 0);
        EXPECT_EQ(hd.Format->cbSize, 0);
        // RIFF header 12, chunk header 8, the n bytes and the data chunk header 8: 44 for n = 16
        // and 42 for n = 14.
        EXPECT_EQ(hd.DataOffset, 20 + n + 8);
    }
}

TEST(WaveReading, LongFormatChunkIsKeptWholeWhateverCbSizeClaims)
{
    WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    w.cbSize = 200;  // claims more than the chunk holds
    Bytes fmt = FormatBytes(w, 22);
    fmt[18] = 1, fmt[19] = 2, fmt[20] = 3, fmt[21] = 4;
    TMemoryStream s;
    Fill(s, Riff("WAVE", Cat({Chunk("fmt ", fmt), Chunk("data", Bytes(2))})));
    Header hd;
    ASSERT_TRUE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    // The allocation follows the chunk's 22 bytes, not the 18 + 200 that cbSize suggests. As
    // cbSize is handed on unchanged, MemSize and not cbSize tells how far the record may be read.
    ASSERT_EQ(MemSize(hd.Format), 22u);
    EXPECT_EQ(hd.Format->cbSize, 200);
    EXPECT_EQ(0, std::memcmp(hd.Format, fmt.data(), 22));
}

TEST(WaveReading, SkipsOtherChunksInsideTheRiffChunk)
{
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    const Bytes fmt = Chunk("fmt ", FormatBytes(w, 18));
    const Bytes data = Chunk("data", Text("PAYLOAD"));
    const Bytes list = Chunk("LIST", Cat({Text("INFO"), Chunk("ICMT", Text("odd"))}));
    const Bytes junk = Chunk("junk", Text("x"));  // odd: skipped with its pad byte
    // Foreign chunks stand before, between and behind the two that matter. With pad bytes the
    // payload starts at 12 + 10 + 24 + 26 + 12 + 10 + 8 = 102; one pad byte missed would put every
    // later chunk header out of step.
    Bytes body = Cat({junk, list, fmt, Chunk("fact", Le32(7)), junk, data, list});
    TMemoryStream s;
    Fill(s, Riff("WAVE", body));
    Header hd;
    ASSERT_TRUE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    EXPECT_EQ(hd.DataSize, 7u);
    const Bytes f = Contents(s);
    EXPECT_EQ(Bytes(f.begin() + hd.DataOffset, f.begin() + hd.DataOffset + 7), Text("PAYLOAD"));
}

TEST(WaveReading, DataSizeIsTheStoredOne)
{
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    TMemoryStream s;
    // The data chunk claims 100000 bytes while ten follow. The reader reports the claim, so the
    // number does not tell how many bytes can be read.
    Fill(s, Riff("WAVE", Cat({Chunk("fmt ", FormatBytes(w, 18)), ChunkWithSize("data", 100000, Bytes(10))})));
    Header hd;
    ASSERT_TRUE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    EXPECT_EQ(hd.DataSize, 100000u);
}

// Images the readers refuse: False, no record left, the sizes as the caller had them.
TEST(WaveReading, RefusesImagesWithoutAUsableHeader)
{
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    const Bytes fmt = Chunk("fmt ", FormatBytes(w, 18));
    const Bytes data = Chunk("data", Bytes(4, 7));
    // The rows mark the borders of what is accepted. Twelve bytes of format stop before
    // nBlockAlign, while 14 are enough in the short chunk test. Chunks count only inside the
    // stored RIFF size, so a size of 0, as the header has until the final ascent, hides everything
    // behind it.
    struct {
        const char* what;
        Bytes image;
    } cases[] = {
        {"12-byte fmt chunk", Riff("WAVE", Cat({Chunk("fmt ", FormatBytes(w, 12)), data}))},
        {"no fmt chunk", Riff("WAVE", data)},
        {"no data chunk", Riff("WAVE", fmt)},
        {"data before fmt", Riff("WAVE", Cat({data, fmt}))},
        {"data after the RIFF chunk", Cat({Riff("WAVE", fmt), data})},
        {"a running recording: RIFF size 0", Cat({ChunkWithSize("RIFF", 0, Text("WAVE")), fmt, data})},
        {"fmt chunk cut short", Cat({ChunkWithSize("RIFF", 30, Text("WAVE")), ChunkWithSize("fmt ", 18, Bytes(10, 1))})},
        {"fmt chunk claiming gigabytes", Cat({ChunkWithSize("RIFF", 0xFFFFFFF0u, Text("WAVE")),
                                              ChunkWithSize("fmt ", 0xFFFFFFF0u, FormatBytes(w, 18)), data})},
        {"fmt chunk claiming 2 GiB less a byte", Cat({ChunkWithSize("RIFF", 0xFFFFFFF0u, Text("WAVE")),
                                                      ChunkWithSize("fmt ", 0x7FFFFFFFu, FormatBytes(w, 18)), data})},
        {"not even a chunk", Text("RIF")},
        {"another form type", Riff("AVI ", Cat({fmt, data}))},
        {"a LIST, not a RIFF", Chunk("LIST", Cat({Text("WAVE"), fmt, data}))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMemoryStream s;
        Fill(s, c.image);
        // In some rows the format chunk is good and the search for data fails afterwards, so a
        // record allocated by then has to be released again.
        const std::size_t blocks = HeapBlockCount();
        Header hd;
        EXPECT_FALSE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
        EXPECT_EQ(hd.Format, nullptr);
        EXPECT_EQ(hd.DataSize, 0xDEADu);
        EXPECT_EQ(hd.DataOffset, 0xBEEFu);
        EXPECT_EQ(HeapBlockCount(), blocks);
        EXPECT_EQ(Contents(s), c.image);
        EXPECT_EQ(s.Position(), 0);
    }
}

// While it lives, the process cannot map more than a quarter GiB beyond what it has now, so an
// allocation of the size that a chunk header claims would fail instead of being overcommitted.
class AddressSpaceCap {
public:
    AddressSpaceCap()
    {
        // Kept for the destructor, and also the source of the hard limit, which stays unchanged so
        // that the soft limit can be raised again.
        getrlimit(RLIMIT_AS, &FSaved);
        long pages = 0;
        // The first number in statm is the size of the process's whole address space in pages.
        std::ifstream("/proc/self/statm") >> pages;
        rlimit capped = FSaved;
        capped.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{1} << 28);
        // Tests must assert Active: had the limit been refused, they would run without a cap and
        // prove nothing.
        FActive = setrlimit(RLIMIT_AS, &capped) == 0;
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &FSaved); }
    bool Active() const { return FActive; }

private:
    rlimit FSaved{};
    bool FActive = false;
};

TEST(WaveReading, AllocatesNoMoreThanTheStreamHolds)
{
#ifdef PLIMO_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#else
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    // All three claims lie above the 256 MiB margin, while the stream holds 50 bytes. Allocating
    // by the claim would therefore raise an error where False is expected.
    for (DWORD claimed : {0xFFFFFFF0u, 0x7FFFFFFFu, 0x40000000u}) {
        SCOPED_TRACE(claimed);
        TMemoryStream s;
        Fill(s, Cat({ChunkWithSize("RIFF", 0xFFFFFFF0u, Text("WAVE")), ChunkWithSize("fmt ", claimed, FormatBytes(w, 18)),
                     Chunk("data", Bytes(4))}));
        Header hd;
        AddressSpaceCap cap;
        ASSERT_TRUE(cap.Active());
        EXPECT_FALSE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    }
#endif
}

// A stream of Size bytes that holds Head and then zeros, without the memory for them.
class VirtualStream : public TStream {
public:
    VirtualStream(Bytes Head, std::int64_t Size) : FHead(std::move(Head)), FSize(Size) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override
    {
        // Seek does not check its result, so a position before the start has to be caught here,
        // ahead of the pointer arithmetic.
        if (FPosition < 0)
            return 0;
        // A position beyond the end makes the difference negative; the outer max turns that into
        // an empty read.
        const std::int64_t n = std::max<std::int64_t>(0, std::min(Count, FSize - FPosition));
        const std::int64_t head = static_cast<std::int64_t>(FHead.size());
        // How many of the n bytes come from the stored head. With a head of 38, a position of 30
        // and n = 20 it is 8, and the other 12 are zeros; from 38 onwards it is 0.
        const std::int64_t fromHead = std::clamp<std::int64_t>(head - FPosition, 0, n);
        if (fromHead > 0)
            std::memcpy(Buffer, FHead.data() + FPosition, static_cast<std::size_t>(fromHead));
        std::memset(static_cast<BYTE*>(Buffer) + fromHead, 0, static_cast<std::size_t>(n - fromHead));
        FPosition += n;
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        FPosition = (Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? FPosition : FSize) + Offset;
        return FPosition;
    }
    std::int64_t Size() override { return FSize; }

private:
    Bytes FHead;
    std::int64_t FSize;
    std::int64_t FPosition = 0;
};

TEST(WaveReading, AFormatChunkTooLargeToAllocateRaisesOutOfMemory)
{
#ifdef PLIMO_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#else
    const DWORD claimed = 1u << 30;  // present in the stream, but beyond the cap below
    // The chunk really lies within the stream's stated length, with 100 bytes to spare, so a check
    // against that length passes and the allocation itself has to fail.
    VirtualStream s(Cat({ChunkWithSize("RIFF", 0xFFFFFFF0u, Text("WAVE")),
                         ChunkWithSize("fmt ", claimed, FormatBytes(Pcm(Mono16bit8000Hz), 18))}),
                    std::int64_t{20} + claimed + 100);
    s.SetPosition(55);
    Header hd;
    const std::size_t blocks = HeapBlockCount();
    {
        // The inner scope lifts the cap before the remaining checks run.
        AddressSpaceCap cap;
        ASSERT_TRUE(cap.Active());
        EXPECT_THROW(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset), EOutOfMemory);
    }
    EXPECT_EQ(hd.Format, nullptr);
    EXPECT_EQ(HeapBlockCount(), blocks);
    EXPECT_EQ(s.Position(), 0);  // the handle's position was restored on the way out
#endif
}

TEST(WaveReading, ReadsTheHeaderOfAStreamBeyondTwoGiB)
{
    // A 3 GiB recording: its end lies beyond what a handle's position can hold, its header does not.
    const WAVEFORMATEX w = Pcm(Stereo16bit48000Hz);
    // 3221225472 fits a DWORD but not the signed 32-bit position of a handle, whose limit is
    // 2147483647.
    const DWORD payload = 3u << 30;
    VirtualStream s(Cat({ChunkWithSize("RIFF", payload + 38, Text("WAVE")), Chunk("fmt ", FormatBytes(w, 18)),
                         ChunkWithSize("data", payload, {})}),
                    std::int64_t{46} + payload);
    Header hd;
    // Succeeds only if the reader never needs to move the handle to the end of the payload.
    ASSERT_TRUE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    EXPECT_EQ(hd.DataSize, payload);
    EXPECT_EQ(hd.DataOffset, 46u);
    EXPECT_EQ(0, std::memcmp(hd.Format, &w, 18));
}

TEST(WaveReading, AnotherFormTypeLeavesTheCallersRecord)
{
    const WAVEFORMATEX w = Pcm(Mono16bit8000Hz);
    TMemoryStream s;
    Fill(s, Riff("AVI ", Cat({Chunk("fmt ", FormatBytes(w, 18)), Chunk("data", Bytes(2))})));
    WAVEFORMATEX mine{};
    // Points to a local variable, so a refusal must neither free nor replace it. Header is not
    // used here because its destructor would free this address.
    PWaveFormatEx p = &mine;
    DWORD size = 1, offset = 2;
    EXPECT_FALSE(ReadStreamWaveHeader(&s, p, size, offset));
    EXPECT_EQ(p, &mine);
}

TEST(WaveReading, EmptyStreamIsRefusedWithoutAHandle)
{
    FaultyStream s;
    Header hd;
    EXPECT_FALSE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    // Not a single read, write, seek or resize: the emptiness is noticed before a handle is
    // opened, since opening would already move the stream.
    EXPECT_EQ(s.Calls, 0);
    EXPECT_FALSE(ReadStreamWaveHeader(nullptr, hd.Format, hd.DataSize, hd.DataOffset));
}

TEST(WaveReading, AFailingStreamGivesFalse)
{
    FaultyStream s;
    Fill(s, PcmFile(Pcm(Mono16bit8000Hz), Bytes(4)));
    // Opening still works, as only reads fail. The raised error must end as False with no record
    // left.
    s.FailRead = true;
    Header hd;
    EXPECT_FALSE(ReadStreamWaveHeader(&s, hd.Format, hd.DataSize, hd.DataOffset));
    EXPECT_EQ(hd.Format, nullptr);
}

TEST(WaveReading, HandleKeepsItsPositionOnEveryWayOut)
{
    const Bytes good = PcmFile(Pcm(Mono16bit8000Hz), Bytes(6));
    const Bytes noData = Riff("WAVE", Chunk("fmt ", FormatBytes(Pcm(Mono16bit8000Hz), 18)));
    const Bytes notWave = Riff("AVI ", Bytes(30));
    // Three ways out: success, a good format chunk with no data behind it, and a foreign form
    // type.
    for (const Bytes* image : {&good, &noData, &notWave}) {
        TMemoryStream s;
        Fill(s, *image);
        HMMIO h = OpenStreamMMIO(&s);
        // Offset 31 is inside the first chunk's content, so the reader must go to the start by
        // itself and come back here afterwards.
        ASSERT_EQ(mmioSeek(h, 31, SEEK_SET), 31);
        Header hd;
        const bool ok = ReadWaveHeader(h, hd.Format, hd.DataSize, hd.DataOffset);
        EXPECT_EQ(ok, image == &good);
        EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 31);
        mmioClose(h, 0);
    }
}

}  // namespace
