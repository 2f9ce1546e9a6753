// The output device: conversions, capabilities, settings, the pull paths, PlayBlock, SeekMs,
// and what follows each failing call, with and without an OnError handler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/wave/devices/DeviceTestSupport.h"

using namespace devtest;

namespace {

// Plays through an output device on a simulated driver and checks the values sent to it, the bytes
// played and the order of events. Data takes one of two routes: the device pulls blocks through
// Fill or Supply as headers become free, or a test hands blocks to PlayBlock under Lock. Settings
// are kept in the device object and reach the driver if their option is selected and the
// capabilities allow it. Headers come back as Advance moves simulated time and are handled in
// Pump, so the two are called in that order.
class Output : public DeviceTest {
protected:
    static void SetSupport(DWORD support)
    {
        WAVEOUTCAPSA caps{};
        std::strcpy(caps.szPname, "Speaker");
        caps.dwFormats = 0xFFF;
        caps.dwSupport = support;
        virtualaudio::SetOutCaps(caps);
    }
    static std::vector<DWORD> Sent(const std::string& name)
    {
        std::vector<DWORD> v;
        for (auto& c : virtualaudio::Calls())
            if (c.name == name) v.push_back(c.value);
        return v;
    }
    // Gives a device that stays open with nothing queued: NoPull and a count of 0 keep it from
    // asking for data, so the blocks the driver gets come from the test alone. The caller closes
    // and frees it.
    TestOut* OpenOut(WORD count = 0)
    {
        auto* out = new TestOut(nullptr);
        out->SetBufferLength(10);
        out->SetBufferCount(count);
        out->NoPull = true;
        out->SetActive(true);
        Pump();
        return out;
    }
    static void Close(TWaveAudioOut* out)
    {
        out->SetActive(false);
        Pump();
    }
};

TEST_F(Output, Conversions)
{
    // Left is the low word and right the high one. 75 percent of 65535 is 49151.25, stored as
    // 0xBFFF.
    EXPECT_EQ(JoinVolume(75, 75), 0xBFFFBFFFu);
    EXPECT_EQ(JoinVolume(100, 0), 0x0000FFFFu);
    EXPECT_EQ(JoinVolume(0, 100), 0xFFFF0000u);
    EXPECT_EQ(JoinVolume(40, 40), 0x66666666u);
    // Each percent must survive the trip through 16 bits, which needs rounding on the way back: 75
    // becomes 49151, and that is 74.9996 percent.
    for (WORD p = 0; p <= 100; ++p) {
        WORD l = 0, r = 0;
        SplitVolume(JoinVolume(p, p), l, r);
        EXPECT_EQ(l, p);
        EXPECT_EQ(r, p);
    }
    WORD l = 0, r = 0;
    SplitVolume(0xBFFF8000u, l, r);
    EXPECT_EQ(l, 50);
    EXPECT_EQ(r, 75);
    struct F {
        double v;
        DWORD fixed;
        double back;
    };
    // The high word holds the whole part and the low word the fraction in steps of 1/65536. 0.1
    // gives 6553 steps, which read back as slightly less; -1.5 keeps its whole part alone.
    for (F f : {F{1.0, 0x10000, 1.0}, F{1.5, 0x18000, 1.5}, F{0.75, 0xC000, 0.75}, F{2.25, 0x24000, 2.25},
                F{0.1, 0x1999, 0.0999908447265625}, F{-1.5, 0xFFFF0000u, -1.0}}) {
        EXPECT_EQ(FloatToFixed(f.v), f.fixed) << f.v;
        EXPECT_EQ(FixedToFloat(f.fixed), f.back) << f.v;
    }
    // The high word is signed and the fraction is added to it: -1 plus 0x8000/65536 is -0.5.
    EXPECT_EQ(FixedToFloat(0xFFFF8000u), -0.5);
    EXPECT_EQ(FixedToFloat(0), 0.0);
    for (DWORD raw : {0x00000001u, 0x7FFFFFFFu, 0x12345678u, 0x00ABCDEFu})
        EXPECT_EQ(FloatToFixed(FixedToFloat(raw)), raw);
    // Out of the word's range: the whole part keeps only its low 16 bits; no factor is undefined.
    struct W {
        double v;
        DWORD fixed;
    };
    // For -70000 the low 16 bits are -70000 + 131072 = 61072, or 0xEE90. The whole part of 1e300
    // is a multiple of 65536, so nothing of it is left; infinities and NaN give 0 too.
    for (W w : {W{65537.5, 0x00018000u}, W{-65537.0, 0xFFFF0000u}, W{-70000.0, 0xEE900000u}, W{1e300, 0},
                W{-1e300, 0}, W{HUGE_VAL, 0}, W{-HUGE_VAL, 0}, W{std::nan(""), 0}})
        EXPECT_EQ(FloatToFixed(w.v), w.fixed) << w.v;
}

TEST_F(Output, DefaultsCapabilitiesAndFormats)
{
    auto* out = new TestOut(nullptr);
    EXPECT_TRUE(out->Options().Empty());
    EXPECT_EQ(out->GetVolumeLeft(), 75);
    EXPECT_EQ(out->GetVolumeRight(), 75);
    EXPECT_EQ(out->GetPitch(), 1.0);
    EXPECT_EQ(out->GetPlaybackRate(), 1.0);
    EXPECT_TRUE(out->OwnBlocks());
    EXPECT_EQ(out->SeekBase(), 0);
    EXPECT_FALSE(out->Paused());
    EXPECT_FALSE(out->Active());

    SetSupport(WAVECAPS_LRVOLUME);
    // The left-right bit alone yields no volume capability, and wcAsynchronous is reported because
    // the sync bit is missing.
    EXPECT_EQ(out->OutputCaps(), TWaveOutCapabilities({wcAsynchronous}));
    SetSupport(WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_PITCH | WAVECAPS_PLAYBACKRATE | WAVECAPS_SYNC);
    EXPECT_EQ(out->OutputCaps(), TWaveOutCapabilities({wcVolume, wcLeftRightVolume, wcPitch, wcPlaybackRate}));
    EXPECT_EQ(out->ProductName(), "Speaker");
    EXPECT_EQ(out->SupportedFormats().count(), 16u);
    virtualaudio::FailCall("waveOutGetDevCapsA", MMSYSERR_NODRIVER);
    EXPECT_TRUE(out->OutputCaps().Empty());
    EXPECT_TRUE(out->SupportedFormats().none());
    out->Free();
}

TEST_F(Output, OpenSendsOnlyTheSelectedSettingsTheDeviceCanTake)
{
    SetSupport(WAVECAPS_VOLUME | WAVECAPS_LRVOLUME);
    auto* out = new TestOut(nullptr);
    out->SetBufferCount(0);
    // Both options are selected but the driver has no pitch control, so the open sends the volume
    // alone: the default 75 on both sides, 0xBFFFBFFF.
    out->SetOptions({woSetVolume, woSetPitch});
    virtualaudio::ClearCalls();
    out->SetActive(true);
    Pump();
    EXPECT_EQ(Sent("waveOutSetVolume"), (std::vector<DWORD>{0xBFFFBFFFu}));
    EXPECT_TRUE(Sent("waveOutSetPitch").empty());
    Close(out);
    out->SetOptions({});
    virtualaudio::ClearCalls();
    out->SetActive(true);
    Pump();
    EXPECT_TRUE(Sent("waveOutSetVolume").empty());
    Close(out);
    out->Free();
}

TEST_F(Output, VolumeRules)
{
    // Closed: only stored.
    auto* out = new TestOut(nullptr);
    out->SetVolumeLeft(40);
    EXPECT_EQ(out->GetVolumeLeft(), 40);
    EXPECT_EQ(out->GetVolume(), 57);
    out->SetVolume(250);
    EXPECT_EQ(out->GetVolumeLeft(), 100) << "clamped";
    out->Free();

    // A single volume control: both sides get the mean.
    SetSupport(WAVECAPS_VOLUME);
    out = OpenOut();
    out->SetOptions({woSetVolume});
    virtualaudio::ClearCalls();
    out->SetVolumeLeft(40);
    // The mean of 40 and 75 is cut to 57, as it is on a closed device. 57 percent of 65535 is
    // 37354.95, sent as 37355, or 0x91EB, in both words.
    EXPECT_EQ(Sent("waveOutSetVolume"), (std::vector<DWORD>{0x91EB91EBu}));
    EXPECT_EQ(out->GetVolumeRight(), out->GetVolumeLeft());
    Close(out);
    out->Free();

    // Separate controls.
    SetSupport(WAVECAPS_VOLUME | WAVECAPS_LRVOLUME);
    out = OpenOut();
    out->SetOptions({woSetVolume});
    virtualaudio::ClearCalls();
    out->SetVolume(40);
    out->SetVolumeRight(100);
    EXPECT_EQ(Sent("waveOutSetVolume"), (std::vector<DWORD>{0x66666666u, 0xFFFF6666u}));
    // Options empty: nothing sent, and reading fetches the device's own value.
    out->SetOptions({});
    virtualaudio::ClearCalls();
    out->SetVolumeLeft(10);
    EXPECT_TRUE(Sent("waveOutSetVolume").empty());
    EXPECT_EQ(out->GetVolumeLeft(), 40) << "the device still has 40";
    Close(out);
    out->Free();
}

TEST_F(Output, PitchAndRate)
{
    SetSupport(WAVECAPS_PITCH | WAVECAPS_PLAYBACKRATE);
    auto* out = OpenOut();
    out->SetOptions({woSetPitch, woSetPlaybackRate});
    virtualaudio::ClearCalls();
    out->SetPitch(1.0);
    EXPECT_TRUE(Sent("waveOutSetPitch").empty()) << "the current value sends nothing";
    out->SetPitch(1.5);
    out->SetPlaybackRate(2.0);
    EXPECT_EQ(Sent("waveOutSetPitch"), (std::vector<DWORD>{0x18000u}));
    EXPECT_EQ(Sent("waveOutSetPlaybackRate"), (std::vector<DWORD>{0x20000u}));
    EXPECT_EQ(out->GetPitch(), 1.5);
    // NaN does not displace the 1.5 set before: the failed query below falls back on the stored
    // value and still finds it.
    out->SetPitch(std::nan(""));
    EXPECT_TRUE(out->IsPitchStored());
    virtualaudio::FailCall("waveOutGetPitch", MMSYSERR_ERROR, 1);
    EXPECT_EQ(out->GetPitch(), 1.5) << "a failed query reads back the stored value";
    out->SetOptions({});
    // With no option selected, 0.5 is stored but not sent. Reading asks the driver while the
    // device is open and uses the stored value once it is closed.
    out->SetPitch(0.5);
    EXPECT_EQ(out->GetPitch(), 1.5) << "the device keeps what it last received";
    Close(out);
    EXPECT_EQ(out->GetPitch(), 0.5);
    out->Free();

    SetSupport(0);
    out = OpenOut();
    out->SetPitch(3.0);
    EXPECT_EQ(out->GetPitch(), 1.0) << "no pitch control";
    Close(out);
    out->Free();
}

TEST_F(Output, WrongStates)
{
    auto* out = new TestOut(nullptr);
    out->SetBufferLength(10);
    out->SetBufferCount(2);
    out->Fill = [](void*, DWORD n, DWORD&) { return n; };
    EXPECT_THROW(out->CloseDevice(), EWaveAudioInvalidOperation);
    out->SetActive(true);
    Pump();
    EXPECT_TRUE(out->CloseDevice());
    EXPECT_FALSE(out->CloseDevice());
    try {
        out->OpenDevice();
        ADD_FAILURE();
    } catch (const EWaveAudioInvalidOperation& e) {
        EXPECT_EQ(e.Message(), "Device is aleardy open") << "refused, not waited for";
    }
    Pump();
    EXPECT_FALSE(out->Active());
    out->NoFormat = true;
    EXPECT_THROW(out->OpenDevice(), EWaveAudioSysError);
    EXPECT_FALSE(out->Active());
    out->Free();
}

TEST_F(Output, PullPathRules)
{
    // A source that ends at once: open, activate, close by itself.
    Log log;
    auto* out = new TestOut(nullptr);
    out->SetBufferLength(10);
    out->OnActivate = [&](TObject*) { log.Add("activate"); };
    out->OnLevel = [&](TObject*, LONG l) { log.Add("level " + std::to_string(l)); };
    out->OnDeactivate = [&](TObject*) { log.Add("deactivate"); };
    out->SetActive(true);
    Pump();
    // The deactivation is reached without SetActive(false): no Fill is set, so the first pull
    // finds no data and the device closes itself.
    EXPECT_EQ(log.Items(), (std::vector<std::string>{"activate", "level 0", "deactivate"}));
    EXPECT_EQ(CallCount("waveOutClose"), 1) << "closed exactly once";
    out->Free();

    // Three queued one per step; a lower count frees returned headers; loops are marked.
    out = new TestOut(nullptr);
    out->SetBufferLength(10);
    out->SetBufferCount(3);
    out->Fill = [](void*, DWORD n, DWORD& loops) {
        loops = 2;
        return n;
    };
    out->SetActive(true);
    Pump();
    EXPECT_EQ(out->PendingHeaders(), 3);
    EXPECT_EQ(static_cast<PWaveHdr>(out->Headers()->Items(0))->dwFlags & (WHDR_BEGINLOOP | WHDR_ENDLOOP),
              WHDR_BEGINLOOP | WHDR_ENDLOOP);
    out->SetBufferCount(1);
    // The two surplus headers leave as they come back from the driver, so time has to pass before
    // the count of 1 shows.
    for (int i = 0; i < 10; ++i) {
        virtualaudio::Advance(10);
        Pump();
    }
    EXPECT_EQ(out->PendingHeaders(), 1);
    Close(out);
    out->Free();
}

TEST_F(Output, SuppliedBlocksAndSilence)
{
    auto* out = new TestOut(nullptr);
    out->SetBufferLength(10);
    out->SetBufferCount(2);
    out->SetOwnBlocks(false);
    int step = 0;
    std::vector<void*> sourceBlocks;
    // A size with a block queues that block, a size with the pointer left alone means silence in
    // milliseconds, and 0 ends the source. FreeIt arrives as true, so a block becomes the device's
    // unless the handler clears it.
    out->Supply = [&](void*& b, DWORD&, bool& FreeIt) -> DWORD {
        switch (step++) {
        case 0:  // a block that becomes the device's
            b = GetMem(32);
            std::memset(b, 7, 32);
            return 32;
        case 1:  // a block that stays ours
            b = GetMem(16);
            std::memset(b, 9, 16);
            FreeIt = false;
            sourceBlocks.push_back(b);
            return 16;
        case 2:  // silence while another block is queued: skipped
            return 5;
        case 3:  // a block given back with no data: freed by the device, not leaked
            b = GetMem(8);
            return 0;
        default:
            return 0;
        }
    };
    out->SetActive(true);
    Pump();
    EXPECT_EQ(out->PendingHeaders(), 2);
    // The first pump used steps 0 and 1 to fill both headers. The one that comes back now asks
    // again and gets step 2, which leaves the counter at 3.
    virtualaudio::Advance(2);  // the first block is played, its header comes back
    Pump();
    EXPECT_EQ(step, 3) << "the silence step skipped";
    EXPECT_TRUE(out->Active());
    virtualaudio::Advance(10);
    Pump();
    // Bounded, so a device that does not close by itself fails the check below instead of hanging
    // the test.
    for (int i = 0; i < 5 && out->Active(); ++i) {
        virtualaudio::Advance(10);
        Pump();
    }
    EXPECT_FALSE(out->Active());
    auto played = virtualaudio::Played();
    // 48 is 32 + 16: neither the skipped silence nor the empty block adds a byte.
    ASSERT_EQ(played.size(), 48u);
    EXPECT_EQ(played[0], 7);
    EXPECT_EQ(played[47], 9);
    for (void* b : sourceBlocks) FreeMem(b);
    out->Free();

    // Silence with no other block queued is a block of silence of that many milliseconds.
    out = new TestOut(nullptr);
    out->Format = Mono8Bit8000Hz;
    out->SetBufferCount(1);
    out->SetOwnBlocks(false);
    step = 0;
    out->Supply = [&](void*&, DWORD&, bool&) -> DWORD { return step++ == 0 ? 10 : 0; };
    virtualaudio::ClearPlayed();
    out->SetActive(true);
    Pump();
    virtualaudio::Advance(20);
    Pump();
    EXPECT_EQ(virtualaudio::Played(), std::vector<BYTE>(80, 0x7F)) << "80 bytes of 8-bit silence";
    Close(out);
    out->Free();
}

TEST_F(Output, PlayBlockTakesWhatItIsGiven)
{
    Log log;
    auto* out = OpenOut();
    out->OnFilter = [&](TObject*, void* b, DWORD) {
        log.Add("filter");
        std::memset(b, 0x7F, 4);  // a filter may change what is played
    };
    out->OnLevel = [&](TObject*, LONG l) { log.Add("level " + std::to_string(l)); };
    void* mine = AllocMem(64);
    out->Lock();
    // A size of 0 is refused before ownership passes, even with the last argument true; the same
    // block is lent in the next call.
    EXPECT_FALSE(out->PlayBlock(mine, 0, 0, true)) << "nothing to play";
    EXPECT_TRUE(out->PlayBlock(mine, 64, 0, false));
    void* given = AllocMem(64);
    EXPECT_TRUE(out->PlayBlock(given, 64, 3, true));
    PWaveHdr looped = static_cast<PWaveHdr>(out->Headers()->Items(1));
    EXPECT_EQ(looped->dwFlags & (WHDR_BEGINLOOP | WHDR_ENDLOOP), WHDR_BEGINLOOP | WHDR_ENDLOOP);
    EXPECT_EQ(looped->dwLoops, 3u);
    out->Unlock();
    EXPECT_EQ(log.Items()[0], "filter");
    EXPECT_NE(log.Items()[1], "level 0") << "the level is measured after the filter";

    // A write that fails: a given block is taken and freed at once; a lent one stays ours.
    out->OnError = [](TObject*) {};
    // The result tells who owns the block, not whether it was written: true for the given one,
    // which must not be freed here. Each failure lasts one call, and the failed blocks add nothing
    // to the two already queued.
    for (bool take : {true, false}) {
        void* block = AllocMem(64);
        virtualaudio::FailCall("waveOutWrite", MMSYSERR_ERROR, 1);
        out->Lock();
        EXPECT_EQ(out->PlayBlock(block, 64, 0, take), take);
        out->Unlock();
        EXPECT_EQ(out->PendingHeaders(), 2);
        if (!take) FreeMem(block);
    }
    Close(out);
    // Freed after the close, since a queued header points to it until then.
    FreeMem(mine);
    out->Free();
}

TEST_F(Output, SeekMsAndPosition)
{
    auto* out = new TestOut(nullptr);
    // On a closed device the seek sets the base that positions are counted from: 5000 now, and
    // 5010 after 10 ms of playing.
    out->SeekMs(5000);
    EXPECT_EQ(out->PositionMs(), 5000u);
    out->SetBufferLength(10);
    out->SetBufferCount(2);
    out->Fill = [](void*, DWORD n, DWORD&) { return n; };
    out->SetActive(true);
    Pump();
    virtualaudio::Advance(10);
    Pump();
    EXPECT_EQ(out->PositionMs(), 5010u);
    // While playing, the seek brings the queued headers back and counts anew from 100; Pump then
    // lets the device refill them. Closing drops the base as well, so the position ends at 0.
    out->SeekMs(100);
    Pump();
    EXPECT_EQ(out->PositionMs(), 100u);
    EXPECT_EQ(out->PendingHeaders(), 2) << "the returned headers are filled again";
    Close(out);
    EXPECT_EQ(out->PositionMs(), 0u);
    out->Free();
}

}  // namespace
