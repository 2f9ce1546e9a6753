// The stream operations' contracts: what opens, sizes, header preparation and the errors.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/acm/AudioCompression.h"
#include "tests/support/Pcm.h"
#include "tests/support/Signal.h"

using test_support::Pcm;

namespace {

// A failed open is reported but does not stop the test, because a fatal assertion cannot be used
// in a function that returns a value. Callers that depend on the handle must check it for null.
HACMSTREAM Open(const WAVEFORMATEX& src, const WAVEFORMATEX& dst)
{
    HACMSTREAM h = nullptr;
    EXPECT_EQ(acmStreamOpen(&h, nullptr, &src, &dst, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
              MMSYSERR_NOERROR);
    return h;
}

// Zeroing leaves the status flags clear, so the header starts out unprepared. It holds only
// pointers: both buffers must outlive its use and must not be reallocated while it is prepared.
ACMSTREAMHEADER Header(BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen)
{
    ACMSTREAMHEADER h;
    std::memset(&h, 0, sizeof h);
    h.cbStruct = sizeof h;
    h.pbSrc = src;
    h.cbSrcLength = srcLen;
    h.pbDst = dst;
    h.cbDstLength = dstLen;
    return h;
}

// Five rates, two depths and two channel counts make the twenty.
std::vector<WAVEFORMATEX> TwentyFormats()
{
    std::vector<WAVEFORMATEX> all;
    for (DWORD rate : {8000u, 11025u, 22050u, 44100u, 48000u})
        for (WORD bits : {8, 16})
            for (WORD ch : {1, 2})
                all.push_back(Pcm(ch, bits, rate));
    return all;
}

}  // namespace

TEST(AcmStreamOpen, OpensBetweenEveryPairOfTheTwentyFormats)
{
    // All 400 ordered pairs are opened, including each format to itself and those that change
    // rate, depth and channels at once.
    for (const auto& src : TwentyFormats()) {
        for (const auto& dst : TwentyFormats()) {
            HACMSTREAM h = Open(src, dst);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(acmStreamClose(h, 0), MMSYSERR_NOERROR);
        }
    }
}

TEST(AcmStreamOpen, RefusesWhatItCannotConvert)
{
    const WAVEFORMATEX good = Pcm(2, 16, 44100);
    struct Case {
        const char* what;
        WAVEFORMATEX f;
    };
    // Changes one field of a good format and leaves the rest, so derived fields can be made to
    // disagree: the good record has block align 4 and 176400 bytes per second, and the last two
    // rows put 2 and 44100 there.
    auto with = [&](auto change) {
        WAVEFORMATEX f = good;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"ADPCM tag", with([](auto& f) { f.wFormatTag = 2; })},
        {"tag 0", with([](auto& f) { f.wFormatTag = 0; })},
        {"three channels", Pcm(3, 16, 44100)},
        {"no channels", with([](auto& f) { f.nChannels = 0; })},
        {"24 bits", Pcm(2, 24, 44100)},
        {"rate 0", Pcm(2, 16, 0)},
        {"block align off", with([](auto& f) { f.nBlockAlign = 2; })},
        {"byte rate off", with([](auto& f) { f.nAvgBytesPerSec = 44100; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each bad format is tried on both sides, with the good one opposite, so a check made on
        // the source alone would not pass.
        for (bool asSource : {true, false}) {
            // The handle starts as a non-null junk value to show that a refused open sets it to
            // null.
            auto h = reinterpret_cast<HACMSTREAM>(0x1234);
            MMRESULT r = acmStreamOpen(&h, nullptr, asSource ? &c.f : &good, asSource ? &good : &c.f,
                                       nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
            EXPECT_EQ(r, ACMERR_NOTPOSSIBLE);
            EXPECT_EQ(h, nullptr);
        }
    }
}

TEST(AcmStreamOpen, RefusesBadArguments)
{
    const WAVEFORMATEX f = Pcm(1, 16, 8000);
    HACMSTREAM h = nullptr;
    EXPECT_EQ(acmStreamOpen(nullptr, nullptr, &f, &f, nullptr, 0, 0, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&h, reinterpret_cast<HACMDRIVER>(1), &f, &f, nullptr, 0, 0, 0),
              MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamOpen(&h, nullptr, nullptr, &f, nullptr, 0, 0, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&h, nullptr, &f, nullptr, nullptr, 0, 0, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&h, nullptr, &f, &f, reinterpret_cast<LPWAVEFILTER>(8), 0, 0, 0),
              MMSYSERR_NOTSUPPORTED);
    // Asynchronous conversion (0x2) and callbacks are not offered.
    EXPECT_EQ(acmStreamOpen(&h, nullptr, &f, &f, nullptr, 0, 0, 0x2), MMSYSERR_INVALFLAG);
    EXPECT_EQ(acmStreamOpen(&h, nullptr, &f, &f, nullptr, 0, 0, 0x00010000), MMSYSERR_INVALFLAG);
    // After all the refusals above the handle is still null, so none of them left a stream behind.
    EXPECT_EQ(h, nullptr);
    // Real-time or not, the same converter serves.
    ASSERT_EQ(acmStreamOpen(&h, nullptr, &f, &f, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    acmStreamClose(h, 0);
}

TEST(AcmStreamSize, CountsWholeSourceBlocks)
{
    struct Case {
        WAVEFORMATEX src, dst;
        DWORD in, out;
    };
    // Source bytes are cut to whole frames, scaled by the rates and rounded up. 400 bytes of
    // 16-bit stereo are 100 frames, so 100 bytes of 8-bit mono; 200 bytes of 16-bit mono are 100
    // frames, which at six times the rate become 600 frames or 1200 bytes. Three bytes are less
    // than one stereo frame and give 0.
    const Case cases[] = {
        {Pcm(2, 16, 44100), Pcm(2, 16, 44100), 1000, 1000},
        {Pcm(2, 16, 44100), Pcm(2, 16, 44100), 1003, 1000},  // a partial block is not converted
        {Pcm(2, 16, 8000), Pcm(1, 8, 8000), 400, 100},
        {Pcm(1, 8, 8000), Pcm(2, 16, 8000), 100, 400},
        {Pcm(1, 16, 8000), Pcm(1, 16, 48000), 200, 1200},
        {Pcm(1, 16, 48000), Pcm(1, 16, 8000), 2, 2},         // a sixth of a frame still needs room
        {Pcm(2, 16, 44100), Pcm(2, 16, 48000), 4 * 44100, 4 * 48000},
        {Pcm(2, 16, 44100), Pcm(2, 16, 48000), 0, 0},
        {Pcm(2, 16, 44100), Pcm(2, 16, 48000), 3, 0},
    };
    for (const auto& c : cases) {
        HACMSTREAM h = Open(c.src, c.dst);
        // A junk start value shows that the rows expecting 0 really had 0 written.
        DWORD n = 0xDEAD;
        EXPECT_EQ(acmStreamSize(h, c.in, &n, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
        EXPECT_EQ(n, c.out) << c.in << " bytes at " << c.src.nSamplesPerSec << " Hz";
        acmStreamClose(h, 0);
    }
}

TEST(AcmStreamSize, RefusesAResultBeyondThirtyTwoBits)
{
    // From 1 Hz to 1000000 Hz each source byte becomes a million, so 5000 bytes would need
    // 5000000000, above the 4294967295 a DWORD can hold.
    HACMSTREAM h = Open(Pcm(1, 8, 1), Pcm(1, 8, 1000000));
    DWORD n = 77;
    EXPECT_EQ(acmStreamSize(h, 5000, &n, ACM_STREAMSIZEF_SOURCE), ACMERR_NOTPOSSIBLE);
    // A refused size leaves the caller's variable alone.
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(acmStreamSize(h, 10, nullptr, ACM_STREAMSIZEF_SOURCE), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamSize(h, 10, &n, 1), MMSYSERR_INVALFLAG);
    acmStreamClose(h, 0);
}

TEST(AcmStream, AClosedOrForeignHandleIsRefusedByEveryCall)
{
    const WAVEFORMATEX f = Pcm(1, 16, 8000);
    HACMSTREAM closed = Open(f, f);
    ASSERT_EQ(acmStreamClose(closed, 0), MMSYSERR_NOERROR);
    BYTE src[4] = {}, dst[4] = {};
    // Three kinds of bad handle: one already closed, null, and the address of a plain buffer. No
    // stream is opened after the close, so the stale value cannot belong to a new one. The last
    // shows that a readable address is not enough to pass as a stream.
    for (HACMSTREAM h : {closed, HACMSTREAM(nullptr), reinterpret_cast<HACMSTREAM>(src)}) {
        DWORD n = 0;
        ACMSTREAMHEADER hdr = Header(src, 4, dst, 4);
        EXPECT_EQ(acmStreamSize(h, 4, &n, 0), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(acmStreamPrepareHeader(h, &hdr, 0), MMSYSERR_INVALHANDLE);
        // 0x30 is the start and end flags together: the whole signal in one call.
        EXPECT_EQ(acmStreamConvert(h, &hdr, 0x30), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(acmStreamUnprepareHeader(h, &hdr, 0), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(acmStreamClose(h, 0), MMSYSERR_INVALHANDLE);
    }
}

// Two open streams with identical formats, so a header refused by the second is refused for
// belonging to the first and not for its format. The header covers 16 source bytes, eight 16-bit
// samples, and exactly the 8 bytes they convert to.
class AcmHeader : public ::testing::Test {
protected:
    void SetUp() override
    {
        a = Open(Pcm(1, 16, 8000), Pcm(1, 8, 8000));
        b = Open(Pcm(1, 16, 8000), Pcm(1, 8, 8000));
        for (int i = 0; i < 8; ++i) {
            // A ramp from -1024 to 768 in steps of 256, one step of an 8-bit sample each. It is
            // copied in with memcpy because the buffer is bytes and need not be aligned for 16-bit
            // access.
            std::int16_t v = std::int16_t(i * 256 - 1024);
            std::memcpy(src + 2 * i, &v, 2);
        }
        // The fill value marks bytes that no conversion has written; later tests look for it just
        // past the output.
        std::memset(dst, 0xAA, sizeof dst);
        hdr = Header(src, sizeof src, dst, sizeof dst);
    }
    void TearDown() override
    {
        // Runs after a failed assertion too, so the streams do not outlive the test.
        acmStreamClose(a, 0);
        acmStreamClose(b, 0);
    }
    HACMSTREAM a = nullptr, b = nullptr;
    BYTE src[16];
    BYTE dst[8];
    ACMSTREAMHEADER hdr;
};

TEST_F(AcmHeader, ConvertsOnlyAPreparedHeaderOfItsOwnStream)
{
    // A non-zero start value shows that even a refused conversion resets the used length, so a
    // caller cannot mistake an old count for new output.
    hdr.cbDstLengthUsed = 5;
    EXPECT_EQ(acmStreamConvert(a, &hdr, 0x30), ACMERR_UNPREPARED);
    EXPECT_EQ(hdr.cbDstLengthUsed, 0u);

    ASSERT_EQ(acmStreamPrepareHeader(a, &hdr, 0), MMSYSERR_NOERROR);
    EXPECT_TRUE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
    // The header is prepared now, but by the other stream; preparation counts only for the stream
    // that did it.
    EXPECT_EQ(acmStreamConvert(b, &hdr, 0x30), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamUnprepareHeader(b, &hdr, 0), ACMERR_UNPREPARED);

    ASSERT_EQ(acmStreamConvert(a, &hdr, 0x30), MMSYSERR_NOERROR);
    EXPECT_TRUE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
    EXPECT_EQ(hdr.cbSrcLengthUsed, 16u);
    EXPECT_EQ(hdr.cbDstLengthUsed, 8u);
    // 16-bit samples lose their low byte and move to the unsigned midpoint 128: sample 0 is -1024,
    // which is -4 steps and gives 124; sample 7 is 768 and gives 131.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(dst[i], 128 + i - 4);

    EXPECT_EQ(acmStreamUnprepareHeader(a, &hdr, 0), MMSYSERR_NOERROR);
    EXPECT_FALSE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
    // Unpreparing clears the mark, so a second unprepare and a further conversion are refused just
    // as for a header that was not prepared.
    EXPECT_EQ(acmStreamUnprepareHeader(a, &hdr, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamConvert(a, &hdr, 0x30), ACMERR_UNPREPARED);
}

TEST_F(AcmHeader, RefusesBuffersThatMovedOrGrewAfterPreparing)
{
    ASSERT_EQ(acmStreamPrepareHeader(a, &hdr, 0), MMSYSERR_NOERROR);
    // As large as the prepared destination, so only the address differs.
    BYTE other[8];
    hdr.pbDst = other;
    EXPECT_EQ(acmStreamConvert(a, &hdr, 0x30), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamUnprepareHeader(a, &hdr, 0), MMSYSERR_INVALPARAM);
    hdr.pbDst = dst;
    // One byte more than was prepared; the pointers are right again, so the length alone causes
    // the refusal.
    hdr.cbSrcLength = 17;
    EXPECT_EQ(acmStreamConvert(a, &hdr, 0x30), MMSYSERR_INVALPARAM);
    // Shrinking is allowed; unpreparing wants the lengths back as they were.
    hdr.cbSrcLength = 6;
    ASSERT_EQ(acmStreamConvert(a, &hdr, 0x30), MMSYSERR_NOERROR);
    // 6 source bytes are three samples, so three bytes come out and the fourth must still hold the
    // fill value.
    EXPECT_EQ(hdr.cbDstLengthUsed, 3u);
    EXPECT_EQ(dst[3], 0xAA);
    EXPECT_EQ(acmStreamUnprepareHeader(a, &hdr, 0), MMSYSERR_INVALPARAM);
    hdr.cbSrcLength = 16;
    EXPECT_EQ(acmStreamUnprepareHeader(a, &hdr, 0), MMSYSERR_NOERROR);
}

TEST_F(AcmHeader, NeverWritesPastTheDestination)
{
    // Room for five 8-bit samples out of eight. The conversion succeeds but stops early, and the
    // used lengths tell the caller where: 5 bytes written from 10 source bytes, with 6 left over.
    hdr.cbDstLength = 5;
    ASSERT_EQ(acmStreamPrepareHeader(a, &hdr, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(acmStreamConvert(a, &hdr, 0x30), MMSYSERR_NOERROR);
    EXPECT_EQ(hdr.cbDstLengthUsed, 5u);
    EXPECT_EQ(hdr.cbSrcLengthUsed, 10u);
    EXPECT_EQ(dst[5], 0xAA);
}

TEST_F(AcmHeader, RefusesMalformedHeadersAndFlags)
{
    ACMSTREAMHEADER small = hdr;
    // One byte below the smallest accepted header size.
    small.cbStruct = 84 - 1;
    EXPECT_EQ(acmStreamPrepareHeader(a, nullptr, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamPrepareHeader(a, &small, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamPrepareHeader(a, &hdr, 1), MMSYSERR_INVALFLAG);
    // A null buffer is refused here because its length is 16; null with length 0 is accepted, as
    // the test of empty buffers shows.
    ACMSTREAMHEADER missing = Header(nullptr, 16, dst, 8);
    EXPECT_EQ(acmStreamPrepareHeader(a, &missing, 0), MMSYSERR_INVALPARAM);
    // The header is prepared first, so the refusals below come from the flags and not from a
    // missing preparation.
    ASSERT_EQ(acmStreamPrepareHeader(a, &hdr, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamConvert(a, &hdr, 0x40), MMSYSERR_INVALFLAG);
    EXPECT_EQ(acmStreamUnprepareHeader(a, &hdr, 1), MMSYSERR_INVALFLAG);
    // A refused close leaves the stream open: the unprepare after it and the close in TearDown
    // still need it.
    EXPECT_EQ(acmStreamClose(a, 1), MMSYSERR_INVALFLAG);
    acmStreamUnprepareHeader(a, &hdr, 0);
}

TEST(AcmStreamConvert, EmptyBuffersConvertToNothing)
{
    // The first rate equals the source's and the second differs, so empty input is tried both with
    // and without a rate change.
    for (DWORD rate : {44100u, 48000u}) {
        HACMSTREAM h = Open(Pcm(2, 16, 44100), Pcm(1, 16, rate));
        ACMSTREAMHEADER hdr = Header(nullptr, 0, nullptr, 0);
        ASSERT_EQ(acmStreamPrepareHeader(h, &hdr, 0), MMSYSERR_NOERROR);
        EXPECT_EQ(acmStreamConvert(h, &hdr, 0x30), MMSYSERR_NOERROR);
        EXPECT_EQ(hdr.cbDstLengthUsed, 0u);
        EXPECT_EQ(acmStreamUnprepareHeader(h, &hdr, 0), MMSYSERR_NOERROR);
        acmStreamClose(h, 0);
    }
}

TEST(AcmStreamConvert, PiecesNeedTheWholeSignalOnlyWhenTheRateChanges)
{
    const WAVEFORMATEX src = Pcm(2, 16, 22050);
    std::vector<BYTE> in = signal_test::Render(src, 2000, {signal_test::Sine(440, 0.5), signal_test::Sine(660, 0.3)});
    // Appends one converted piece to `out`: it grows the vector by the size the stream asks for,
    // converts into the new part, then trims to what was written. The header points into the
    // vector, so the growth must come before the header is built and the trim after it is
    // unprepared.
    auto convert = [&](HACMSTREAM h, BYTE* from, DWORD len, std::vector<BYTE>& out, DWORD flags) {
        DWORD n = 0;
        EXPECT_EQ(acmStreamSize(h, len, &n, 0), MMSYSERR_NOERROR);
        std::size_t at = out.size();
        out.resize(at + n);
        ACMSTREAMHEADER hdr = Header(from, len, out.data() + at, n);
        EXPECT_EQ(acmStreamPrepareHeader(h, &hdr, 0), MMSYSERR_NOERROR);
        MMRESULT r = acmStreamConvert(h, &hdr, flags);
        acmStreamUnprepareHeader(h, &hdr, 0);
        // When the conversion is refused the used length is 0, so the vector falls back to its
        // former size.
        out.resize(at + hdr.cbDstLengthUsed);
        return r;
    };

    HACMSTREAM same = Open(src, Pcm(1, 8, 22050));
    std::vector<BYTE> whole, pieces;
    ASSERT_EQ(convert(same, in.data(), DWORD(in.size()), whole, 0x30), MMSYSERR_NOERROR);
    // 4000 bytes are 1000 whole 4-byte frames, so the cut splits no frame and the two pieces must
    // join to exactly the output of the single call.
    ASSERT_EQ(convert(same, in.data(), 4000, pieces, ACM_STREAMCONVERTF_START), MMSYSERR_NOERROR);
    ASSERT_EQ(convert(same, in.data() + 4000, DWORD(in.size()) - 4000, pieces, ACM_STREAMCONVERTF_END),
              MMSYSERR_NOERROR);
    EXPECT_EQ(pieces, whole);
    acmStreamClose(same, 0);

    HACMSTREAM rate = Open(src, Pcm(2, 16, 44100));
    // With a rate change, anything short of start and end together is refused: neither flag, start
    // alone, end alone.
    for (DWORD flags : {0u, 0x10u, 0x20u}) {
        std::vector<BYTE> out;
        EXPECT_EQ(convert(rate, in.data(), 4000, out, flags), MMSYSERR_NOTSUPPORTED) << flags;
        EXPECT_TRUE(out.empty());
    }
    acmStreamClose(rate, 0);
}

TEST(AcmStreamConvert, OneStreamServesSeveralThreads)
{
    const WAVEFORMATEX src = Pcm(2, 16, 44100), dst = Pcm(2, 16, 48000);
    std::vector<BYTE> in = signal_test::Render(src, 4410, {signal_test::Sine(1000, 0.5), signal_test::Sine(1500, 0.5)});
    HACMSTREAM h = Open(src, dst);
    // Each call has its own header and output buffer; the threads share only the stream and the
    // input, which must then hold no state that one conversion could spoil for another.
    auto once = [&] {
        DWORD n = 0;
        acmStreamSize(h, DWORD(in.size()), &n, 0);
        std::vector<BYTE> out(n);
        ACMSTREAMHEADER hdr = Header(in.data(), DWORD(in.size()), out.data(), n);
        acmStreamPrepareHeader(h, &hdr, 0);
        EXPECT_EQ(acmStreamConvert(h, &hdr, 0x30), MMSYSERR_NOERROR);
        acmStreamUnprepareHeader(h, &hdr, 0);
        out.resize(hdr.cbDstLengthUsed);
        return out;
    };
    // Converted before any thread starts, so it is a reference free of concurrency.
    const std::vector<BYTE> expected = once();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(once(), expected);
        });
    // The threads use the stream and this function's locals by reference, so all must have ended
    // before the close.
    for (auto& t : threads)
        t.join();
    acmStreamClose(h, 0);
}
