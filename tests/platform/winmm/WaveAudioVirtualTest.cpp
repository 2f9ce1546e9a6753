// The contract of every wave call, on the virtual backend.
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <functional>
#include <numeric>
#include <thread>

#include "platform/winmm/virtual/VirtualBackend.h"
#include "tests/platform/winmm/WinmmTestSupport.h"

using namespace winmmtest;

namespace {

// Block lengths in these tests follow from this rate: 8000 samples of 2 bytes a second make 16
// bytes a millisecond, so a 160-byte block lasts 10 ms and Advance(10) plays or fills exactly one.
const WAVEFORMATEX kMono16 = Pcm(1, 16, 8000);  // 16 bytes a millisecond

// Gives each test the virtual backend in its reset state and an empty message queue. Devices
// opened through OpenOut and OpenIn notify the test's own thread and are closed by TearDown, even
// when an assertion ends the test early. A test that calls waveOutOpen or waveInOpen itself must
// close the handle itself.
class Virtual : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SelectAudioBackend(AudioBackendKind::Virtual));
        virtualaudio::Reset();
        MSG m;
        // Notifications to a thread are posted messages and need a queue to land in, so this comes
        // before any open. PM_NOREMOVE leaves whatever is already there for the TakeNotes below to
        // clear.
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread gets its queue
        TakeNotes();
        tid = GetCurrentThreadId();
    }
    void TearDown() override {
        // Reset has to come before close: a device with blocks still queued answers the close with
        // WAVERR_STILLPLAYING and stays open. The results are ignored, as a test that stopped
        // halfway may leave a device in any state.
        for (HWAVEOUT h : outs) {
            waveOutReset(h);
            waveOutClose(h);
        }
        for (HWAVEIN h : ins) {
            waveInReset(h);
            waveInClose(h);
        }
        // The resets and closes above post notifications of their own, which the next test must
        // not find.
        TakeNotes();
        virtualaudio::Reset();
    }
    // Opens on the mapper with this thread as the callback target and takes the open's
    // notification. It checks with EXPECT because gtest's ASSERT macros return without a value and
    // so can't be used in a function that returns one.
    HWAVEOUT OpenOut(const WAVEFORMATEX& f = kMono16) {
        HWAVEOUT h = nullptr;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
        outs.push_back(h);
        ExpectOpenNote(MM_WOM_OPEN, reinterpret_cast<WPARAM>(h));
        return h;
    }
    HWAVEIN OpenIn(const WAVEFORMATEX& f = kMono16) {
        HWAVEIN h = nullptr;
        EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
        ins.push_back(h);
        ExpectOpenNote(MM_WIM_OPEN, reinterpret_cast<WPARAM>(h));
        return h;
    }
    // The open's notification is taken here, so each test sees only what follows it.
    void ExpectOpenNote(UINT msg, WPARAM h) {
        // The whole queue is drained and must hold just this one note. A test that opens a second
        // device therefore has to take the notes of the first one's blocks beforehand, or this
        // count fails.
        auto notes = TakeNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].msg, msg);
        EXPECT_EQ(notes[0].wParam, h);
        EXPECT_EQ(notes[0].lParam, 0);
    }
    // Closes and forgets the handle, so TearDown doesn't touch it again. The handle must be one
    // that OpenOut recorded, since erase needs a real element and not end().
    void CloseOut(HWAVEOUT h) {
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
        outs.erase(std::find(outs.begin(), outs.end(), h));
    }
    void CloseIn(HWAVEIN h) {
        EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
        ins.erase(std::find(ins.begin(), ins.end(), h));
    }
    // Prepares and queues in one step. The flags and loop count a test has put in the header must
    // be set before this call. A failed ASSERT here returns from the helper only; the test itself
    // goes on.
    void Write(HWAVEOUT h, Block& b) {
        ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // The capture side of Write. The block is queued but stays empty until waveInStart and some
    // Advance.
    void Add(HWAVEIN h, Block& b) {
        ASSERT_EQ(waveInPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // Reduces notes to their message codes, so that kind, number and order can be checked in one
    // comparison.
    static std::vector<UINT> Msgs(const std::vector<Note>& notes) {
        std::vector<UINT> m;
        for (auto& n : notes) m.push_back(n.msg);
        return m;
    }
    // The id of the thread running the test, which is the callback target for CALLBACK_THREAD
    // opens.
    DWORD tid = 0;
    // Handles TearDown still has to close. CloseOut and CloseIn take theirs out again.
    std::vector<HWAVEOUT> outs;
    std::vector<HWAVEIN> ins;
};

TEST_F(Virtual, CapabilitiesAndCountsAreTheChosenOnes) {
    EXPECT_EQ(waveInGetNumDevs(), 1u);
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    WAVEOUTCAPSA oc{};
    ASSERT_EQ(waveOutGetDevCapsA(WAVE_MAPPER, &oc, sizeof oc), MMSYSERR_NOERROR);
    EXPECT_STREQ(oc.szPname, "Virtual Wave Out");
    // The twelve standard format flags, from WAVE_FORMAT_1M08 (1) to WAVE_FORMAT_4S16 (0x800),
    // make 0x0FFF together.
    EXPECT_EQ(oc.dwFormats, 0x0FFFu);

    WAVEOUTCAPSA chosen{};
    // With its terminator this name fills the 32 characters of szPname exactly, so a copy that cut
    // one character too many would show.
    std::strcpy(chosen.szPname, "Thirty-one characters of name..");
    chosen.dwFormats = WAVE_FORMAT_1M08 | WAVE_FORMAT_4S16;
    chosen.dwSupport = WAVECAPS_VOLUME;
    virtualaudio::SetOutCaps(chosen);
    WAVEINCAPSA ic{};
    std::strcpy(ic.szPname, "Mic");
    ic.dwFormats = WAVE_FORMAT_2M16;
    virtualaudio::SetInCaps(ic);
    // Inputs first, then outputs. The counts differ so that a mix-up of the two would be seen.
    virtualaudio::SetDeviceCount(2, 3);
    EXPECT_EQ(waveInGetNumDevs(), 2u);
    EXPECT_EQ(waveOutGetNumDevs(), 3u);

    WAVEOUTCAPSA got{};
    // 52 is the full size of WAVEOUTCAPSA and 48 that of WAVEINCAPSA, which has no dwSupport at
    // its end.
    ASSERT_EQ(waveOutGetDevCapsA(2, &got, 52), MMSYSERR_NOERROR);
    EXPECT_STREQ(got.szPname, chosen.szPname);
    EXPECT_EQ(got.dwFormats, chosen.dwFormats);
    EXPECT_EQ(got.dwSupport, WAVECAPS_VOLUME);
    WAVEINCAPSA gi{};
    ASSERT_EQ(waveInGetDevCapsA(WAVE_MAPPER, &gi, 48), MMSYSERR_NOERROR);
    EXPECT_STREQ(gi.szPname, "Mic");
    EXPECT_EQ(gi.dwFormats, WAVE_FORMAT_2M16);

    // Device ids start at 0, so with 2 inputs and 3 outputs the ids 2 and 3 are the first ones out
    // of range.
    EXPECT_EQ(waveInGetDevCapsA(2, &gi, 48), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutGetDevCapsA(3, &got, 52), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutGetDevCapsA(0, nullptr, 52), MMSYSERR_INVALPARAM);

    // A short record gets only what fits.
    WAVEOUTCAPSA partial{};
    // dwSupport is the last field and starts at offset 48. A call told the record is 48 bytes long
    // must stop just before it and leave this marker as it was.
    partial.dwSupport = 0xABCD;
    ASSERT_EQ(waveOutGetDevCapsA(0, &partial, 48), MMSYSERR_NOERROR);
    EXPECT_EQ(partial.dwSupport, 0xABCDu);
}

TEST_F(Virtual, QueryAcceptsExactlyTheAcceptedFormatsAndOpensNothing) {
    // A query takes no handle pointer and no callback target. It answers only whether the format
    // would do, so nothing may be open or posted after the loop.
    for (const auto& f : TwentyFormats()) {
        SCOPED_TRACE(Name(f));
        EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(virtualaudio::OpenInputs() + virtualaudio::OpenOutputs(), 0);
    EXPECT_TRUE(TakeNotes().empty());

    // Each of the first three formats breaks one field. For mono 16-bit at 8000 Hz the block align
    // has to be 1 * 16 / 8 = 2 and the byte rate 8000 * 2 = 16000, so 3 and 1 contradict the rest
    // of the record. The fourth is refused for its sample size.
    WAVEFORMATEX wrongTag = kMono16;
    wrongTag.wFormatTag = 2;
    WAVEFORMATEX wrongAlign = kMono16;
    wrongAlign.nBlockAlign = 3;
    WAVEFORMATEX wrongRate = kMono16;
    wrongRate.nAvgBytesPerSec = 1;
    WAVEFORMATEX bits24 = Pcm(1, 24, 8000);
    for (const auto& f : {wrongTag, wrongAlign, wrongRate, bits24}) {
        EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
        EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    }
    // A missing format is a bad argument, not a bad format, and has its own code.
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, nullptr, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, nullptr, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_INVALPARAM);

    // The predicate now decides in place of the default rule, for queries and real opens alike:
    // 44100 Hz passes and 8000 Hz doesn't.
    virtualaudio::SetAcceptedFormats([](const WAVEFORMATEX& f) { return f.nSamplesPerSec == 44100; });
    const auto cd = Pcm(2, 16, 44100), phone = Pcm(1, 8, 8000);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &cd, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &phone, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    HWAVEOUT h = nullptr;
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &phone, tid, 0, CALLBACK_THREAD), WAVERR_BADFORMAT);
    // A refused open must not write a handle, or the caller might go on to use it.
    EXPECT_EQ(h, nullptr);
}

