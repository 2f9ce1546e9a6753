// The input device: its open/close/pause rules, formats, and what follows each failing call,
// with and without an OnError handler.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/wave/devices/DeviceTestSupport.h"

using namespace devtest;

namespace {

// Drives a capture device against a simulated driver and checks its results, exceptions, events
// and the driver calls it makes. Opening and closing go in two steps: a call such as SetActive or
// CloseDevice starts the change, and Pump delivers the messages that complete it. Captured data
// needs Advance first, which moves simulated time, and then Pump, which hands the full buffers
// over. A failed open throws when no OnError handler is set; with one it returns false and leaves
// a code in LastResult.
class Input : public DeviceTest {};

TEST_F(Input, FormatRulesAndCapabilities)
{
    auto* in = new TestIn(nullptr);
    EXPECT_EQ(in->PCMFormat(), Mono16bit8000Hz);
    EXPECT_FALSE(in->Paused());
    EXPECT_EQ(in->Handle(), nullptr);
    in->SetBufferCount(1);
    in->SetBufferLength(10);
    in->SetActive(true);
    in->SetPCMFormat(Mono16bit8000Hz);  // the current value: nothing
    EXPECT_THROW(in->SetPCMFormat(Stereo8bit22050Hz), EWaveAudioInvalidOperation);
    in->SetActive(false);  // closing: still refused
    try {
        in->SetPCMFormat(Stereo8bit22050Hz);
        ADD_FAILURE();
    } catch (const EWaveAudioInvalidOperation& e) {
        EXPECT_EQ(e.Message(), "Audio format cannot be changed while device is open");
    }
    Pump();
    in->SetPCMFormat(Stereo8bit22050Hz);
    EXPECT_EQ(in->PCMFormat(), Stereo8bit22050Hz);
    EXPECT_EQ(in->DeviceFormat().nSamplesPerSec, 8000u) << "the last open's format stays";

    WAVEINCAPSA caps{};
    std::strcpy(caps.szPname, "Mic");
    // No capability bit is set, yet the four 8000 Hz formats are still expected: dwFormats has no
    // flags for that rate in mmsystem, so they cannot depend on it.
    caps.dwFormats = 0;
    virtualaudio::SetInCaps(caps);
    TPCMFormats eight;
    for (TPCMFormat f : {Mono8Bit8000Hz, Stereo8bit8000Hz, Mono16bit8000Hz, Stereo16bit8000Hz}) eight.set(f);
    EXPECT_EQ(in->SupportedFormats(), eight);
    caps.dwFormats = 0xFFFF;
    virtualaudio::SetInCaps(caps);
    TPCMFormats all;
    for (int f = Mono8Bit8000Hz; f <= Stereo16bit44100Hz; ++f) all.set(f);
    EXPECT_EQ(in->SupportedFormats(), all) << "never nonePCM nor 48000 Hz";
    EXPECT_EQ(in->ProductName(), "Mic");
    // Given without a count, the failure stays in force for all the queries that follow.
    virtualaudio::FailCall("waveInGetDevCapsA", MMSYSERR_NODRIVER);
    EXPECT_TRUE(in->SupportedFormats().none());
    EXPECT_EQ(in->ProductName(), "");
    EXPECT_EQ(in->ProbeDevice(WAVE_MAPPER), MMSYSERR_NODRIVER);
    EXPECT_EQ(in->PositionMs(), 0u);
    in->Free();
}

TEST_F(Input, WrongStatesAndPendingOperations)
{
    auto* in = new TestIn(nullptr);
    in->SetBufferLength(10);
    EXPECT_THROW(in->CloseDevice(), EWaveAudioInvalidOperation);
    EXPECT_TRUE(in->OpenDevice());
    try {
        in->OpenDevice();
        ADD_FAILURE();
    } catch (const EWaveAudioInvalidOperation& e) {
        EXPECT_EQ(e.Message(), "Device is aleardy open");
    }
    Pump();
    EXPECT_TRUE(in->CloseDevice()) << "buffers queued: closes when they are back";
    EXPECT_FALSE(in->CloseDevice()) << "a close is pending";
    // OpenDevice has to finish the pending close itself, since nothing is pumped between the two
    // calls. The output device refuses the same call with an exception.
    EXPECT_TRUE(in->OpenDevice()) << "waits for the pending close, then opens";
    Pump();
    EXPECT_TRUE(in->Active());
    in->SetActive(false);
    Pump();
    try {
        in->CloseDevice();
        ADD_FAILURE();
    } catch (const EWaveAudioInvalidOperation& e) {
        EXPECT_EQ(e.Message(), "Device is aleardy close");
    }
    in->Free();
}

TEST_F(Input, CloseFromInsideItsOwnOpenReturnsFalse)
{
    auto* in = new TestIn(nullptr);
    in->SetPCMFormat(nonePCM);
    // Starts as true so that a handler that was not called would fail the check below.
    bool closeResult = true;
    in->OnFormat = [&](TObject*, PWaveFormatEx& p, bool& FreeIt) {
        closeResult = in->CloseDevice();  // would otherwise wait for this very open
        p = static_cast<PWaveFormatEx>(AllocMem(sizeof(WAVEFORMATEX)));
        FillPCMFormat(p, Mono8Bit8000Hz);
        FreeIt = true;
    };
    EXPECT_TRUE(in->OpenDevice());
    EXPECT_FALSE(closeResult);
    in->Free();
}

TEST_F(Input, PauseOnAClosedDeviceKeepsTheNextOpenFromCapturing)
{
    Log log;
    auto* in = new TestIn(nullptr);
    in->SetBufferLength(10);
    in->OnPaused = [&](TObject*) { log.Add("paused"); };
    in->OnRestarted = [&](TObject*) { log.Add("restarted"); };
    in->OnActivate = [&](TObject*) { log.Add("activate"); };
    virtualaudio::ClearCalls();
    EXPECT_TRUE(in->PauseDevice());
    EXPECT_FALSE(in->PauseDevice());
    EXPECT_TRUE(virtualaudio::Calls().empty());
    in->SetActive(true);
    Pump();
    // Both buffers are queued although capture has not begun: the pause holds back the start, not
    // the buffers.
    EXPECT_EQ(in->PendingHeaders(), 2);
    EXPECT_FALSE(virtualaudio::InputStarted());
    EXPECT_TRUE(in->RestartDevice());
    EXPECT_FALSE(in->RestartDevice());
    EXPECT_TRUE(virtualaudio::InputStarted());
    EXPECT_EQ(log.Items(), (std::vector<std::string>{"paused", "activate", "restarted"}));
    in->Free();
}

TEST_F(Input, BufferCountRules)
{
    // With a count of 0 the device opens and starts but queues nothing, so three steps of 10 ms
    // capture 0 blocks. With 1, the single buffer comes back, is handed over and is queued again
    // in each step, which gives 3 captures with one header pending at most.
    for (WORD count : {0, 1}) {
        auto* in = new TestIn(nullptr);
        in->SetBufferLength(10);
        in->SetBufferCount(count);
        int maxPending = 0;
        in->OnActivate = [&](TObject*) { maxPending = in->PendingHeaders(); };
        in->SetActive(true);
        Pump();
        EXPECT_TRUE(virtualaudio::InputStarted());
        for (int i = 0; i < 3; ++i) {
            virtualaudio::Advance(10);
            Pump();
            maxPending = std::max<int>(maxPending, in->PendingHeaders());
        }
        EXPECT_EQ(maxPending, count);
        EXPECT_EQ(in->captured, count == 0 ? 0 : 3);
        EXPECT_TRUE(in->CloseDevice());
        Pump();
        EXPECT_FALSE(in->Active());
        in->Free();
    }
}

TEST_F(Input, FormatFromOnFormatAndWhoFreesIt)
{
    for (bool handlerFrees : {false, true}) {
        auto* in = new TestIn(nullptr);
        in->SetPCMFormat(nonePCM);
        // Two bytes longer than WAVEFORMATEX, with cbSize saying so. cbSize lies behind the first
        // 16 bytes, so it must read 0 in the device's copy.
        auto* record = static_cast<PWaveFormatEx>(AllocMem(sizeof(WAVEFORMATEX) + 2));
        FillPCMFormat(record, Stereo16bit22050Hz);
        record->cbSize = 2;
        in->OnFormat = [&](TObject*, PWaveFormatEx& p, bool& FreeIt) {
            p = record;
            // With FreeIt false the record remains the handler's, and the test releases it after
            // the open. With true the device releases it, and a FreeMem here would free it twice.
            FreeIt = !handlerFrees;
        };
        in->SetActive(true);
        EXPECT_EQ(in->DeviceFormat().nSamplesPerSec, 22050u);
        EXPECT_EQ(in->DeviceFormat().cbSize, 0) << "only the first 16 bytes are taken";
        if (handlerFrees) FreeMem(record);  // the device kept its hands off it
        in->Free();
    }
}

TEST_F(Input, NoFormatAndAZeroBufferSizeAreRefusedLikeABadFormat)
{
    auto* in = new TestIn(nullptr);
    in->SetPCMFormat(nonePCM);
    EXPECT_THROW(in->OpenDevice(), EWaveAudioSysError);
    EXPECT_FALSE(in->Active());
    EXPECT_FALSE(in->OpenPending());

    // A format without a byte rate would give empty buffers.
    virtualaudio::SetAcceptedFormats([](const WAVEFORMATEX&) { return true; });
    // The byte rate and block size are 0, so a buffer length in milliseconds comes to 0 bytes
    // whatever its value. The driver accepts every format here, so the refusal must come from the
    // device itself.
    WAVEFORMATEX odd{WAVE_FORMAT_PCM, 1, 8000, 0, 0, 16, 0};
    in->OnFormat = [&](TObject*, PWaveFormatEx& p, bool& FreeIt) {
        p = &odd;
        FreeIt = false;
    };
    int errors = 0;
    in->OnError = [&](TObject*) { ++errors; };
    EXPECT_FALSE(in->OpenDevice());
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(in->LastResult(), WAVERR_BADFORMAT);
    EXPECT_FALSE(in->Active());
    in->Free();
}

TEST_F(Input, SubmitBlockQueuesTheCallersBlock)
{
    auto* in = new TestIn(nullptr);
    in->SetBufferLength(10);
    in->SetBufferCount(0);
    in->SetActive(true);
    Pump();
    // 160 bytes are 10 ms of 16-bit mono at 8000 Hz, so the two blocks need the 20 ms advanced
    // below. With a buffer count of 0 the device puts none of its own between them.
    void* mine = GetMem(160);
    void* given = GetMem(160);
    std::vector<void*> seen;
    in->OnCaptured = [&](void* b, DWORD, bool&) { seen.push_back(b); };
    in->Lock();
    EXPECT_TRUE(in->SubmitBlock(mine, 160, false));
    EXPECT_TRUE(in->SubmitBlock(given, 160, true));
    in->Unlock();
    virtualaudio::Advance(20);
    Pump();
    EXPECT_EQ(seen, (std::vector<void*>{mine, given}));
    in->SetActive(false);
    Pump();
    FreeMem(mine);  // only the one not given away is still ours
    in->Free();
}

}  // namespace
