// The device base: properties, the result check, headers, time conversion, the dispatcher
// and its exception box, and the class library's component and list.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/wave/devices/DeviceTestSupport.h"

using namespace devtest;

namespace {

// None of these devices is opened in async mode, so notifications arrive as window messages and
// handlers run on the test's own thread when Pump delivers them. State that depends on a
// notification is settled only after a Pump.
class Base : public DeviceTest {};

// Starts with the values of a component nobody has configured, then shows which writes are
// adjusted, which are ignored while the device is active, and which repeated ones do nothing.
TEST_F(Base, NewComponentDefaultsAndPropertyRules)
{
    auto* in = new TestIn(nullptr);
    EXPECT_EQ(in->DeviceNumber(), WAVE_MAPPER);
    EXPECT_EQ(in->BufferLength(), 1000);
    EXPECT_EQ(in->BufferCount(), 2);
    EXPECT_FALSE(in->Async());
    EXPECT_FALSE(in->Active());
    EXPECT_EQ(in->PendingHeaders(), 0);
    EXPECT_EQ(in->BlockBytes(), 0u);
    // Each pair is the value written and the value read back. 0 and 9 both come back as 10, the
    // shortest length kept, while 65535, the largest WORD, passes unchanged.
    for (auto [set, got] : {std::pair<WORD, WORD>{0, 10}, {9, 10}, {10, 10}, {65535, 65535}}) {
        in->SetBufferLength(set);
        EXPECT_EQ(in->BufferLength(), got) << set;
    }
    // The buffer count has no lower limit like the length has: zero is a valid setting and opens a
    // device with no queued buffers.
    in->SetBufferCount(0);
    EXPECT_EQ(in->BufferCount(), 0);

    in->SetBufferCount(1);
    in->SetActive(true);
    // The write is dropped silently, without an exception. The same call after the close, further
    // down, does take effect.
    in->SetAsync(true);
    EXPECT_FALSE(in->Async()) << "ignored while active";
    in->SetActive(true);  // already active: nothing
    Pump();
    in->SetActive(false);
    // The queued buffer has to come back through a notification before the close completes, so
    // Active is checked only after this Pump.
    Pump();
    EXPECT_FALSE(in->Active());
    in->SetActive(false);  // already inactive: nothing, no error
    in->SetAsync(true);
    EXPECT_TRUE(in->Async());
    in->Free();
}

// A non-zero code has two outcomes: with OnError set the handler is called and the result is
// false, without it the call raises. The code is recorded in both.
TEST_F(Base, CheckResultRecordsTheCodeAndReportsFailures)
{
    auto* in = new TestIn(nullptr);
    int errors = 0;
    TObject* sender = nullptr;
    EXPECT_TRUE(in->CheckResult(0));
    EXPECT_EQ(in->LastResult(), 0u);

    in->OnError = [&](TObject* s) {
        ++errors;
        sender = s;
    };
    EXPECT_FALSE(in->CheckResult(MMSYSERR_NOMEM));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(sender, in);
    EXPECT_EQ(in->LastResult(), MMSYSERR_NOMEM);
    EXPECT_TRUE(in->CheckResult(0));
    EXPECT_EQ(errors, 1) << "success calls no event";

    in->OnError = nullptr;
    // The expected text is asked from the device itself, so the comparison holds whatever wording
    // or language the system uses for this code.
    std::string expected;
    in->ResultText(WAVERR_BADFORMAT, expected);
    EXPECT_FALSE(expected.empty());
    try {
        in->CheckResult(WAVERR_BADFORMAT);
        ADD_FAILURE() << "no exception";
    } catch (const EWaveAudioSysError& e) {
        EXPECT_EQ(e.Message(), expected);
    }
    // The code was recorded before the exception left CheckResult, so the text can still be read
    // after the catch.
    EXPECT_EQ(in->LastResultText(), expected);
    in->Free();
}

// Ownership of a block is kept in the header's dwUser: the device's own pointer marks a block it
// allocated, and another value marks one it must not free.
TEST_F(Base, ResizeHeaderOwnsOnlyWhatItAllocated)
{
    auto* in = new TestIn(nullptr);
    // The lock is held for the whole series of direct header calls and released only after
    // FreeAllHeaders.
    in->Lock();
    PWaveHdr h = nullptr;
    // Size zero with no header is a successful no-op, so a caller need not test for null first.
    EXPECT_TRUE(in->ResizeHeader(h, 0, nullptr));
    EXPECT_EQ(h, nullptr);

    ASSERT_TRUE(in->ResizeHeader(h, 4410, nullptr));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->dwBufferLength, 4410u);
    EXPECT_EQ(MemSize(h->lpData), 4410u);
    EXPECT_EQ(h->dwUser, reinterpret_cast<DWORD_PTR>(in));
    // The OR is zero only if all three fields are zero, so one check covers flags, loops and
    // recorded bytes.
    EXPECT_EQ(h->dwFlags | h->dwLoops | h->dwBytesRecorded, 0u);
    EXPECT_EQ(in->PendingHeaders(), 1);

