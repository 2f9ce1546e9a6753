// The main paths of the input, the output and the redirector, and their destruction while
// open or closing, in one notification mode: built once for the hidden window and once for
// the notification thread (PLIMO_ASYNC).
#include <gtest/gtest.h>

#include <cstring>

#include "tests/wave/devices/DeviceTestSupport.h"

using namespace devtest;

namespace {

// PLIMO_ASYNC has to reach the compiler as a number. If it is undefined, this line does not
// compile, whereas an #if would quietly read it as 0 and test window mode twice.
constexpr bool kAsync = PLIMO_ASYNC != 0;

// Settle pumps in both modes and gives up after about 10000 polls of 1 ms, returning false. A test
// that stops there on ASSERT_TRUE leaves its device unfreed, so the fixture's heap and handle
// checks then fail as well; the first failure is the one to read.
class Mode : public DeviceTest {
protected:
    // Window mode: the test thread pumps; thread mode: the notification thread works alone.
    bool Settle(const std::function<bool()>& Done) { return WaitUntil(Done); }
};

// -------------------------------------------------------------------------------------------
// Input

TEST_F(Mode, InputCapturesEveryBufferInOrderAndClosesAfterTheLast)
{
    Log log;
    auto* in = new TestIn(nullptr);
    in->SetAsync(kAsync);
    in->SetBufferLength(10);  // 160 bytes of Mono16bit8000Hz
    in->SetBufferCount(3);
    std::vector<BYTE> got;
    std::mutex gotMutex;
    int pendingAtActivate = -1;
    in->OnActivate = [&](TObject*) {
        // Stored before the log entry is added. The test reads this plain int only after it has
        // seen "activate" in the log, so the log's mutex orders the write before the read even
        // when the handler runs on another thread.
        pendingAtActivate = in->PendingHeaders();
        log.Add("activate");
    };
    in->OnLevel = [&](TObject*, LONG level) { log.Add("level " + std::to_string(level)); };
    in->OnFilter = [&](TObject*, void*, DWORD) { log.Add("filter"); };
    in->OnCaptured = [&](void* b, DWORD n, bool&) {
        log.Add("captured");
        std::lock_guard<std::mutex> lk(gotMutex);
        got.insert(got.end(), static_cast<BYTE*>(b), static_cast<BYTE*>(b) + n);
    };
    in->OnDeactivate = [&](TObject*) {
        // Reads the state from inside the handler, so the test can demand that the device is
        // already inactive and holds no header when the event fires, not just some time later.
        log.Add("deactivate active=" + std::to_string(in->Active()) + " pending=" +
                std::to_string(in->PendingHeaders()));
    };
    in->SetActive(true);
    EXPECT_TRUE(in->Active());
    EXPECT_EQ(in->BlockBytes(), 160u);
    ASSERT_TRUE(Settle([&] { return log.Count("activate") == 1; }));
    EXPECT_EQ(pendingAtActivate, 3);
    ASSERT_TRUE(Settle([&] { return virtualaudio::InputStarted(); }));

    virtualaudio::Advance(25);  // two full buffers and half of the third
    ASSERT_TRUE(Settle([&] { return in->captured == 2; }));
    EXPECT_EQ(in->PendingHeaders(), 3) << "each buffer is queued again";

    in->SetActive(false);
    // In window mode the close notification waits in the queue until someone pumps, and nothing
    // has pumped since SetActive(false). In thread mode it may already have been handled, so
    // neither value could be asserted there.
    if (!kAsync) {
        EXPECT_TRUE(in->Active()) << "active until the close notification";
    }
    ASSERT_TRUE(Settle([&] { return !in->Active(); }));
    {
        std::lock_guard<std::mutex> lk(gotMutex);
        // 25 ms at 16 bytes per ms makes 400 bytes, handed over as 160, 160 and 80. Because the
        // signal counts its position modulo 256, a lost, doubled or swapped block breaks the
        // sequence.
        EXPECT_EQ(got, SignalBytes(0, 400)) << "the half-filled buffer comes back with its 80 bytes";
    }
    auto items = log.Items();
    // Guards the fixed indexes below. Entry 0 is "activate"; the first block then gives its level,
    // filter and captured entries in that order. The level is matched by prefix only, as its value
    // is not the point here.
    ASSERT_GE(items.size(), 4u);
    EXPECT_EQ(items[1].rfind("level ", 0), 0u);
    EXPECT_EQ(items[2], "filter");
    EXPECT_EQ(items[3], "captured");
    EXPECT_EQ(items[items.size() - 2], "level 0") << "the close reports a last level of 0";
    EXPECT_EQ(items.back(), "deactivate active=0 pending=0");
    in->Free();
}

TEST_F(Mode, InputBlockKeptByTheHookIsNeverFreedByTheDevice)
{
    auto* in = new TestIn(nullptr);
    in->SetAsync(kAsync);
    in->SetBufferLength(10);
    in->SetBufferCount(2);
    std::vector<void*> kept;
    std::mutex keptMutex;
    in->OnCaptured = [&](void* b, DWORD, bool& FreeIt) {
        // Clearing FreeIt passes ownership of the block to the hook, so each pointer kept here
        // must be released with FreeMem by the test.
        FreeIt = false;
        std::lock_guard<std::mutex> lk(keptMutex);
        kept.push_back(b);
    };
    in->SetActive(true);
    ASSERT_TRUE(Settle([&] { return virtualaudio::InputStarted(); }));
    virtualaudio::Advance(30);
    // Three blocks come out of only two headers, so at least one header has been queued a second
    // time although the hook kept the memory it carried before.
    ASSERT_TRUE(Settle([&] { return in->captured == 3; }));
    EXPECT_EQ(in->PendingHeaders(), 2);
    in->SetActive(false);
    ASSERT_TRUE(Settle([&] { return !in->Active(); }));
    // Freed before the loop below, so that no further call of the hook can add to the list. Blocks
    // handed over during the close are kept too and are released with the others.
    in->Free();
    // The blocks are ours now: freeing each exactly once balances the heap (a double free
    // would be caught by the address sanitizer, a missing one by the fixture).
    std::lock_guard<std::mutex> lk(keptMutex);
    for (void* b : kept) {
        EXPECT_EQ(MemSize(b), 160u);
        FreeMem(b);
    }
}

TEST_F(Mode, InputFreedWhileCapturingClosesAndFreesEverything)
{
    Log log;
    auto* owner = new TComponent(nullptr);
    auto* in = new TestIn(owner);
    in->SetAsync(kAsync);
    in->SetBufferLength(10);
    in->SetBufferCount(4);
    in->OnDeactivate = [&](TObject*) { log.Add("deactivate"); };
    in->OnLevel = [&](TObject*, LONG) { log.Add("level"); };
    // A counter outside the device, because it is read after owner->Free() has destroyed the input
    // together with its own captured member.
    std::atomic<int> captured{0};
    in->OnCaptured = [&](void*, DWORD, bool&) { ++captured; };
    in->SetActive(true);
    ASSERT_TRUE(Settle([&] { return virtualaudio::InputStarted(); }));
    virtualaudio::Advance(15);
    ASSERT_TRUE(Settle([&] { return captured >= 1; }));
    // The level of a block is reported before the block is captured, so once captured is 1 that
    // block's level is already in the log. The next 5 ms fill only half a buffer, so this count
    // must stay the same through the destruction.
    const int levels = log.Count("level");
    owner->Free();  // the owner frees the input, which closes first
    EXPECT_EQ(log.Count("deactivate"), 0) << "silent while being destroyed";
    EXPECT_EQ(log.Count("level"), levels);
    EXPECT_EQ(captured, 2) << "the half-filled buffer still reached BlockCaptured";
}

// Nothing pumps between the two calls, so in window mode the destructor meets a close whose
// notification is still unhandled. There is nothing to assert here: the fixture's TearDown checks
// that the input, its heap blocks and its handles are gone.
TEST_F(Mode, InputFreedWhileClosing)
{
    auto* in = new TestIn(nullptr);
    in->SetAsync(kAsync);
    in->SetBufferLength(10);
    in->SetBufferCount(3);
    in->SetActive(true);
    ASSERT_TRUE(Settle([&] { return virtualaudio::InputStarted(); }));
    in->SetActive(false);
    in->Free();
}

TEST_F(Mode, InputFreedRightAfterAFailedOpen)
{
    virtualaudio::FailCall("waveInOpen", MMSYSERR_ALLOCATED, 1, 1);  // the real open, not the query
    auto* in = new TestIn(nullptr);
    in->SetAsync(kAsync);
    in->SetActive(true);
    EXPECT_FALSE(in->Active());
    in->Free();  // its notification thread (if any) has ended before this returns
}

TEST_F(Mode, InputReopensFromItsOwnDeactivateHandler)
{
    auto* in = new TestIn(nullptr);
    in->SetAsync(kAsync);
    in->SetBufferLength(10);
    std::atomic<int> opens{0}, closes{0};
    in->OnActivate = [&](TObject*) { ++opens; };
    in->OnDeactivate = [&](TObject*) {
        // Only the first close reopens the device; without the counter each later deactivate event
        // would open it again. The open is issued from inside the close event, so the device must
        // be ready for a new run by the time it fires the handler.
        if (++closes == 1) in->SetActive(true);
    };
    in->SetActive(true);
    ASSERT_TRUE(Settle([&] { return opens == 1; }));
    in->SetActive(false);
    ASSERT_TRUE(Settle([&] { return opens == 2; }));
    EXPECT_TRUE(in->Active());
    in->Free();
}

// -------------------------------------------------------------------------------------------
// Output

TEST_F(Mode, OutputPullsBufferCountBlocksAndClosesAtTheEndOfTheData)
{
    Log log;
    auto* out = new TestOut(nullptr);
    out->SetAsync(kAsync);
    out->SetBufferLength(10);
    out->SetBufferCount(3);
    std::atomic<int> fills{0};
    out->Fill = [&](void* b, DWORD n, DWORD&) -> DWORD {
        const int k = fills++;
        if (k >= 5) return 0;
        // The whole buffer is filled even for the last block, of which only half is reported as
        // valid. If the output played past the returned size, extra 0x14 bytes would show up in
        // Played().
        std::memset(b, 0x10 + k, n);
        return k == 4 ? n / 2 : n;  // the last block is half full
    };
    out->OnActivate = [&](TObject*) { log.Add("activate"); };
    out->OnDeactivate = [&](TObject*) { log.Add("deactivate"); };
    out->SetActive(true);
    ASSERT_TRUE(Settle([&] { return out->PendingHeaders() == 3; }));
    // No virtual time has passed, so no header has come back for refilling: three buffers mean
    // exactly three fills.
    EXPECT_EQ(fills, 3);
    for (int i = 0; i < 100 && out->Active(); ++i) {
        virtualaudio::Advance(10);
        // A condition that is true at once makes this a single round of pumping, which lets window
        // mode refill before time moves on. Thread mode gets the 2 ms sleep for the same purpose.
        Settle([&] { return true; });
        Sleep(kAsync ? 2 : 0);
    }
    ASSERT_TRUE(Settle([&] { return !out->Active(); }));
    EXPECT_EQ(log.Items(), (std::vector<std::string>{"activate", "deactivate"}));
    std::vector<BYTE> expected;
    // Four blocks of 160 bytes and one of 80 make 720 bytes, with the values 0x10 to 0x14 in the
    // order they were pulled.
    for (int k = 0; k < 5; ++k) expected.insert(expected.end(), k == 4 ? 80 : 160, static_cast<BYTE>(0x10 + k));
    EXPECT_EQ(virtualaudio::Played(), expected);
    out->Free();
}

TEST_F(Mode, OutputFreedWhilePlaying)
{
    auto* out = new TestOut(nullptr);
    out->SetAsync(kAsync);
    out->SetBufferLength(10);
    out->SetBufferCount(4);
    // Returns a full block each time and never 0, so the data has no end and only Free can stop
    // the playback. The content does not matter.
    out->Fill = [](void*, DWORD n, DWORD&) { return n; };
    out->SetActive(true);
    ASSERT_TRUE(Settle([&] { return out->PendingHeaders() == 4; }));
    virtualaudio::Advance(15);
    out->Free();
}

TEST_F(Mode, OutputWhoseCloseIsRefusedIsStillTornDownWhenFreed)
{
    auto* out = new TestOut(nullptr);
    out->SetAsync(kAsync);
    out->SetBufferLength(10);
    out->SetBufferCount(2);
    out->Fill = [](void*, DWORD n, DWORD&) { return n; };
    out->OnError = [](TObject*) {};
    out->SetActive(true);
    ASSERT_TRUE(Settle([&] { return out->PendingHeaders() == 2; }));
    virtualaudio::FailCall("waveOutClose", MMSYSERR_ERROR);  // for ever
    out->SetActive(false);
    // The headers do come back although the close is refused, so the output ends up with nothing
    // queued but still open.
    ASSERT_TRUE(Settle([&] { return out->PendingHeaders() == 0; }));
    EXPECT_TRUE(out->Active()) << "no close notification can come";
    EXPECT_FALSE(out->ClosePending()) << "a refused close can be retried";
    // Fetched while the object exists. The test has to close this handle itself, since the fixture
    // expects no open outputs at the end.
    HWAVEOUT h = out->Handle();
    out->Free();  // must not wait for ever
    // The backend still holds the handle it refused to close.
    virtualaudio::ClearFailures();
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// -------------------------------------------------------------------------------------------
// A close issued before the open notification was handled

// No call reached the system with a handle it no longer knew.
bool NoCallOnAClosedHandle()
{
    // Looks at the calls recorded since the last ClearCalls, so a test clears them before the part
    // it wants to judge.
    for (auto& c : virtualaudio::Calls())
        if (c.result == MMSYSERR_INVALHANDLE) return false;
    return true;
}

// The caller owns the device and ends it with Free. The output's source never runs dry, so it does
// not close by itself while a test watches it.
TWaveAudioIO* NewDevice(bool Input)
{
    if (Input) return new TestIn(nullptr);
    auto* out = new TestOut(nullptr);
    out->Fill = [](void* b, DWORD n, DWORD&) {
        std::memset(b, 0x5A, n);
        return n;
    };
    return out;
}

// Capture or playback runs: time moves and a block reaches the hook or the speaker.
bool MovesData(TWaveAudioIO* Dev, bool Input)
{
    // The input is judged by a rise over this count and not by a total, since it may have captured
    // blocks in an earlier run. The output gets the same fresh start from ClearPlayed.
    const int before = Input ? static_cast<TestIn*>(Dev)->captured.load() : 0;
    virtualaudio::ClearPlayed();
    // Tries up to 500 ms of virtual time. Callers also rely on the false result for a paused
    // device, which costs the full 50 rounds of 20 polls, about a second of real time or more.
    for (int i = 0; i < 50; ++i) {
        virtualaudio::Advance(10);
        if (WaitUntil([&] { return Input ? static_cast<TestIn*>(Dev)->captured > before
                                         : !virtualaudio::Played().empty(); },
                      20))
            return true;
    }
    return false;
}

TEST_F(Mode, CloseBeforeTheOpenNotificationLeavesNoLateStartAndTheNextOpenRuns)
{
    struct Case {
        bool input, paused;
    };
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.input ? "input" : "output") + (c.paused ? ", paused" : ""));
        Log log;
        TWaveAudioIO* dev = NewDevice(c.input);
        dev->SetAsync(kAsync);
        dev->SetBufferLength(10);
        dev->SetBufferCount(2);
        dev->OnActivate = [&](TObject*) { log.Add("activate"); };
        dev->OnDeactivate = [&](TObject*) { log.Add("deactivate"); };
        // An error becomes a log entry with its result code, so the exact comparisons of the log
        // below also prove that none occurred and show the code if one did.
        dev->OnError = [&](TObject*) { log.Add("error " + std::to_string(dev->LastResult())); };
        if (c.paused) dev->PauseDevice();
        virtualaudio::ClearCalls();
        // Holding the device lock keeps a notification thread from handling the open before
        // the close, as not pumping in between does in window mode.
        dev->Lock();
        // Both calls enter the device while this thread already holds its lock, which works
        // because the lock is recursive.
        dev->SetActive(true);
        dev->SetActive(false);
        dev->Unlock();
        ASSERT_TRUE(Settle([&] { return !dev->Active(); }));
        // The open is still reported although the close was requested before it was handled, so
        // handlers see a matched pair in the right order.
        EXPECT_EQ(log.Items(), (std::vector<std::string>{"activate", "deactivate"}));
        EXPECT_EQ(dev->Paused(), c.paused);
        EXPECT_TRUE(NoCallOnAClosedHandle());
        EXPECT_EQ(BoxCount(), 0u);

