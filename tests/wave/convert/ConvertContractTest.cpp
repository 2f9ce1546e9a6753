// ConvertAudioData against a scripted compression manager: the calls it makes, in which order,
// with which arguments, and what the caller holds after each way out.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "platform/rtl/SysUtils.h"
#include "tests/support/Pcm.h"
#include "tests/wave/convert/ScriptedAcm.h"
#include "wave/WaveConvert.h"

using Calls = std::vector<std::string>;

namespace {

// Runs ConvertAudioData against g_acm, a global script that records each call with its arguments
// and can fail at a chosen step, answer a chosen size or claim a chosen output length. Run
// converts the fixture's source into data and size, and the tests then compare the record and what
// those two hold. Both start with marker values, so an untouched variable differs from one set to
// null or zero.
void* const kCallersBlock = reinterpret_cast<void*>(0x77);

class ConvertContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_acm = ScriptedAcm{};
        blocks = HeapBlockCount();
        std::memset(source, 0x5A, sizeof source);
    }
    bool Run()
    {
        return ConvertAudioData(&src, source, sizeof source, &dst, data, size);
    }
    void TearDown() override
    {
        // The marker was never allocated; data still holds it when a conversion stopped before
        // touching the pointer.
        if (data != kCallersBlock)
            FreeMem(data);
        EXPECT_EQ(HeapBlockCount(), blocks);
    }

    WAVEFORMATEX src = test_support::Pcm(2, 16, 44100), dst = test_support::Pcm(1, 8, 8000);
    BYTE source[400];
    void* data = kCallersBlock;
    DWORD size = 777;
    std::size_t blocks = 0;
};

}  // namespace

TEST_F(ConvertContract, AsksForOneWholeConversionAndCutsTheBlockToWhatCameOut)
{
    ASSERT_TRUE(Run());
    EXPECT_EQ(g_acm.Calls, (Calls{"open", "size", "prepare", "convert", "unprepare", "close"}));
    for (std::size_t i = 1; i < g_acm.Handles.size(); ++i)
        EXPECT_EQ(g_acm.Handles[i], kScriptedStream);

    EXPECT_EQ(g_acm.OpenDriver, nullptr);
    EXPECT_EQ(g_acm.OpenSrc, &src);
    EXPECT_EQ(g_acm.OpenDst, &dst);
    EXPECT_EQ(g_acm.OpenFilter, nullptr);
    EXPECT_EQ(g_acm.OpenCallback, 0u);
    EXPECT_EQ(g_acm.OpenInstance, 0u);
    EXPECT_EQ(g_acm.OpenFlags, 0x4u);
    EXPECT_EQ(g_acm.SizeInput, sizeof source);
    EXPECT_EQ(g_acm.SizeFlags, 0u);
    EXPECT_EQ(g_acm.PrepareFlags, 0u);
    EXPECT_EQ(g_acm.ConvertFlags, 0x30u);
    EXPECT_EQ(g_acm.UnprepareFlags, 0u);
    EXPECT_EQ(g_acm.CloseFlags, 0u);

    // Exactly five fields set, every other byte zero.
    ACMSTREAMHEADER want;
    // memset clears any padding as well, which the memcmp below compares.
    std::memset(&want, 0, sizeof want);
    want.cbStruct = sizeof want;
    want.pbSrc = source;
    want.cbSrcLength = sizeof source;
    want.pbDst = g_acm.AtPrepare.pbDst;
    want.cbDstLength = 100;
    EXPECT_NE(want.pbDst, nullptr);
    EXPECT_EQ(std::memcmp(&g_acm.AtPrepare, &want, sizeof want), 0);

    EXPECT_EQ(size, 60u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(MemSize(data), 60u);
    // The values wrap at 256, so byte 59 is 414 - 256 = 158; a match shows that the contents
    // survived the cut from 100 to 60 bytes.
    for (DWORD i = 0; i < 60; ++i)
        ASSERT_EQ(static_cast<BYTE*>(data)[i], BYTE(i * 7 + 1));
}

TEST_F(ConvertContract, EachWayOutLeavesTheCallerWhatTheContractSays)
{
    struct Case {
        ScriptedAcm::Fail at;
        Calls calls;
        bool callersBlock;  // else null
        DWORD size;
    };
    // Once open has succeeded, close follows on each path, but unprepare only after a successful
    // prepare. Up to the size query the caller's pointer stays; from prepare on it is null and
    // size is 0, with the block allocated in between released.
    const Case cases[] = {
        {ScriptedAcm::Fail::Open, {"open"}, true, 777},
        {ScriptedAcm::Fail::Size, {"open", "size", "close"}, true, 100},  // the query's own output
        {ScriptedAcm::Fail::Prepare, {"open", "size", "prepare", "close"}, false, 0},
        {ScriptedAcm::Fail::Convert, {"open", "size", "prepare", "convert", "unprepare", "close"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls.back());
        g_acm = ScriptedAcm{};
        g_acm.FailAt = c.at;
        data = kCallersBlock;
        size = 777;
        EXPECT_FALSE(Run());
        EXPECT_EQ(g_acm.Calls, c.calls);
        EXPECT_EQ(data, c.callersBlock ? kCallersBlock : nullptr);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(HeapBlockCount(), blocks);
    }
}

TEST_F(ConvertContract, NothingProducedIsSuccessWithNoBlock)
{
    // With 0 no destination is needed and prepare gets a null pointer; with 100 a block is handed
    // over and has to be freed again, which the count in TearDown checks.
    for (DWORD answer : {0u, 100u}) {
        g_acm = ScriptedAcm{};
        g_acm.SizeAnswer = answer;
        g_acm.Produce = 0;
        data = kCallersBlock;
        EXPECT_TRUE(Run());
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
        if (answer == 0) {
            EXPECT_EQ(g_acm.AtPrepare.pbDst, nullptr);
            EXPECT_EQ(g_acm.AtPrepare.cbDstLength, 0u);
        }
    }
}

TEST_F(ConvertContract, AClaimBeyondTheBlockIsNotBelieved)
{
    g_acm.Produce = 150;  // more than the 100 bytes handed over
    EXPECT_TRUE(Run());
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(MemSize(data), 100u);
}

TEST_F(ConvertContract, TheHeapsExceptionPassesAfterTheStreamIsClosed)
{
#ifdef PLIMO_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocators do not fail under an address-space limit";
#else
    // EXPECT_EXIT runs this in a child process, so the 256 MiB limit and the changed fields never
    // reach the test process. The query's answer of nearly 4 GiB cannot fit, so the allocation
    // must throw, and _exit reports the verdict as the exit code.
    auto exhaust = [this] {
        rlimit limit{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        g_acm.SizeAnswer = 0xFFFFFFF0u;
        bool raised = false;
        try {
            Run();
        } catch (const EOutOfMemory&) {
            raised = true;
        }
        bool ok = raised && g_acm.Calls == Calls{"open", "size", "close"} && data == nullptr &&
                  size == 0xFFFFFFF0u;
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(exhaust(), ::testing::ExitedWithCode(0), "");
#endif
}