    // The pattern makes a replaced or cleared block visible, and the stale flags show that a
    // resize resets them even when the block itself is kept. Index 4409 is the last of the 4410
    // bytes.
    std::memset(h->lpData, 0x5A, 4410);
    h->dwFlags = WHDR_PREPARED | WHDR_BEGINLOOP;
    LPSTR block = h->lpData;
    PWaveHdr same = h;
    ASSERT_TRUE(in->ResizeHeader(h, 4410, nullptr));
    EXPECT_EQ(h, same);
    EXPECT_EQ(h->lpData, block) << "the same size keeps the block";
    EXPECT_EQ(static_cast<BYTE>(h->lpData[4409]), 0x5A);
    EXPECT_EQ(h->dwFlags, 0u);
    // Growing may move the block, so its address is not compared here, only the size and the
    // surviving content.
    ASSERT_TRUE(in->ResizeHeader(h, 8820, nullptr));
    EXPECT_EQ(h->dwBufferLength, 8820u);
    EXPECT_EQ(static_cast<BYTE>(h->lpData[0]), 0x5A) << "the smaller size's bytes survive";

    // A caller's block: the own block goes, the caller's is never freed.
    void* mine = GetMem(100);
    ASSERT_TRUE(in->ResizeHeader(h, 100, mine));
    EXPECT_EQ(h->lpData, mine);
    EXPECT_EQ(h->dwUser, 0u);
    ASSERT_TRUE(in->ResizeHeader(h, 0, nullptr));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(MemSize(mine), 100u) << "still ours";

    // A block marked as someone else's is let go, not freed, when an own one is asked for.
    ASSERT_TRUE(in->ResizeHeader(h, 100, mine));
    // The value is neither zero nor the device's pointer. It shows that ownership is decided by
    // comparing with the device, not by dwUser being non-zero.
    h->dwUser = 12345;
    ASSERT_TRUE(in->ResizeHeader(h, 64, nullptr));
    EXPECT_NE(h->lpData, mine);
    EXPECT_EQ(h->dwUser, reinterpret_cast<DWORD_PTR>(in));

    // FreeAllHeaders: last first, foreign blocks survive.
    PWaveHdr h2 = nullptr, h3 = nullptr;
    // Three headers are now listed: h with 64 own bytes, h2 with 32 own bytes and h3 on the
    // foreign block. Only the first two blocks may go with their headers.
    void* foreign = GetMem(10);
    in->ResizeHeader(h2, 32, nullptr);
    in->ResizeHeader(h3, 10, foreign);
    EXPECT_EQ(in->PendingHeaders(), 3);
    in->FreeAllHeaders();
    EXPECT_EQ(in->PendingHeaders(), 0);
    EXPECT_EQ(MemSize(foreign), 10u);
    in->Unlock();
    // Both blocks stayed with the test throughout, so it has to free them itself.
    FreeMem(foreign);
    FreeMem(mine);
    in->Free();
}