        log.Clear();
        dev->SetActive(true);
        ASSERT_TRUE(Settle([&] { return log.Count("activate") == 1; }));
        if (c.paused) {
            EXPECT_FALSE(MovesData(dev, c.input)) << "a pause set before stays for the next open";
            dev->SetPaused(false);
        }
        EXPECT_TRUE(MovesData(dev, c.input));
        EXPECT_EQ(log.Count("deactivate"), 0);
        dev->Free();
        EXPECT_EQ(log.Items(), std::vector<std::string>{"activate"}) << "no error";
        EXPECT_EQ(BoxCount(), 0u);
    }
}

// Freed at once after its open, with no OnError handler: nothing is left to start (an output
// to pause), so no exception box. In thread mode the open notification races the close; each
// round is one try.
TEST_F(Mode, FreedRightAfterItsOpenShowsNoBox)
{
    for (const bool input : {true, false}) {
        SCOPED_TRACE(input ? "input" : "output, paused");
        virtualaudio::ClearCalls();
        const std::size_t boxes = BoxCount();
        // Window mode needs one round only: nothing pumps between the open and Free, so the order
        // is the same each time.
        for (int round = 0; round < (kAsync ? 20 : 1); ++round) {
            TWaveAudioIO* dev = NewDevice(input);
            dev->SetAsync(kAsync);
            dev->SetBufferLength(10);
            if (!input) dev->PauseDevice();
            dev->SetActive(true);
            dev->Free();
        }
        EXPECT_TRUE(NoCallOnAClosedHandle());
        EXPECT_EQ(BoxCount(), boxes);
        // The next component on the same device still runs.
        TWaveAudioIO* dev = NewDevice(input);
        dev->SetAsync(kAsync);
        dev->SetBufferLength(10);
        dev->SetActive(true);
        EXPECT_TRUE(MovesData(dev, input));
        dev->Free();
    }
}