TEST_F(Virtual, OpenRefusesBadArguments) {
    HWAVEOUT h = nullptr;
    HWAVEIN hi = nullptr;
    // Here the other arguments are valid, so the code can only come from the flags. The second
    // case shows that a stray bit next to a known callback type is refused too.
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &kMono16, tid, 0, 0x00040000), MMSYSERR_INVALFLAG);
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &kMono16, tid, 0, CALLBACK_THREAD | 0x100), MMSYSERR_INVALFLAG);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &kMono16, tid, 0, CALLBACK_THREAD), MMSYSERR_INVALPARAM);
    // The callback target is checked at the open: thread id 0 and a value that is no window are
    // refused before a device exists.
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &kMono16, 0, 0, CALLBACK_THREAD), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInOpen(&hi, WAVE_MAPPER, &kMono16, 0x12345, 0, CALLBACK_WINDOW), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInOpen(&hi, 5, &kMono16, tid, 0, CALLBACK_THREAD), MMSYSERR_BADDEVICEID);
    // With no devices even the mapper and a plain query answer MMSYSERR_NODRIVER. That differs
    // from the line above, where devices exist but id 5 isn't one of them.
    virtualaudio::SetDeviceCount(0, 0);
    EXPECT_EQ(waveInOpen(&hi, WAVE_MAPPER, &kMono16, tid, 0, CALLBACK_THREAD), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &kMono16, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NODRIVER);
    // None of the refusals may leave a device behind or post an open message.
    EXPECT_EQ(virtualaudio::OpenInputs() + virtualaudio::OpenOutputs(), 0);
    EXPECT_TRUE(TakeNotes().empty());
}

TEST_F(Virtual, OpenAndCloseAreNotifiedWithTheHandle) {
    WAVEFORMATEX f = Pcm(2, 8, 22050);
    HWAVEOUT out = OpenOut(f);
    f.nSamplesPerSec = 1;  // read during the call only
    // Still 22050 although f now says 1, so the layer holds its own copy of the format and a
    // caller may reuse the record once the open returns.
    EXPECT_EQ(virtualaudio::LastOpenFormat(false).nSamplesPerSec, 22050u);
    HWAVEIN in = OpenIn();
    EXPECT_EQ(virtualaudio::OpenOutputs(), 1);
    EXPECT_EQ(virtualaudio::OpenInputs(), 1);
    CloseOut(out);
    CloseIn(in);
    auto notes = TakeNotes();
    // The notes come in the order of the closes, each with the handle of the device it belongs to,
    // even though that handle is already dead when the note is read.
    ASSERT_EQ(Msgs(notes), (std::vector<UINT>{MM_WOM_CLOSE, MM_WIM_CLOSE}));
    EXPECT_EQ(notes[0].wParam, reinterpret_cast<WPARAM>(out));
    EXPECT_EQ(notes[1].wParam, reinterpret_cast<WPARAM>(in));
    EXPECT_EQ(notes[0].lParam, 0);
    // Handles are not reused and are dead after the close.
    EXPECT_EQ(waveOutClose(out), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInStart(in), MMSYSERR_INVALHANDLE);
    // The old handle value stays retired, so a late call with it can't reach the new device by
    // accident.
    EXPECT_NE(OpenOut(), out);
}