TEST_F(Base, TimeToMsByTimeFormat)
{
    auto* in = new TestIn(nullptr);
    in->SetBufferLength(10);
    // With no buffers the open serves only to fill in the device format, and the later close has
    // no returned buffers to wait for.
    in->SetBufferCount(0);
    in->SetPCMFormat(Mono16bit44100Hz);
    in->SetActive(true);  // gives the device format
    Pump();
    struct Case {
        UINT type;
        DWORD value;
        DWORD ms;
    };
    // Mono 16 bit at 44100 Hz is 88200 bytes a second, so 22050 samples give 500 ms and 88200
    // bytes give 1000 ms. Ticks and MIDI positions have no conversion and give 0.
    for (Case c : {Case{TIME_MS, 1234, 1234}, Case{TIME_SAMPLES, 22050, 500}, Case{TIME_BYTES, 88200, 1000},
                   Case{TIME_TICKS, 5, 0}, Case{TIME_MIDI, 5, 0}}) {
        MMTIME t{};
        t.wType = c.type;
        // The members of u share storage, so writing ms also sets the sample, byte or tick count
        // that the chosen type reads.
        t.u.ms = c.value;
        EXPECT_EQ(in->TimeToMs(t), c.ms) << c.type;
    }
    MMTIME t{};
    t.wType = TIME_SMPTE;
    t.u.smpte.hour = 1;
    t.u.smpte.min = 2;
    t.u.smpte.sec = 3;
    t.u.smpte.frame = 10;
    // 3600000 for the hour, 120000 for two minutes and 3000 for three seconds make 3723000. The 10
    // frames are not counted.
    EXPECT_EQ(in->TimeToMs(t), 3723000u);
    in->SetActive(false);
    Pump();
    in->Free();

    // A device that was never opened has a byte rate of zero. The conversion must answer 0 here
    // instead of dividing by it.
    auto* fresh = new TestIn(nullptr);  // all-zero device format
    MMTIME b{};
    b.wType = TIME_BYTES;
    b.u.cb = 1000;
    EXPECT_EQ(fresh->TimeToMs(b), 0u);
    fresh->Free();
}

TEST_F(Base, QueryPCMFormatAsksTheSystemOnlyForARealFormat)
{
    auto* in = new TestIn(nullptr);
    // Sets the last result to a known zero, so the final check can tell that the refused query did
    // not record its own code.
    in->CheckResult(0);
    virtualaudio::ClearCalls();
    EXPECT_FALSE(in->QueryPCMFormat(nonePCM));
    EXPECT_EQ(CallCount("waveInOpen"), 0) << "an unfilled record never reaches the system";
    EXPECT_TRUE(in->QueryPCMFormat(Stereo16bit44100Hz));
    // The simulated system now refuses 22050 Hz only, which makes the next query fail in the
    // system call and not in the device's own test.
    virtualaudio::SetAcceptedFormats([](const WAVEFORMATEX& f) { return f.nSamplesPerSec != 22050; });
    EXPECT_FALSE(in->QueryPCMFormat(Mono8bit22050Hz));
    EXPECT_EQ(in->LastResult(), 0u) << "no result check";
    in->Free();
}