// -------------------------------------------------------------------------------------------
// Redirector

TEST_F(Mode, RedirectorPlaysAndRecordsEveryCapturedBlockWithoutACopy)
{
    Log log;
    auto* stream = new TMemoryStream;
    auto* r = new TAudioRedirector(nullptr);
    r->SetAsync(kAsync);
    r->SetBufferLength(10);
    r->SetBufferCount(2);
    // The sender must be the redirector itself and not one of its inner devices. A wrong sender is
    // logged under another name, so the count stays at 0 and the wait below fails.
    r->OnActivate = [&](TObject* s) { log.Add(s == r ? "activate" : "activate?"); };
    r->OnDeactivate = [&](TObject* s) { log.Add(s == r ? "deactivate" : "deactivate?"); };
    std::atomic<int> levels{0}, filtered{0};
    r->AudioIn()->OnLevel = [&](TObject*, LONG) { ++levels; };
    r->AudioIn()->OnFilter = [&](TObject*, void*, DWORD) { ++filtered; };
    r->SetStream(stream);
    r->SetActive(true);
    ASSERT_TRUE(Settle([&] { return log.Count("activate") == 1 && virtualaudio::InputStarted(); }));
    for (int i = 0; i < 10; ++i) {
        virtualaudio::Advance(10);
        // Each block is handed to the output before time moves on.
        ASSERT_TRUE(Settle([&] { return filtered == i + 1; }));
    }
    r->SetActive(false);
    // In thread mode the two devices close on threads of their own, in either order.
    ASSERT_TRUE(Settle([&] { return log.Count("deactivate") == 1 && !r->AudioIn()->Active(); }));
    r->SetStream(nullptr);

    const auto played = virtualaudio::Played();
    // The input delivered at least 10 blocks, 1600 bytes, but the output runs behind it and the
    // switch-off may cut its tail. The test therefore asks for 8 blocks, 1280 bytes, and compares
    // whatever length was played.
    ASSERT_GE(played.size(), 160u * 8);
    EXPECT_EQ(played, SignalBytes(0, played.size())) << "played in capture order, nothing lost or doubled";

    TWaveStreamAdapter reader(stream);
    ASSERT_TRUE(reader.GetIsValid());
    EXPECT_EQ(reader.GetWaveFormat()->nSamplesPerSec, 8000u);
    const DWORD size = reader.GetDataSize();
    // The file may hold more than was played, as recording does not depend on the output finishing
    // a block, but it must not hold less.
    EXPECT_GE(size, played.size());
    std::vector<BYTE> data(size);
    std::memcpy(data.data(), static_cast<BYTE*>(stream->Memory()) + reader.GetDataOffset(), size);
    EXPECT_EQ(data, SignalBytes(0, size)) << "the file holds exactly the captured samples";
    EXPECT_GT(levels, 0);
    r->Free();
    delete stream;
}

