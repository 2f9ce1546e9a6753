/*
 * Checks that heap blocks report their exact size, are counted while they live, and survive a
 * resize that fails.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace {

TEST(Heap, BlocksKnowTheirSizeAndAreCounted)
{
    const std::size_t before = HeapBlockCount();
    void* p = GetMem(18);
    EXPECT_EQ(MemSize(p), 18u);
    EXPECT_EQ(HeapBlockCount(), before + 1);
    std::memset(p, 0xAB, 18);
    ReallocMem(p, 100000);
    EXPECT_EQ(MemSize(p), 100000u);
    // Index 17 is the last of the original 18 bytes, so growing must have carried the whole
    // content over.
    EXPECT_EQ(static_cast<unsigned char*>(p)[17], 0xAB);
    // Resizing to zero frees the block and clears the caller's pointer.
    ReallocMem(p, 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(HeapBlockCount(), before);
    EXPECT_EQ(GetMem(0), nullptr);
    EXPECT_EQ(MemSize(nullptr), 0u);
    FreeMem(nullptr);
}

TEST(Heap, ZeroFilledAndOutOfMemory)
{
    auto* p = static_cast<unsigned char*>(AllocMem(64));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(p[i], 0);
    FreeMem(p);
    EXPECT_THROW(GetMem(SIZE_MAX - 4), EOutOfMemory);
    void* q = nullptr;
    ReallocMem(q, 8);
    EXPECT_NE(q, nullptr);
    EXPECT_THROW(ReallocMem(q, SIZE_MAX / 2 + 1), EOutOfMemory);
    EXPECT_EQ(MemSize(q), 8u);  // a failed resize keeps the block
    FreeMem(q);
}

}  // namespace