TEST_F(Base, ExceptionInAHandlerGoesToTheBoxAndTheDeviceGoesOn)
{
    auto* in = new TestIn(nullptr);
    in->SetBufferLength(10);
    in->OnActivate = [](TObject*) { throw EWaveAudioInvalidOperation("boom"); };
    // SetActive itself does not throw: OnActivate runs during the Pump below, where the dispatcher
    // catches the exception and reports it as a box.
    in->SetActive(true);
    Pump();
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Caption, "Application Error");
    EXPECT_EQ(boxes[0].ClassName, "EWaveAudioInvalidOperation");
    EXPECT_EQ(boxes[0].Message, "boom");
    // A result of 0 from rfind with start position 0 means the text begins with this prefix. The
    // module name and address after it vary between runs.
    EXPECT_EQ(boxes[0].Text.rfind("Exception EWaveAudioInvalidOperation in module ", 0), 0u);
    EXPECT_NE(boxes[0].Text.find(".\nboom.\n"), std::string::npos) << boxes[0].Text;
    EXPECT_TRUE(in->Active());
    // The lock is free for another thread.
    bool locked = false;
    // A critical section can be entered again by the thread that owns it, so trying it here would
    // succeed even if the dispatcher had left it locked. Only another thread gives a real answer.
    std::thread([&] {
        locked = TryEnterCriticalSection(in->LockObject()) != 0;
        if (locked) LeaveCriticalSection(in->LockObject());
    }).join();
    EXPECT_TRUE(locked);
    in->SetActive(false);
    Pump();
    EXPECT_FALSE(in->Active()) << "later notifications are handled as usual";
    in->Free();
}

// A full stop is added only to a message that is not empty and does not end in one: "Bad thing"
// gains it, "Done." stays as it is, and an empty message leaves an empty line.
TEST_F(Base, ExceptionBoxText)
{
    EXPECT_EQ(ExceptionBoxText("EFoo", "prog", nullptr, "Bad thing"),
              Format("Exception EFoo in module prog at %p.", {static_cast<const void*>(nullptr)}) + "\nBad thing.\n");
    EXPECT_NE(ExceptionBoxText("EFoo", "prog", nullptr, "Done.").find("\nDone.\n"), std::string::npos);
    EXPECT_NE(ExceptionBoxText("EFoo", "prog", nullptr, "").find(".\n\n"), std::string::npos);
}

TEST_F(Base, OtherMessagesGetTheDefaultAnswer)
{
    auto* in = new TestIn(nullptr);
    // False tells the caller that the message was not a device notification and still needs
    // default handling.
    EXPECT_FALSE(in->DispatchDeviceMessage(WM_USER + 1, 0));
    in->SetBufferCount(0);
    in->SetActive(true);
    // Without async mode the notify target is a window handle, so the same message can be sent
    // through the real window procedure.
    HWND wnd = reinterpret_cast<HWND>(in->NotifyTarget());
    EXPECT_EQ(SendMessage(wnd, WM_USER + 1, 1, 2), DefWindowProc(wnd, WM_USER + 1, 1, 2));
    in->SetActive(false);
    Pump();
    in->Free();
}

// With no buffers there is no captured data, so the single level comes from the close itself. By
// the time OnDeactivate runs, the device already counts as inactive and its header list is empty.
TEST_F(Base, LastLevelAtCloseComesBeforeDeactivate)
{
    for (TPCMFormat format : {Mono16bit8000Hz, Stereo8bit22050Hz}) {
        Log log;
        auto* in = new TestIn(nullptr);
        in->SetBufferCount(0);
        in->SetPCMFormat(format);
        in->OnLevel = [&](TObject*, LONG l) { log.Add("level " + std::to_string(l)); };
        in->OnDeactivate = [&](TObject*) {
            log.Add("deactivate");
            EXPECT_FALSE(in->Active());
            EXPECT_EQ(in->PendingHeaders(), 0);
        };
        in->SetActive(true);
        Pump();
        in->SetActive(false);
        Pump();
        EXPECT_EQ(log.Items(), (std::vector<std::string>{"level 0", "deactivate"})) << int(format);
        in->Free();
    }
}