TEST_F(Mode, RedirectorFreedWhileRunningWithAStreamCompletesTheFile)
{
    Log log;
    auto* stream = new TMemoryStream;
    auto* r = new TAudioRedirector(nullptr);
    r->SetAsync(kAsync);
    r->SetBufferLength(10);
    r->SetBufferCount(3);
    r->OnDeactivate = [&](TObject*) { log.Add("deactivate"); };
    std::atomic<int> filtered{0};
    r->AudioIn()->OnFilter = [&](TObject*, void*, DWORD) { ++filtered; };
    r->SetStream(stream);
    r->SetActive(true);
    // Both halves have to be open before time moves: the input to deliver blocks and the output to
    // take them.
    ASSERT_TRUE(Settle([&] { return r->AudioOut()->HasHandle() && virtualaudio::InputStarted(); }));
    virtualaudio::Advance(25);
    ASSERT_TRUE(Settle([&] { return filtered == 2; }));
    // The stream is still attached here, so the destruction itself has to write the last 80 bytes
    // and complete the header. The stream belongs to the test and must outlive the redirector.
    r->Free();
    EXPECT_EQ(log.Count("deactivate"), 0);
    TWaveStreamAdapter reader(stream);
    ASSERT_TRUE(reader.GetIsValid());
    EXPECT_EQ(reader.GetDataSize(), 400u) << "two full buffers and the half one that the reset returned";
    delete stream;
}