TEST_F(Virtual, NotificationsReachAWindow) {
    std::vector<UINT> seen;
    // Keeps only the message codes that reach the window procedure. The handles of this test
    // aren't in outs, so it closes them itself.
    HWND w = AllocateHWnd([&](TMessage& m) { seen.push_back(m.Msg); });
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &kMono16, reinterpret_cast<DWORD_PTR>(w), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    Block b(160);
    Write(h, b);
    // The 160 bytes last 10 ms, so the block is done here and the unprepare and close below aren't
    // refused as still playing.
    virtualaudio::Advance(10);
    EXPECT_EQ(waveOutUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    TakeNotes();
    EXPECT_EQ(seen, (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_CLOSE}));

    // A destroyed window's messages are dropped, and the device goes on.
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &kMono16, reinterpret_cast<DWORD_PTR>(w), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    // The second open's message is still waiting when the window goes, so it is lost together with
    // the later ones. That is why seen stays at the three messages of the first run.
    DeallocateHWnd(w);
    Write(h, b);
    virtualaudio::Advance(10);
    // Playback doesn't depend on a listener: the header is taken off the queue and can be
    // unprepared although nobody is told.
    EXPECT_FALSE(b.hdr.dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(waveOutUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    TakeNotes();
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Virtual, HeaderCallsCheckTheirArguments) {
    HWAVEOUT out = OpenOut();
    HWAVEIN in = OpenIn();
    Block b(160);
    // A fresh header hasn't been prepared for any device, and both directions must refuse to queue
    // it.
    EXPECT_EQ(waveOutWrite(out, &b.hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    EXPECT_EQ(waveInAddBuffer(in, &b.hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    EXPECT_EQ(waveOutPrepareHeader(out, &b.hdr, sizeof(WAVEHDR) - 1), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutPrepareHeader(out, nullptr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
    // Input and output handles are separate kinds. A handle that is open but of the other kind
    // counts as invalid, just like a closed one.
    EXPECT_EQ(waveOutPrepareHeader(reinterpret_cast<HWAVEOUT>(in), &b.hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInPrepareHeader(reinterpret_cast<HWAVEIN>(out), &b.hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    WAVEHDR noData{};
    // A length of 4 with a null data pointer is contradictory. It is caught at the prepare, before
    // the device could read through the pointer.
    noData.dwBufferLength = 4;
    EXPECT_EQ(waveOutPrepareHeader(out, &noData, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);

    ASSERT_EQ(waveOutPrepareHeader(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_TRUE(b.hdr.dwFlags & WHDR_PREPARED);
    EXPECT_EQ(waveOutPrepareHeader(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);  // again: no harm
    ASSERT_EQ(waveOutWrite(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_TRUE(b.hdr.dwFlags & WHDR_INQUEUE);
    // A header may stand in the queue once only. While it is there it can't be written again or
    // unprepared, and the device can't be closed.
    EXPECT_EQ(waveOutWrite(out, &b.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutUnprepareHeader(out, &b.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(out), WAVERR_STILLPLAYING);
    virtualaudio::Advance(10);
    // Both bits are checked in one mask: as the block finishes, INQUEUE must go and DONE must
    // come.
    EXPECT_EQ(b.hdr.dwFlags & (WHDR_INQUEUE | WHDR_DONE), WHDR_DONE);
    EXPECT_EQ(waveOutUnprepareHeader(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_FALSE(b.hdr.dwFlags & WHDR_PREPARED);
    // Unprepare on a header that isn't prepared succeeds, so cleanup code may call it twice.
    EXPECT_EQ(waveOutUnprepareHeader(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);

    // The same header now serves the input. The refused close leaves the handle open, and it takes
    // a reset to get the buffer back before the unprepare works.
    Add(in, b);
    EXPECT_EQ(waveInClose(in), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInUnprepareHeader(in, &b.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInUnprepareHeader(in, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);

    // Every handle call refuses what is not an open handle.
    const HWAVEOUT bogus = reinterpret_cast<HWAVEOUT>(0x77);
    MMTIME t{TIME_MS, {}};
    DWORD v;
    // The calls run while the list is built, before the loop compares anything. The last entry
    // passes the output that is still open, as its close was refused above, so it tests the kind
    // of the handle and not whether it is alive.
    for (MMRESULT r : {waveOutPause(bogus), waveOutRestart(bogus), waveOutReset(bogus), waveOutClose(bogus),
                       waveOutGetPosition(bogus, &t, sizeof t), waveOutGetVolume(bogus, &v),
                       waveOutSetVolume(bogus, 0), waveOutSetPitch(bogus, 0), waveOutSetPlaybackRate(bogus, 0),
                       waveInStart(reinterpret_cast<HWAVEIN>(bogus)), waveInStop(reinterpret_cast<HWAVEIN>(out))})
        EXPECT_EQ(r, MMSYSERR_INVALHANDLE);
}

TEST_F(Virtual, BlocksComeBackInOrderOnceTheirSamplesArePlayed) {
    HWAVEOUT h = OpenOut();
    Block a(160, 1), b(80, 2), c(16, 3);  // 10 ms, 5 ms, 1 ms
    // The three blocks follow each other without a gap and end at 10, 15 and 16 ms. After 9 ms the
    // first is still 16 bytes short, and the next millisecond completes it alone.
    Write(h, a);
    Write(h, b);
    Write(h, c);
    TakeNotes();
    virtualaudio::Advance(9);
    EXPECT_TRUE(TakeNotes().empty());
    virtualaudio::Advance(1);
    auto notes = TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].msg, MM_WOM_DONE);
    EXPECT_EQ(notes[0].wParam, reinterpret_cast<WPARAM>(h));
    EXPECT_EQ(HeaderOf(notes[0]), &a.hdr);
    // More than the 6 ms that are left. The surplus must not show up in Played, which has to hold
    // exactly the 160 + 80 + 16 bytes written.
    virtualaudio::Advance(20);
    notes = TakeNotes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(HeaderOf(notes[0]), &b.hdr);
    EXPECT_EQ(HeaderOf(notes[1]), &c.hdr);
    std::vector<BYTE> expect(a.data);
    expect.insert(expect.end(), b.data.begin(), b.data.end());
    expect.insert(expect.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(virtualaudio::Played(), expect);
}

TEST_F(Virtual, PositionCountsPlayedSamplesInTheAskedTimeFormat) {
    const auto f = Pcm(2, 16, 44100);
    HWAVEOUT h = OpenOut(f);
    // Four seconds of sound, so the position at 3723 ms lies inside the block and nothing ends
    // during the test.
    Block b(f.nAvgBytesPerSec * 4);
    Write(h, b);
    virtualaudio::Advance(3723);
    struct Case {
        UINT asked, answered;
        DWORD value;
    };
    // 3723 ms at 44100 Hz is 164184.3 samples, counted as 164184. The bytes come from that whole
    // number, times 4 a sample pair: 656736. Cutting 164184 samples back to milliseconds would
    // give 3722, but 3723 is expected. TIME_TICKS isn't offered and is answered in bytes, so a
    // caller has to read wType before the value.
    const std::vector<Case> cases = {{TIME_MS, TIME_MS, 3723},
                                     {TIME_SAMPLES, TIME_SAMPLES, 3723 * 441 / 10},
                                     {TIME_BYTES, TIME_BYTES, 3723 * 441 / 10 * 4},
                                     {TIME_TICKS, TIME_BYTES, 3723 * 441 / 10 * 4}};
    for (const auto& c : cases) {
        MMTIME t{c.asked, {}};
        ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        EXPECT_EQ(t.wType, c.answered);
        // ms, sample and cb are DWORDs at the same place in the union, so reading ms serves all
        // the cases.
        EXPECT_EQ(t.u.ms, c.value);
    }
    MMTIME s{TIME_SMPTE, {}};
    ASSERT_EQ(waveOutGetPosition(h, &s, sizeof s), MMSYSERR_NOERROR);
    EXPECT_EQ(s.wType, TIME_SMPTE);
    EXPECT_EQ(s.u.smpte.hour, 0);
    EXPECT_EQ(s.u.smpte.min, 0);
    EXPECT_EQ(s.u.smpte.sec, 3);
    // 0.723 * 30 = 21.69, and the part of a frame is dropped.
    EXPECT_EQ(s.u.smpte.frame, 21);  // 0.723 s at 30 frames a second
    // The backend can be made to answer in a format other than the asked one.
    virtualaudio::SetPositionFormat(TIME_SAMPLES);
    MMTIME t{TIME_MS, {}};
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, TIME_SAMPLES);
    // MMTIME takes 12 bytes, so 11 is one too few.
    EXPECT_EQ(waveOutGetPosition(h, &t, 11), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutGetPosition(h, nullptr, 12), MMSYSERR_INVALPARAM);
    // A reset puts it back to 0.
    ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    t.wType = TIME_BYTES;
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    // Zero reads the same in bytes and in samples, so the check holds although the answer format
    // set above is still in force.
    EXPECT_EQ(t.u.cb, 0u);
}

TEST_F(Virtual, LoopsPlayTheirBlocksAndReturnThemAfterTheLastPass) {
    HWAVEOUT h = OpenOut();
    Block before(16, 9), first(16, 1), last(32, 2), after(16, 7);
    // dwLoops sits on the first block and counts passes in total, not repeats: 3 means the pair is
    // heard three times. One pass is 16 + 32 bytes, or 3 ms, so the loop takes 9 ms.
    first.hdr.dwFlags = WHDR_BEGINLOOP;
    first.hdr.dwLoops = 3;
    last.hdr.dwFlags = WHDR_ENDLOOP;
    for (Block* b : {&before, &first, &last, &after}) Write(h, *b);
    TakeNotes();
    virtualaudio::Advance(1);
    ASSERT_EQ(TakeNotes().size(), 1u);  // the block before the loop
    virtualaudio::Advance(8);          // two and a bit passes of 3 ms
    EXPECT_TRUE(TakeNotes().empty());
    // The ninth millisecond ends the third pass. Both blocks come back now, together and in order;
    // neither was returned at the end of an earlier pass, as the device still needed it.
    virtualaudio::Advance(1);
    auto notes = TakeNotes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(HeaderOf(notes[0]), &first.hdr);
    EXPECT_EQ(HeaderOf(notes[1]), &last.hdr);
    virtualaudio::Advance(1);
    ASSERT_EQ(TakeNotes().size(), 1u);
    std::vector<BYTE> expect(16, 9);
    for (int i = 0; i < 3; ++i) {
        expect.insert(expect.end(), 16, 1);
        expect.insert(expect.end(), 32, 2);
    }
    expect.insert(expect.end(), 16, 7);
    EXPECT_EQ(virtualaudio::Played(), expect);

    // One block that is both ends of its loop.
    Block both(16, 5);
    both.hdr.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    both.hdr.dwLoops = 4;
    // Drops what the first part played, so the comparison covers just this loop: 4 passes of 16
    // bytes make 64.
    virtualaudio::ClearPlayed();
    Write(h, both);
    virtualaudio::Advance(10);
    EXPECT_EQ(virtualaudio::Played(), std::vector<BYTE>(64, 5));
    // One header gives one note, however many passes it played.
    EXPECT_EQ(TakeNotes().size(), 1u);
}

TEST_F(Virtual, PauseHoldsPlaybackAndRestartGoesOn) {
    HWAVEOUT h = OpenOut();
    Block a(160, 1), b(160, 2);
    Write(h, a);
    Write(h, b);
    virtualaudio::Advance(5);
    // 5 ms have been played, 80 bytes or half of the first block. Pausing a second time is allowed
    // and changes nothing.
    ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
    EXPECT_TRUE(virtualaudio::OutputPaused());
    TakeNotes();
    virtualaudio::Advance(100);
    EXPECT_TRUE(TakeNotes().empty());
    EXPECT_EQ(virtualaudio::Played().size(), 80u);
    MMTIME t{TIME_MS, {}};
    waveOutGetPosition(h, &t, sizeof t);
    // The position stands still with the sound: 100 ms went by, but it remains at 5.
    EXPECT_EQ(t.u.ms, 5u);
    // Queued while paused: still held.
    Block c(16, 3);
    Write(h, c);
    virtualaudio::Advance(100);
    EXPECT_EQ(virtualaudio::Played().size(), 80u);
    ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
    virtualaudio::Advance(100);
    auto notes = TakeNotes();
    ASSERT_EQ(notes.size(), 3u);
    // 160 + 160 + 16 bytes: playback went on from the middle of the first block, with nothing
    // skipped or repeated.
    EXPECT_EQ(virtualaudio::Played().size(), 336u);
}

TEST_F(Virtual, ResetReturnsEveryQueuedBlockAtOnceAndEndsAPause) {
    HWAVEOUT h = OpenOut();
    std::vector<std::unique_ptr<Block>> blocks;
    for (int i = 0; i < 5; ++i) {
        blocks.push_back(std::make_unique<Block>(160, BYTE(i)));
        Write(h, *blocks.back());
    }
    // The blocks last 10 ms each, so the first is done and the second is half played. The other
    // three haven't begun.
    virtualaudio::Advance(15);
    TakeNotes();
    // Paused first, to show that a reset doesn't wait for playback and also lifts the pause.
    ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    auto notes = TakeNotes();
    ASSERT_EQ(notes.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        // The half-played block leads and the untouched ones follow in the order they were queued.
        // Index i + 1 skips the block that had already come back.
        EXPECT_EQ(HeaderOf(notes[i]), &blocks[i + 1]->hdr);
        EXPECT_EQ(blocks[i + 1]->hdr.dwFlags & (WHDR_INQUEUE | WHDR_DONE), WHDR_DONE);
    }
    EXPECT_FALSE(virtualaudio::OutputPaused());
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);  // nothing left queued
    // The handle was closed directly and not through CloseOut, so it has to be taken off the list
    // here. It was the only one.
    outs.clear();
    ASSERT_EQ(Msgs(TakeNotes()), std::vector<UINT>{MM_WOM_CLOSE});
}

TEST_F(Virtual, CaptureFillsBuffersInOrderWithoutLosingASample) {
    HWAVEIN h = OpenIn();
    Block a(160), b(160);
    Add(h, a);
    Add(h, b);
    EXPECT_FALSE(virtualaudio::InputStarted());
    virtualaudio::Advance(50);  // not started: nothing captured
    EXPECT_TRUE(TakeNotes().empty());
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    EXPECT_TRUE(virtualaudio::InputStarted());
    // The two buffers hold 20 ms. The other 5 ms, 80 bytes, arrive with no buffer queued and must
    // turn up in the next one added.
    virtualaudio::Advance(25);
    auto notes = TakeNotes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].msg, MM_WIM_DATA);
    EXPECT_EQ(HeaderOf(notes[0]), &a.hdr);
    EXPECT_EQ(HeaderOf(notes[1]), &b.hdr);
    EXPECT_EQ(a.hdr.dwBytesRecorded, 160u);
    // With one buffer queued, what came while none was queued is not lost.
    std::uint64_t next = 0;
    // The default signal counts upward, each byte being its position in the stream modulo 256.
    // Because next runs on across buffers, a lost or doubled byte shows as a mismatch at that
    // spot.
    for (Block* blk : {&a, &b}) {
        for (DWORD i = 0; i < blk->hdr.dwBytesRecorded; ++i, ++next) ASSERT_EQ(blk->data[i], BYTE(next));
    }
    for (int round = 0; round < 20; ++round) {
        // The header is still prepared, so it is queued again without another prepare.
        ASSERT_EQ(waveInAddBuffer(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        virtualaudio::Advance(round % 3 == 0 ? 3 : 17);
        notes = TakeNotes();
        // In round 0 the 80 bytes held over and 3 ms more make 128, too few for 160, so 10 ms are
        // added. Rounds of 17 ms bring 272 bytes while one buffer takes 160, so the backlog grows
        // and later 3 ms rounds fill the buffer at once.
        if (notes.empty()) {
            virtualaudio::Advance(10);
            notes = TakeNotes();
        }
        ASSERT_EQ(notes.size(), 1u);
        for (DWORD i = 0; i < a.hdr.dwBytesRecorded; ++i, ++next) ASSERT_EQ(a.data[i], BYTE(next));
    }
    MMTIME t{TIME_BYTES, {}};
    ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    // Not an equality: sound still waiting for a buffer may count as captured. next is 3520 by
    // now, from the first two buffers and twenty rounds of 160 bytes.
    EXPECT_GE(t.u.cb, next);
}

TEST_F(Virtual, CaptureSignalIsTheScriptedOne) {
    virtualaudio::SetCaptureSignal([](const WAVEFORMATEX& f, std::uint64_t pos, BYTE* d, std::size_t n) {
        const WORD align = f.nBlockAlign;  // a packed field: no reference to it
        ASSERT_EQ(align, 2);
        // Uses the stream position and not just the index, so the pattern stays in step however
        // the device splits its requests. Low byte 0x00 and high byte 0x7F make each sample
        // 0x7F00.
        for (std::size_t i = 0; i < n; ++i) d[i] = (pos + i) % 2 ? 0x7F : 0x00;
    });
    HWAVEIN h = OpenIn();
    Block a(64);
    Add(h, a);
    waveInStart(h);
    virtualaudio::Advance(4);
    ASSERT_EQ(TakeNotes().size(), 1u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(a.data[i], i % 2 ? 0x7F : 0x00);
}

TEST_F(Virtual, StopReturnsThePartlyFilledBufferAndKeepsTheOthers) {
    HWAVEIN h = OpenIn();
    Block a(160), b(160), c(160);
    Add(h, a);
    Add(h, b);
    waveInStart(h);
    virtualaudio::Advance(4);
    ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
    auto notes = TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(HeaderOf(notes[0]), &a.hdr);
    // 4 ms at 16 bytes a millisecond. dwBytesRecorded tells the owner how much of the 160 bytes is
    // sound.
    EXPECT_EQ(a.hdr.dwBytesRecorded, 64u);
    // Stop hands back only the buffer in work. The untouched one stays queued, and a second stop
    // doesn't return it either.
    EXPECT_TRUE(b.hdr.dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(waveInStop(h), MMSYSERR_NOERROR);  // stopped with nothing in hand: nothing comes
    EXPECT_TRUE(TakeNotes().empty());
    // Reset returns the rest at once, the empty ones too.
    Add(h, c);
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    notes = TakeNotes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(HeaderOf(notes[0]), &b.hdr);
    EXPECT_EQ(HeaderOf(notes[1]), &c.hdr);
    EXPECT_EQ(b.hdr.dwBytesRecorded, 0u);
    EXPECT_FALSE(virtualaudio::InputStarted());
    MMTIME t{TIME_BYTES, {}};
    ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.cb, 0u);
}

TEST_F(Virtual, NotificationsFollowTheOrderOfEventsOnAThread) {
    std::vector<UINT> got;
    // Manual reset, not signalled at first. The opens below post to the listener at once, so they
    // must wait until it has a message queue and has published its id.
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> id{0};
    std::thread listener([&] {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        id = GetCurrentThreadId();
        SetEvent(ready);
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
            got.push_back(m.message);
            // The input's close ends the thread, so the input has to be closed last. Any message
            // posted after it would go unseen.
            if (m.message == MM_WIM_CLOSE) break;
        }
    });
    WaitForSingleObject(ready, INFINITE);
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &kMono16, id, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &kMono16, id, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    Block i1(16), i2(16), o1(16);
    Add(in, i1);
    Add(in, i2);
    waveInStart(in);
    Write(out, o1);
    // The output block is full after 1 ms and the second input buffer only after 2, yet the
    // expected order puts both input notes first. One Advance takes each device through its whole
    // span before turning to the next.
    virtualaudio::Advance(2);
    // Nothing is queued any more, so the resets add no notes to the sequence.
    waveInReset(in);
    waveOutReset(out);
    waveOutUnprepareHeader(out, &o1.hdr, sizeof(WAVEHDR));
    waveInUnprepareHeader(in, &i1.hdr, sizeof(WAVEHDR));
    waveInUnprepareHeader(in, &i2.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    // got is written by the listener without a lock, and may be read here only because the thread
    // has ended.
    listener.join();
    CloseHandle(ready);
    // The devices tick in the order they were opened: the input's buffers first.
    EXPECT_EQ(got, (std::vector<UINT>{MM_WIM_OPEN, MM_WOM_OPEN, MM_WIM_DATA, MM_WIM_DATA, MM_WOM_DONE, MM_WOM_CLOSE,
                                      MM_WIM_CLOSE}));
}

TEST_F(Virtual, VolumePitchAndRateWhereTheDeviceReportsThem) {
    HWAVEOUT h = OpenOut();
    DWORD v = 0;
    ASSERT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
    // Full volume on both channels: the low word is the left one, the high word the right one.
    EXPECT_EQ(v, 0xFFFFFFFFu);
    ASSERT_EQ(waveOutSetVolume(h, 0x40008000), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, 0x40008000u);
    EXPECT_EQ(virtualaudio::OutVolume(), 0x40008000u);
    // Pitch and rate are 16.16 fixed-point factors, so 0x00018000 is 1.5 and 0x00020000 is 2.0.
    // The values differ so that one landing in the other's place would be noticed.
    ASSERT_EQ(waveOutSetPitch(h, 0x00018000), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutGetPitch(h, &v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, 0x00018000u);
    ASSERT_EQ(waveOutSetPlaybackRate(h, 0x00020000), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutGetPlaybackRate(h, &v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, 0x00020000u);
    EXPECT_EQ(virtualaudio::OutPitch(), 0x00018000u);  // the rate left the pitch alone
    EXPECT_EQ(waveOutGetVolume(h, nullptr), MMSYSERR_INVALPARAM);

    WAVEOUTCAPSA caps{};
    // The device is already open. It goes by the capabilities of the moment, so pitch and rate
    // stop working as soon as their support flags are gone.
    caps.dwSupport = WAVECAPS_VOLUME;  // one volume for both channels
    virtualaudio::SetOutCaps(caps);
    ASSERT_EQ(waveOutSetVolume(h, 0xFFFF1234), MMSYSERR_NOERROR);
    // Without WAVECAPS_LRVOLUME the low word, 0x1234, sets both channels and the 0xFFFF in the
    // high word is ignored.
    EXPECT_EQ(virtualaudio::OutVolume(), 0x12341234u);
    EXPECT_EQ(waveOutSetPitch(h, 0x10000), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(waveOutGetPitch(h, &v), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(waveOutSetPlaybackRate(h, 0x10000), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(waveOutGetPlaybackRate(h, &v), MMSYSERR_NOTSUPPORTED);
    caps.dwSupport = 0;
    virtualaudio::SetOutCaps(caps);
    EXPECT_EQ(waveOutSetVolume(h, 0), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOTSUPPORTED);
}

// Each call, switched to fail, gives the chosen code and has no effect.
TEST_F(Virtual, FailureSwitchMakesAnyCallFailWithTheChosenCode) {
    HWAVEOUT out = OpenOut();
    HWAVEIN in = OpenIn();
    Block b(16);
    // A second header on the same data that stays unprepared. The prepare calls need one whose
    // flags would change if they took effect, while b is prepared for the calls that need that.
    WAVEHDR spare{};
    spare.lpData = reinterpret_cast<LPSTR>(b.data.data());
    spare.dwBufferLength = 16;
    MMTIME t{TIME_MS, {}};
    WAVEINCAPSA ic;
    WAVEOUTCAPSA oc;
    char text[256];
    DWORD v;
    HWAVEOUT h2 = nullptr;
    HWAVEIN hi2 = nullptr;
    // Each name is both the key for FailCall and the name expected in the call log, so it has to
    // match the function exactly. The lambdas capture by reference and share the handles: as a
    // failed call has no effect, even a reset or close leaves them fit for the entries after it.
    const std::vector<std::pair<std::string, std::function<MMRESULT()>>> calls = {
        {"waveInGetDevCapsA", [&] { return waveInGetDevCapsA(WAVE_MAPPER, &ic, sizeof ic); }},
        {"waveOutGetDevCapsA", [&] { return waveOutGetDevCapsA(WAVE_MAPPER, &oc, sizeof oc); }},
        {"waveInGetErrorTextA", [&] { return waveInGetErrorTextA(0, text, 256); }},
        {"waveOutGetErrorTextA", [&] { return waveOutGetErrorTextA(0, text, 256); }},
        {"waveInOpen", [&] { return waveInOpen(&hi2, WAVE_MAPPER, &kMono16, tid, 0, CALLBACK_THREAD); }},
        {"waveOutOpen", [&] { return waveOutOpen(nullptr, WAVE_MAPPER, &kMono16, 0, 0, WAVE_FORMAT_QUERY); }},
        {"waveInPrepareHeader", [&] { return waveInPrepareHeader(in, &spare, sizeof spare); }},
        {"waveOutPrepareHeader", [&] { return waveOutPrepareHeader(out, &spare, sizeof spare); }},
        {"waveInUnprepareHeader", [&] { return waveInUnprepareHeader(in, &b.hdr, sizeof b.hdr); }},
        {"waveOutUnprepareHeader", [&] { return waveOutUnprepareHeader(out, &b.hdr, sizeof b.hdr); }},
        {"waveInAddBuffer", [&] { return waveInAddBuffer(in, &b.hdr, sizeof b.hdr); }},
        {"waveOutWrite", [&] { return waveOutWrite(out, &b.hdr, sizeof b.hdr); }},
        {"waveInStart", [&] { return waveInStart(in); }},
        {"waveInStop", [&] { return waveInStop(in); }},
        {"waveInReset", [&] { return waveInReset(in); }},
        {"waveOutPause", [&] { return waveOutPause(out); }},
        {"waveOutRestart", [&] { return waveOutRestart(out); }},
        {"waveOutReset", [&] { return waveOutReset(out); }},
        {"waveInGetPosition", [&] { return waveInGetPosition(in, &t, sizeof t); }},
        {"waveOutGetPosition", [&] { return waveOutGetPosition(out, &t, sizeof t); }},
        {"waveOutGetVolume", [&] { return waveOutGetVolume(out, &v); }},
        {"waveOutSetVolume", [&] { return waveOutSetVolume(out, 0); }},
        {"waveOutGetPitch", [&] { return waveOutGetPitch(out, &v); }},
        {"waveOutSetPitch", [&] { return waveOutSetPitch(out, 0); }},
        {"waveOutGetPlaybackRate", [&] { return waveOutGetPlaybackRate(out, &v); }},
        {"waveOutSetPlaybackRate", [&] { return waveOutSetPlaybackRate(out, 0); }},
        {"waveInClose", [&] { return waveInClose(in); }},
        {"waveOutClose", [&] { return waveOutClose(out); }},
    };
    // Done after the table is built but before any failure is switched on, so the unprepare, add
    // and write calls get a header they would otherwise accept.
    ASSERT_EQ(waveInPrepareHeader(in, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    TakeNotes();
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Clears the switch of the previous entry, so one call at a time is set to fail.
        virtualaudio::ClearFailures();
        virtualaudio::FailCall(name, MMSYSERR_NOMEM);
        EXPECT_EQ(call(), MMSYSERR_NOMEM);
        // Without a count the failure lasts until it is cleared, so a second call fails in the
        // same way.
        EXPECT_EQ(call(), MMSYSERR_NOMEM);
        EXPECT_TRUE(TakeNotes().empty());
        // A call that was made to fail is logged too, with the code it gave.
        ASSERT_EQ(virtualaudio::Calls().back().name, name);
        EXPECT_EQ(virtualaudio::Calls().back().result, MMSYSERR_NOMEM);
    }
    virtualaudio::ClearFailures();
    // Nothing happened: the header is still only prepared, both devices still open and idle.
    EXPECT_EQ(b.hdr.dwFlags, WHDR_PREPARED);
    EXPECT_EQ(spare.dwFlags, 0u);
    EXPECT_EQ(virtualaudio::OpenInputs(), 1);
    EXPECT_EQ(virtualaudio::OpenOutputs(), 1);
    EXPECT_FALSE(virtualaudio::InputStarted());
    EXPECT_EQ(virtualaudio::OutVolume(), 0xFFFFFFFFu);

    // Skip and count: the third prepare fails, once.
    virtualaudio::FailCall("waveOutPrepareHeader", WAVERR_SYNC, 1, 2);
    std::vector<MMRESULT> results;
    for (int i = 0; i < 4; ++i) results.push_back(waveOutPrepareHeader(out, &spare, sizeof spare));
    EXPECT_EQ(results, (std::vector<MMRESULT>{0, 0, WAVERR_SYNC, 0}));
    waveOutUnprepareHeader(out, &spare, sizeof spare);
    waveInUnprepareHeader(in, &b.hdr, sizeof b.hdr);
    (void)h2;
}

TEST_F(Virtual, CallLogRecordsValuesSent) {
    HWAVEOUT h = OpenOut();
    waveOutSetPlaybackRate(h, 0x00020000);
    waveOutSetVolume(h, 0x12345678);
    auto calls = virtualaudio::Calls();
    // Needed before the indexing below: an open, a rate and a volume.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "waveOutOpen");
    // For an open the logged value is its flags; for the setters it is the value passed in.
    EXPECT_EQ(calls[0].value, CALLBACK_THREAD);
    EXPECT_EQ(calls[calls.size() - 2].name, "waveOutSetPlaybackRate");
    EXPECT_EQ(calls[calls.size() - 2].value, 0x00020000u);
    EXPECT_EQ(calls.back().value, 0x12345678u);
}

// A device that goes away gives its buffers back and is reported closed by itself, so its owner
// ends the run as after a close; what the owner still does with the handle fails without
// another kind of error, and its close lets the handle go without a second notification.
TEST_F(Virtual, ADisappearingDeviceReturnsItsBuffersAndIsReportedClosed) {
    HWAVEOUT out = OpenOut();
    HWAVEIN in = OpenIn();
    Block o(160), i(160);
    Write(out, o);
    Add(in, i);
    waveInStart(in);
    // 2 of the 10 ms: both blocks are in work when the device goes, the input's with 2 * 16 = 32
    // bytes in it.
    virtualaudio::Advance(2);
    TakeNotes();
    virtualaudio::Disconnect();
    std::vector<UINT> got;
    // At most 200 waits of 10 ms, about two seconds, and the loop ends as soon as the four notes
    // are there.
    for (int n = 0; n < 200 && got.size() < 4; ++n) {  // the closes come from a thread of the layer
        for (UINT m : Msgs(TakeNotes())) got.push_back(m);
        if (got.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got.size(), 4u);
    // The buffers must come back before the closes, because an owner that sees the close takes the
    // run as over. The two closes may arrive in either order, so they are only counted.
    EXPECT_EQ(std::vector<UINT>(got.begin(), got.begin() + 2), (std::vector<UINT>{MM_WOM_DONE, MM_WIM_DATA}));
    EXPECT_EQ(std::count(got.begin(), got.end(), MM_WOM_CLOSE), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), MM_WIM_CLOSE), 1);
    EXPECT_EQ(i.hdr.dwBytesRecorded, 32u);
    // The handle is still known, which is why these calls report a missing driver and not an
    // invalid handle.
    EXPECT_EQ(waveOutWrite(out, &o.hdr, sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveInAddBuffer(in, &i.hdr, sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveInStart(in), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveOutRestart(out), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveOutPause(out), MMSYSERR_NODRIVER);
    MMTIME t{TIME_MS, {}};
    EXPECT_EQ(waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NODRIVER);
    HWAVEOUT again = nullptr;
    EXPECT_EQ(waveOutOpen(&again, WAVE_MAPPER, &kMono16, tid, 0, CALLBACK_THREAD), MMSYSERR_NODRIVER);
    // The owner's usual cleanup still succeeds step by step: reset, unprepare, close. Code written
    // for an ordinary end needs no special path for a lost device.
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutUnprepareHeader(out, &o.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInUnprepareHeader(in, &i.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    CloseOut(out);
    CloseIn(in);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_INVALHANDLE);  // let go
    EXPECT_TRUE(TakeNotes().empty());
}

TEST(WaveErrorText, EveryCodeTheLayerReturnsHasAText) {
    const MMRESULT codes[] = {MMSYSERR_NOERROR,     MMSYSERR_ERROR,      MMSYSERR_BADDEVICEID, MMSYSERR_NOTENABLED,
                              MMSYSERR_ALLOCATED,   MMSYSERR_INVALHANDLE, MMSYSERR_NODRIVER,  MMSYSERR_NOMEM,
                              MMSYSERR_NOTSUPPORTED, MMSYSERR_BADERRNUM, MMSYSERR_INVALFLAG,  MMSYSERR_INVALPARAM,
                              MMSYSERR_HANDLEBUSY,  WAVERR_BADFORMAT,    WAVERR_STILLPLAYING, WAVERR_UNPREPARED,
                              WAVERR_SYNC};
    // Both functions give the same text for a code, so the 34 inserts should leave 17 entries.
    // Fewer would mean that two codes share a text, more that input and output differ.
    std::set<std::string> texts;
    for (MMRESULT c : codes) {
        for (auto fn : {waveInGetErrorTextA, waveOutGetErrorTextA}) {
            char buf[MAXERRORLENGTH];
            // Filled with a letter so that the terminator found below can only have come from the
            // call.
            std::memset(buf, 'x', sizeof buf);
            ASSERT_EQ(fn(c, buf, sizeof buf), MMSYSERR_NOERROR) << c;
            ASSERT_LT(std::strlen(buf), sizeof buf);
            EXPECT_GT(std::strlen(buf), 5u);
            texts.insert(buf);
        }
    }
    EXPECT_EQ(texts.size(), std::size(codes));  // one distinct text a code
    char buf[MAXERRORLENGTH] = "x";
    EXPECT_EQ(waveOutGetErrorTextA(13, buf, sizeof buf), MMSYSERR_BADERRNUM);
    EXPECT_EQ(waveInGetErrorTextA(1000, buf, sizeof buf), MMSYSERR_BADERRNUM);
    // For an unknown code the buffer is emptied, so a caller that ignores the result shows nothing
    // instead of old contents.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(waveOutGetErrorTextA(0, nullptr, 256), MMSYSERR_INVALPARAM);
    // Room for five characters and the terminator. Cutting the text isn't an error.
    char small[6];
    ASSERT_EQ(waveOutGetErrorTextA(WAVERR_BADFORMAT, small, sizeof small), MMSYSERR_NOERROR);
    EXPECT_STREQ(small, "The d");  // cut to the buffer, terminated
}

// Doesn't use the fixture, so it selects and resets the backend itself and closes its own device.
TEST(WaveBackend, SelectionIsRefusedWhileADeviceIsOpen) {
    ASSERT_TRUE(SelectAudioBackend(AudioBackendKind::Virtual));
    virtualaudio::Reset();
    const auto f = Pcm(1, 8, 8000);
    HWAVEOUT h = nullptr;
    // CALLBACK_NULL asks for no notifications, so the test leaves nothing in the message queue.
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // An open handle belongs to the backend that made it, so a switch has to wait for the close.
    // The refusal must leave the current choice in place.
    EXPECT_FALSE(SelectAudioBackend(AudioBackendKind::Alsa));
    EXPECT_EQ(AudioBackend(), AudioBackendKind::Virtual);
    ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_TRUE(SelectAudioBackend(AudioBackendKind::Alsa));
    // Leaves the virtual backend selected for whatever runs next in this process.
    EXPECT_TRUE(SelectAudioBackend(AudioBackendKind::Virtual));
}

}  // namespace
