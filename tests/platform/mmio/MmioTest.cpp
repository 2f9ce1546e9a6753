/*
 * Tests the RIFF layer of the multimedia I/O functions on a file held in memory. Calls on a handle
 * reach FakeProc, which finds its FakeFile through adwInfo[0], logs the message and then serves or
 * refuses it. The tests can thus check returned values, the resulting bytes, and which messages
 * were sent at all. Writing follows the order create, write, ascend, where the ascent fills in the
 * size; reading descends into chunks, optionally bounded by a parent. Expected offsets are worked
 * out from the eight-byte chunk header and the padding to even length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mmio/MultimediaIO.h"

namespace {

// A file in memory behind an I/O procedure of the test's own, with a log of every message and a
// switch that makes reads, writes or seeks fail.
struct FakeFile {
    // Grows on writes past its end. The current position is not kept here but in the lDiskOffset
    // of the handle's MMIOINFO.
    std::vector<BYTE> Bytes;
    struct Call {
        UINT Msg;
        LPARAM P1, P2;
    };
    std::vector<Call> Log;
    bool FailRead = false, FailWrite = false, FailSeek = false;
    LRESULT OpenAnswer = 0;
    LRESULT CloseAnswer = 0;
    // Starts at -1 so that an offset of 0 seen during the open can be told from no open at all.
    LONG OpenedAt = -1;  // lDiskOffset as MMIOM_OPEN found it

    int Count(UINT msg) const
    {
        int n = 0;
        for (const Call& c : Log)
            n += c.Msg == msg;
        return n;
    }
};

// Logging comes before the work, so refused calls are counted too. Each transfer must advance
// lDiskOffset itself, since that field is the only record of the position.
LRESULT FakeProc(LPMMIOINFO info, UINT msg, LPARAM p1, LPARAM p2)
{
    auto* f = reinterpret_cast<FakeFile*>(info->adwInfo[0]);
    f->Log.push_back({msg, p1, p2});
    switch (msg) {
    case MMIOM_OPEN:
        f->OpenedAt = info->lDiskOffset;
        return f->OpenAnswer;
    case MMIOM_CLOSE: return f->CloseAnswer;
    case MMIOM_READ: {
        if (f->FailRead)
            return -1;
        const LONG pos = info->lDiskOffset;
        // A read at or past the end gives 0, and one that crosses the end is shortened: with 6
        // bytes, position 2 and a request for 8, it returns 4.
        const LONG n = pos >= static_cast<LONG>(f->Bytes.size())
                           ? 0
                           : std::min<LONG>(static_cast<LONG>(p2), static_cast<LONG>(f->Bytes.size()) - pos);
        if (n > 0)
            std::memcpy(reinterpret_cast<void*>(p1), f->Bytes.data() + pos, n);
        info->lDiskOffset += n;
        return n;
    }
    case MMIOM_WRITE:
    case MMIOM_WRITEFLUSH: {
        if (f->FailWrite)
            return -1;
        const LONG pos = info->lDiskOffset;
        // The file only ever grows here. Writing inside it, as when a chunk's size is filled in
        // later, leaves the bytes behind untouched.
        if (f->Bytes.size() < static_cast<std::size_t>(pos + p2))
            f->Bytes.resize(pos + p2);
        if (p2 > 0)
            std::memcpy(f->Bytes.data() + pos, reinterpret_cast<const void*>(p1), p2);
        info->lDiskOffset += static_cast<LONG>(p2);
        return p2;
    }
    case MMIOM_SEEK: {
        if (f->FailSeek)
            return -1;
        // A seek may land beyond the end without an error; a read from there then returns 0 bytes.
        const LONG base = p2 == SEEK_SET ? 0 : p2 == SEEK_CUR ? info->lDiskOffset : static_cast<LONG>(f->Bytes.size());
        info->lDiskOffset = base + static_cast<LONG>(p1);
        return info->lDiskOffset;
    }
    default: return 0;
    }
}

// RIFF stores sizes with the lowest byte first, so 16 becomes 10 00 00 00 in hexadecimal.
std::vector<BYTE> Le32(DWORD v)
{
    return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}

std::vector<BYTE> Text(const char* s)
{
    // The terminating zero is left out, as identifiers and form types are exactly four bytes long.
    return std::vector<BYTE>(s, s + std::strlen(s));
}

// A chunk: identifier, size, then exactly the given data (pad bytes are the caller's to add).
std::vector<BYTE> Chunk(const char* id, DWORD size, std::vector<BYTE> data = {})
{
    // The size is written as given and not compared with the data, which lets tests build
    // truncated chunks and chunks with absurd sizes.
    std::vector<BYTE> out = Text(id);
    auto s = Le32(size);
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<BYTE> Cat(std::initializer_list<std::vector<BYTE>> parts)
{
    std::vector<BYTE> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

DWORD At32(const std::vector<BYTE>& b, std::size_t pos)
{
    // Each byte is widened to DWORD before shifting, so a top byte of 0x80 or more does not run
    // into the sign of an int. The caller must make sure that four bytes exist at pos.
    return DWORD{b[pos]} | DWORD{b[pos + 1]} << 8 | DWORD{b[pos + 2]} << 16 | DWORD{b[pos + 3]} << 24;
}

class Mmio : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Closes a handle left open, even after a failed assertion. A test that closes its own
        // handle must therefore set h to null, or it would be closed twice.
        if (h)
            mmioClose(h, 0);
    }
    HMMIO Open()
    {
        MMIOINFO info{};
        info.pIOProc = FakeProc;
        // This pointer is the procedure's only way to the test's data. As a fixture member, the
        // file outlives the handle that TearDown closes.
        info.adwInfo[0] = reinterpret_cast<DWORD_PTR>(&file);
        h = mmioOpenA(nullptr, &info, MMIO_WRITE);
        return h;
    }
    // A seek by nothing from the current position reports that position without moving it.
    LONG Pos() { return mmioSeek(h, 0, SEEK_CUR); }

    FakeFile file;
    HMMIO h = nullptr;
};

TEST_F(Mmio, OpenSendsOpenFirstAndCarriesTheProcedureState)
{
    MMIOINFO info{};
    info.pIOProc = FakeProc;
    info.adwInfo[0] = reinterpret_cast<DWORD_PTR>(&file);
    info.adwInfo[1] = 77;
    h = mmioOpenA(nullptr, &info, MMIO_WRITE);
    ASSERT_NE(h, nullptr);
    // Exactly one message: opening must not read, seek or write on its own. That the log was
    // filled at all shows that adwInfo[0] reached the procedure.
    ASSERT_EQ(file.Log.size(), 1u);
    EXPECT_EQ(file.Log[0].Msg, MMIOM_OPEN);
    EXPECT_EQ(file.OpenedAt, 0);
    EXPECT_EQ(info.wErrorRet, 0u);
}

TEST_F(Mmio, OpenIsRefusedWhenTheProcedureAnswersNonZero)
{
    file.OpenAnswer = -1;
    EXPECT_EQ(Open(), nullptr);
    // A file that was never opened must not get a close message either.
    EXPECT_EQ(file.Count(MMIOM_CLOSE), 0);
}

TEST(MmioOpen, NeedsAnIOProcedureAndNoFileName)
{
    FakeFile file;
    MMIOINFO info{};
    info.adwInfo[0] = reinterpret_cast<DWORD_PTR>(&file);
    EXPECT_EQ(mmioOpenA(nullptr, &info, MMIO_WRITE), nullptr);
    EXPECT_NE(info.wErrorRet, 0u);
    info.pIOProc = FakeProc;
    char name[] = "x.wav";
    EXPECT_EQ(mmioOpenA(name, &info, MMIO_WRITE), nullptr);
    EXPECT_EQ(mmioOpenA(nullptr, nullptr, MMIO_WRITE), nullptr);
    // All three refusals, for a missing procedure, a given file name and a missing info block,
    // must happen before the procedure is called.
    EXPECT_TRUE(file.Log.empty());
}

TEST_F(Mmio, CloseSendsCloseWithItsFlagsAndReleasesTheHandle)
{
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(mmioClose(h, MMIO_FHOPEN), 0u);
    ASSERT_EQ(file.Log.back().Msg, MMIOM_CLOSE);
    EXPECT_EQ(file.Log.back().P1, static_cast<LPARAM>(MMIO_FHOPEN));
    const std::size_t calls = file.Log.size();
    // A closed handle is refused, not followed.
    char b[4];
    EXPECT_EQ(mmioRead(h, b, 4), -1);
    EXPECT_EQ(mmioClose(h, 0), MMIOERR_INVALIDHANDLE);
    EXPECT_EQ(file.Log.size(), calls);
    // The handle is already closed, so TearDown must not see it.
    h = nullptr;
}

TEST_F(Mmio, ReadWriteAndSeekGoStraightToTheProcedure)
{
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(mmioWrite(h, "abcdef", 6), 6);
    // Unbuffered: the bytes are in the file at once.
    EXPECT_EQ(file.Bytes, Text("abcdef"));
    EXPECT_EQ(mmioSeek(h, 2, SEEK_SET), 2);
    // Zero-filled, so the four bytes read are followed by a terminator for the string comparison.
    char b[8] = {};
    EXPECT_EQ(mmioRead(h, b, 8), 4);
    EXPECT_STREQ(b, "cdef");
    // The read ended at 6, so three back gives 3; one before the end of the six bytes gives 5.
    EXPECT_EQ(mmioSeek(h, -3, SEEK_CUR), 3);
    EXPECT_EQ(mmioSeek(h, -1, SEEK_END), 5);
    EXPECT_EQ(file.Count(MMIOM_READ), 1);
    EXPECT_EQ(file.Count(MMIOM_WRITE), 1);
    file.FailRead = true;
    EXPECT_EQ(mmioRead(h, b, 1), -1);
    file.FailWrite = true;
    EXPECT_EQ(mmioWrite(h, b, 1), -1);
    file.FailSeek = true;
    EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), -1);
}

TEST_F(Mmio, RefusesNegativeCountsAndUnknownOrigins)
{
    ASSERT_NE(Open(), nullptr);
    const std::size_t calls = file.Log.size();
    char b[4];
    EXPECT_EQ(mmioRead(h, b, -1), -1);
    EXPECT_EQ(mmioWrite(h, b, -1), -1);
    EXPECT_EQ(mmioSeek(h, 0, 3), -1);
    // An unchanged log means that bad arguments are turned away before the procedure hears of
    // them.
    EXPECT_EQ(file.Log.size(), calls);
}

TEST(MmioFourCC, StringToFourCCPadsWithBlanksAndKeepsCase)
{
    struct {
        const char* text;
        const char* code;
    } cases[] = {{"fmt", "fmt "}, {"WAVE", "WAVE"}, {"Wave", "Wave"}, {"a", "a   "}, {"", "    "}, {"abcdef", "abcd"}};
    for (const auto& c : cases) {
        const FOURCC f = mmioStringToFOURCCA(c.text, 0);
        EXPECT_EQ(f, mmioFOURCC(c.code[0], c.code[1], c.code[2], c.code[3])) << c.text;
        char back[5] = {};
        std::memcpy(back, &f, 4);  // the first letter is the lowest byte
        EXPECT_STREQ(back, c.code);
    }
    // The first letter sits in the lowest byte: 'R' is 0x52, 'I' is 0x49 and 'F' is 0x46.
    EXPECT_EQ(mmioFOURCC('R', 'I', 'F', 'F'), 0x46464952u);
}

TEST_F(Mmio, CreateRiffChunkWritesIdSizeAndFormType)
{
    ASSERT_NE(Open(), nullptr);
    MMCKINFO ck{};
    ck.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    ASSERT_EQ(mmioCreateChunk(h, &ck, MMIO_CREATERIFF), 0u);
    EXPECT_EQ(file.Bytes, Cat({Text("RIFF"), Le32(0), Text("WAVE")}));
    EXPECT_EQ(ck.ckid, FOURCC_RIFF);
    // The data of a RIFF chunk begins at its form type, so the offset is 8 while the file position
    // is already 12, behind that type. The size stays 0 until the ascent, which is what MMIO_DIRTY
    // marks.
    EXPECT_EQ(ck.dwDataOffset, 8u);
    EXPECT_NE(ck.dwFlags & MMIO_DIRTY, 0u);
    EXPECT_EQ(Pos(), 12);

    MMCKINFO sub{};
    sub.ckid = mmioFOURCC('f', 'm', 't', ' ');
    ASSERT_EQ(mmioCreateChunk(h, &sub, 0), 0u);
    EXPECT_EQ(file.Bytes.size(), 20u);
    EXPECT_EQ(At32(file.Bytes, 12), sub.ckid);
    // An ordinary chunk has no form type: its header takes bytes 12 to 19, so data offset and
    // position are both 20.
    EXPECT_EQ(sub.dwDataOffset, 20u);
    EXPECT_EQ(Pos(), 20);
}

TEST_F(Mmio, CreateChunkFailsWhenTheHeaderCannotBeWritten)
{
    ASSERT_NE(Open(), nullptr);
    file.FailWrite = true;
    MMCKINFO ck{};
    ck.ckid = mmioFOURCC('d', 'a', 't', 'a');
    EXPECT_NE(mmioCreateChunk(h, &ck, 0), 0u);
}

// Ascent of a created chunk after various payload sizes: the size written, the pad byte, the position.
TEST_F(Mmio, AscentWritesTheSizeAndThePadByte)
{
    // The chunk starts at 3, its size field is at 7 and its data at 11. For 221 bytes the stored
    // size is 221, but the pad byte brings the file to 11 + 221 + 1 = 233.
    for (LONG payload : {0, 1, 2, 221, 1764}) {
        SCOPED_TRACE(payload);
        file.Bytes.assign(3, 0xEE);  // the chunk does not start at 0
        ASSERT_NE(Open(), nullptr);
        ASSERT_EQ(mmioSeek(h, 3, SEEK_SET), 3);
        MMCKINFO ck{};
        ck.ckid = mmioFOURCC('d', 'a', 't', 'a');
        ASSERT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
        std::vector<BYTE> data(payload, 0xAB);
        ASSERT_EQ(mmioWrite(h, data.data(), payload), payload);
        ASSERT_EQ(mmioAscend(h, &ck, 0), 0u);
        const LONG pad = payload & 1;
        EXPECT_EQ(ck.cksize, static_cast<DWORD>(payload));
        EXPECT_EQ(At32(file.Bytes, 7), static_cast<DWORD>(payload));
        ASSERT_EQ(file.Bytes.size(), static_cast<std::size_t>(11 + payload + pad));
        if (pad) {
            EXPECT_EQ(file.Bytes.back(), 0);
        }
        EXPECT_EQ(Pos(), 11 + payload + pad);
        mmioClose(h, 0);
        // Cleared because the next round opens a new handle, and a failed open must not leave
        // TearDown with the old one.
        h = nullptr;
    }
}

TEST_F(Mmio, NestedAscentsCountThePadByteInTheParent)
{
    ASSERT_NE(Open(), nullptr);
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    MMCKINFO data{};
    data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    ASSERT_EQ(mmioCreateChunk(h, &riff, MMIO_CREATERIFF), 0u);
    ASSERT_EQ(mmioCreateChunk(h, &data, 0), 0u);
    ASSERT_EQ(mmioWrite(h, "xyz", 3), 3);
    // The inner chunk has to be ascended first, since its pad byte belongs to the parent's size: 4
    // for the form type, 8 for the header, 3 for the data and 1 for the pad make 16.
    ASSERT_EQ(mmioAscend(h, &data, 0), 0u);
    ASSERT_EQ(mmioAscend(h, &riff, 0), 0u);
    EXPECT_EQ(file.Bytes, Cat({Text("RIFF"), Le32(16), Text("WAVE"), Text("data"), Le32(3), Text("xyz"), {0}}));
    EXPECT_EQ(riff.cksize, 16u);
}

TEST_F(Mmio, AscentLeavesAnUnchangedSizeAlone)
{
    ASSERT_NE(Open(), nullptr);
    MMCKINFO ck{};
    ck.ckid = mmioFOURCC('a', 'b', 'c', 'd');
    // The size is announced in advance and turns out right, so the ascent has nothing to correct
    // and must not write. Four bytes is even, so no pad is due either.
    ck.cksize = 4;
    ASSERT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
    ASSERT_EQ(mmioWrite(h, "1234", 4), 4);
    const int writes = file.Count(MMIOM_WRITE);
    ASSERT_EQ(mmioAscend(h, &ck, 0), 0u);
    EXPECT_EQ(file.Count(MMIOM_WRITE), writes);
    EXPECT_EQ(Pos(), 12);
}

TEST_F(Mmio, AscentFailsWhenTheStreamRefuses)
{
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        // Resets contents, log and failure switches, so each round tests one failure alone: first
        // the write, then the seek.
        file = FakeFile{};
        ASSERT_NE(Open(), nullptr);
        MMCKINFO ck{};
        ck.ckid = mmioFOURCC('d', 'a', 't', 'a');
        ASSERT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
        // Two bytes differ from the announced size of 0, so the ascent is forced to seek back and
        // write the size.
        ASSERT_EQ(mmioWrite(h, "ab", 2), 2);
        (which == 0 ? file.FailWrite : file.FailSeek) = true;
        EXPECT_NE(mmioAscend(h, &ck, 0), 0u);
        mmioClose(h, 0);
        h = nullptr;
    }
}

TEST_F(Mmio, AscentOfADescendedChunkStepsOverItAndItsPad)
{
    file.Bytes = Cat({Chunk("odd1", 3, Text("abc")), {0}, Chunk("next", 0)});
    ASSERT_NE(Open(), nullptr);
    MMCKINFO ck{};
    ASSERT_EQ(mmioDescend(h, &ck, nullptr, 0), 0u);
    // Moves into the middle of the data. The ascent must work from the chunk's own offset and
    // size, 8 + 3 + 1 = 12, and not from the current position.
    ASSERT_EQ(mmioSeek(h, 1, SEEK_CUR), 9);
    ASSERT_EQ(mmioAscend(h, &ck, 0), 0u);
    EXPECT_EQ(Pos(), 12);
    EXPECT_EQ(file.Count(MMIOM_WRITE), 0);
}

// A RIFF file with a chunk list used by the descent tests:
//   0 RIFF(size) WAVE | 12 "junk" 3 + pad | 24 LIST(4) INFO | 36 "fmt " 2 | 46 "data" 4 | 58 end of RIFF | 58 "tail" 0
std::vector<BYTE> SampleFile()
{
    // The body adds up to 4 + 12 + 12 + 10 + 12 = 50 bytes, so the RIFF chunk ends at 58. The
    // tests below use these offsets as plain numbers, so changing a chunk here means changing them
    // as well.
    std::vector<BYTE> body = Cat({Text("WAVE"), Chunk("junk", 3, Text("123")), {0}, Chunk("LIST", 4, Text("INFO")),
                                  Chunk("fmt ", 2, Text("ff")), Chunk("data", 4, Text("dddd"))});
    return Cat({Chunk("RIFF", static_cast<DWORD>(body.size()), body), Chunk("tail", 0)});
}

TEST_F(Mmio, DescentFindsTheRiffChunkOfTheWantedFormType)
{
    // A RIFF chunk of another form type comes first and takes 8 + 5 + 1 = 14 bytes. The wanted one
    // then starts at 14, with its form type at 22 and its first inner chunk at 26.
    std::vector<BYTE> other = Cat({Chunk("RIFF", 5, Text("AVI x")), {0}});
    file.Bytes = Cat({other, SampleFile()});
    ASSERT_NE(Open(), nullptr);
    MMCKINFO ck;
    // Filled with junk to show that the descent sets every field checked below instead of relying
    // on zeros. Only fccType is input here, and it is set afterwards.
    std::memset(&ck, 0x5A, sizeof ck);
    ck.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    ASSERT_EQ(mmioDescend(h, &ck, nullptr, MMIO_FINDRIFF), 0u);
    EXPECT_EQ(ck.ckid, FOURCC_RIFF);
    EXPECT_EQ(ck.cksize, 50u);
    EXPECT_EQ(ck.fccType, mmioFOURCC('W', 'A', 'V', 'E'));
    EXPECT_EQ(ck.dwDataOffset, 22u);  // the form type's position
    EXPECT_EQ(ck.dwFlags, 0u);
    EXPECT_EQ(Pos(), 26);
}

TEST_F(Mmio, DescentWithAParentSkipsOtherChunksAndTheirPads)
{
    file.Bytes = SampleFile();
    ASSERT_NE(Open(), nullptr);
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    ASSERT_EQ(mmioDescend(h, &riff, nullptr, MMIO_FINDRIFF), 0u);
    MMCKINFO ck{};
    ck.ckid = mmioFOURCC('d', 'a', 't', 'a');
    // The search starts at 12 and steps over junk to 24, LIST to 36 and fmt to 46. Missing the pad
    // after junk would throw off every later header.
    ASSERT_EQ(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK), 0u);
    EXPECT_EQ(ck.cksize, 4u);
    EXPECT_EQ(ck.dwDataOffset, 54u);
    EXPECT_EQ(ck.fccType, 0u);
    EXPECT_EQ(Pos(), 54);
}

TEST_F(Mmio, DescentReadsTheFormTypeOfAList)
{
    file.Bytes = SampleFile();
    ASSERT_NE(Open(), nullptr);
    ASSERT_EQ(mmioSeek(h, 12, SEEK_SET), 12);
    MMCKINFO ck{};
    ck.fccType = mmioFOURCC('I', 'N', 'F', 'O');
    ASSERT_EQ(mmioDescend(h, &ck, nullptr, MMIO_FINDLIST), 0u);
    // Starting at 12, the search passes junk and meets LIST at 24, so its list type is at 32 and
    // its contents begin at 36.
    EXPECT_EQ(ck.dwDataOffset, 32u);
    EXPECT_EQ(Pos(), 36);
}

TEST_F(Mmio, DescentDoesNotLeaveTheParent)
{
    file.Bytes = SampleFile();
    ASSERT_NE(Open(), nullptr);
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    ASSERT_EQ(mmioDescend(h, &riff, nullptr, MMIO_FINDRIFF), 0u);
    MMCKINFO ck{};
    ck.ckid = mmioFOURCC('t', 'a', 'i', 'l');
    // The parent ends at 58, exactly where "tail" begins, so a chunk that starts on the boundary
    // already counts as outside.
    EXPECT_EQ(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
    // Without the parent the same search walks on and finds it.
    ASSERT_EQ(mmioSeek(h, 12, SEEK_SET), 12);
    EXPECT_EQ(mmioDescend(h, &ck, nullptr, MMIO_FINDCHUNK), 0u);
    EXPECT_EQ(ck.dwDataOffset, 66u);
}

TEST_F(Mmio, DescentFindsNothingInAnEmptyParent)
{
    // A RIFF chunk of size 0, as a running recording leaves it, followed by what would match.
    file.Bytes = Cat({Chunk("RIFF", 0, Text("WAVE")), Chunk("fmt ", 0)});
    ASSERT_NE(Open(), nullptr);
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    // With size 0 the parent ends at 8, yet the position after the form type is 12. The end check
    // must also hold when the position is already past the end.
    ASSERT_EQ(mmioDescend(h, &riff, nullptr, MMIO_FINDRIFF), 0u);
    MMCKINFO ck{};
    ck.ckid = mmioFOURCC('f', 'm', 't', ' ');
    EXPECT_NE(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK), 0u);
}

TEST_F(Mmio, DescentFailsOnTruncatedOrMissingChunks)
{
    struct {
        const char* what;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"empty", {}},
        {"short header", Text("RIFF\x01")},
        {"no form type", Chunk("RIFF", 4)},
        {"other form type", Chunk("RIFF", 4, Text("AVI "))},
        // A size that points far beyond the end must end the search, not hang or wrap.
        {"huge size", Cat({Chunk("junk", 0xFFFFFFFFu), Chunk("RIFF", 4, Text("WAVE"))})},
        {"size past the 31-bit range", Cat({Chunk("junk", 0x7FFFFFF0u), Chunk("RIFF", 4, Text("WAVE"))})},
    };
    // In the "huge size" case, 32-bit arithmetic would go wrong quietly: 8 + 0xFFFFFFFF + 1 for
    // the pad wraps to 8, precisely where a matching RIFF chunk waits. The descent must fail there
    // rather than find it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        file = FakeFile{};
        file.Bytes = c.bytes;
        ASSERT_NE(Open(), nullptr);
        MMCKINFO ck{};
        ck.fccType = mmioFOURCC('W', 'A', 'V', 'E');
        EXPECT_NE(mmioDescend(h, &ck, nullptr, MMIO_FINDRIFF), 0u);
        mmioClose(h, 0);
        h = nullptr;
    }
}

TEST_F(Mmio, DescentFailsWhenTheStreamDoes)
{
    file.Bytes = SampleFile();
    ASSERT_NE(Open(), nullptr);
    // Switched on over otherwise valid contents, so the failed read is the only reason for the
    // descent to fail.
    file.FailRead = true;
    MMCKINFO ck{};
    ck.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    EXPECT_NE(mmioDescend(h, &ck, nullptr, MMIO_FINDRIFF), 0u);
}

}  // namespace