// As the program's "Active" handler does: switched off, then at once the stream detached (or
// the redirector freed). The last buffer the reset returns, part full, still reaches the file
// before the call returns, and is not handed to the output, whose close is pending.
TEST_F(Mode, RedirectorLeftRightAfterSwitchingOffRecordsWhatTheResetReturned)
{
    enum Leave { kDetach, kReplace, kFree };
    for (const Leave leave : {kDetach, kReplace, kFree}) {
        SCOPED_TRACE(leave == kDetach ? "detached" : leave == kReplace ? "replaced" : "freed");
        // Each pass counts its own waveOutWrite calls, so the record of the pass before has to go.
        virtualaudio::ClearCalls();
        auto* stream = new TMemoryStream;
        auto* next = new TMemoryStream;
        auto* r = new TAudioRedirector(nullptr);
        r->SetAsync(kAsync);
        r->SetBufferLength(1000);  // 16000 bytes of Mono16bit8000Hz
        r->SetBufferCount(1);
        std::atomic<int> filtered{0};
        r->AudioIn()->OnFilter = [&](TObject*, void*, DWORD) { ++filtered; };
        r->SetStream(stream);
        r->SetActive(true);
        ASSERT_TRUE(Settle([&] { return r->AudioOut()->HasHandle() && virtualaudio::InputStarted(); }));
        for (int ms = 10; ms <= 2500; ms += 10) {
            virtualaudio::Advance(10);
            // The integer division gives the number of full buffers so far: 0 at 990 ms, 1 at 1000
            // ms and 2 from 2000 ms on. At 2500 ms the single buffer is left half full, with 8000
            // bytes.
            ASSERT_TRUE(Settle([&] { return filtered == ms / 1000; }));
        }
        const int handed = CallCount("waveOutWrite");
        EXPECT_EQ(handed, 2);
        r->SetActive(false);
        if (leave == kFree) {
            r->Free();
            // Marks the redirector as gone, so the wait and the second Free below are skipped.
            r = nullptr;
        } else {
            r->SetStream(leave == kDetach ? nullptr : next);
        }
        {
            // Lives in a scope of its own so that the reader is destroyed before the stream it
            // refers to is deleted.
            TWaveStreamAdapter reader(stream);
            ASSERT_TRUE(reader.GetIsValid());
            ASSERT_EQ(reader.GetDataSize(), 40000u) << "two whole buffers and the 500 ms the reset returned";
            std::vector<BYTE> data(40000);
            std::memcpy(data.data(), static_cast<BYTE*>(stream->Memory()) + reader.GetDataOffset(), data.size());
            EXPECT_TRUE(data == SignalBytes(0, data.size())) << "exactly the captured samples, in order";
            // The file ends right after the samples, so nothing was appended behind them. The sum
            // is made in 64 bits to match the type of Size().
            EXPECT_EQ(stream->Size(), std::int64_t{reader.GetDataOffset()} + 40000);
        }
        EXPECT_EQ(next->Size(), 0) << "the new stream waits for the next run";
        delete stream;  // the caller may free it at once
        if (r) {
            ASSERT_TRUE(Settle([&] { return !r->AudioIn()->Active() && !r->AudioOut()->Active(); }));
            r->Free();
        }
        // Checked only after both devices have closed or been freed, since until then a late write
        // could still add to the count.
        EXPECT_EQ(CallCount("waveOutWrite"), handed) << "nothing of the reset reached the output";
        delete next;
    }
}