TEST_F(Base, LevelOnlyForPCMAndOnlyWhileNotBeingDestroyed)
{
    struct Case {
        WORD tag, bits;
        std::vector<std::string> expected;
    };
    // 16 bit PCM has a level, 0 for an empty block. PCM of a width that cannot be measured reports
    // -1, and a format that is not PCM fires no event at all.
    for (const Case& c : {Case{WAVE_FORMAT_PCM, 16, {"level 0"}}, Case{WAVE_FORMAT_PCM, 24, {"level -1"}},
                          Case{3 /* float */, 32, {}}}) {
        Log log;
        auto* in = new TestIn(nullptr);
        // Puts the format in place without an open. For 16 bits this gives 16000 bytes a second
        // and a block of 2 bytes.
        in->SetDeviceFormatForTest({c.tag, 1, 8000, 8000u * c.bits / 8, static_cast<WORD>(c.bits / 8), c.bits, 0});
        in->OnLevel = [&](TObject*, LONG l) { log.Add("level " + std::to_string(l)); };
        in->OnFilter = [&](TObject*, void*, DWORD) { log.Add("filter"); };
        in->FireLevel(nullptr, 0);
        EXPECT_EQ(log.Items(), c.expected) << c.tag << "/" << c.bits;
        // From here on the component counts as being destroyed, and neither the level nor the
        // filter event may reach a handler.
        in->Destroying();
        log.Clear();
        in->FireLevel(nullptr, 0);
        in->FireFilter(nullptr, 0);
        EXPECT_TRUE(log.Items().empty());
        in->Free();
    }
}

TEST_F(Base, ComponentOwnershipAndDestroyingState)
{
    // Writes down its own state and that of its children as destruction starts, and a last entry
    // from its destructor. The log pointer must be set before Free, since both places use it
    // unchecked.
    struct Probe : TComponent {
        using TComponent::TComponent;
        std::vector<std::string>* log = nullptr;
        void BeforeDestruction() override
        {
            // The base call comes first because it sets the destroying state on this component and
            // its children, which the lines below record.
            TComponent::BeforeDestruction();
            log->push_back(Name() + (IsDestroying() ? " destroying" : " alive"));
            for (int i = 0; i < ComponentCount(); ++i)
                log->push_back(Components(i)->Name() + (Components(i)->IsDestroying() ? " marked" : " unmarked"));
        }
        ~Probe() override { log->push_back(Name() + " gone"); }
    };
    std::vector<std::string> log;
    auto* owner = new Probe(nullptr);
    owner->log = &log;
    owner->SetName("owner");
    auto* a = new Probe(owner);
    a->log = &log;
    a->SetName("AudioIn");
    a->SetSubComponent(true);
    auto* b = new Probe(owner);
    b->log = &log;
    b->SetName("b");
    EXPECT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(owner->FindComponent("audioin"), a);
    EXPECT_TRUE(a->ComponentStyle() & csSubComponent);
    b->Free();  // leaves its owner
    EXPECT_EQ(owner->ComponentCount(), 1);
    // Drops the entries b wrote when it was freed, so only the owner's destruction is compared.
    log.clear();
    owner->Free();
    // The owner's destructor body logs "gone" before the base destructor frees the children, so
    // AudioIn goes last. It was already marked when its own BeforeDestruction ran.
    EXPECT_EQ(log, (std::vector<std::string>{"owner destroying", "AudioIn marked", "owner gone", "AudioIn destroying",
                                             "AudioIn gone"}));
}

TEST_F(Base, ListBasics)
{
    TList l;
    int x = 1, y = 2;
    EXPECT_EQ(l.Add(&x), 0);
    EXPECT_EQ(l.Add(&y), 1);
    EXPECT_EQ(l.IndexOf(&y), 1);
    EXPECT_EQ(l.Remove(&x), 0);
    EXPECT_EQ(l.Count(), 1);
    // Extracting an item that is not in the list gives null and does not raise, unlike Delete with
    // an index out of range.
    EXPECT_EQ(l.Extract(&x), nullptr);
    EXPECT_THROW(l.Delete(5), EListError);
    // Removing x moved y down from index 1 to 0, so this deletes y.
    l.Delete(0);
    EXPECT_EQ(l.Count(), 0);
}

}  // namespace