TEST_F(Mode, RedirectorSwitchedOnAndOffRepeatedlyLeavesNothingBehind)
{
    auto* stream = new TMemoryStream;
    auto* r = new TAudioRedirector(nullptr);
    r->SetAsync(kAsync);
    r->SetBufferLength(10);
    r->SetBufferCount(2);
    std::atomic<int> deactivations{0};
    r->OnDeactivate = [&](TObject*) { ++deactivations; };
    for (int i = 0; i < 20; ++i) {
        r->SetStream(stream);
        r->SetActive(true);
        ASSERT_TRUE(Settle([&] { return r->AudioOut()->HasHandle() && virtualaudio::InputStarted(); }));
        virtualaudio::Advance(15);
        // Pumps once without waiting for the block, so the switch-off can fall before or after its
        // handling.
        Settle([&] { return true; });
        r->SetActive(false);
        r->SetStream(nullptr);
        // Waits for the input as well as the event, because in thread mode the input may close
        // after the redirector reports its deactivation, and the next round must start from a
        // closed one. Leftovers of any round show up in the fixture's heap and handle counts.
        ASSERT_TRUE(Settle([&] { return deactivations == i + 1 && !r->AudioIn()->Active(); }));
    }
    r->Free();
    delete stream;
}

}  // namespace
