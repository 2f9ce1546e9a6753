/*
 * Checks the file, handle and memory streams against real files, a pipe, a FIFO and a device that
 * is always full. The file tests share a fixture that gives each one an empty directory and
 * removes it afterwards. Many of them write in an inner scope, so that the first stream is closed
 * before the file is opened again. Besides the data, they pin down the position after each
 * operation, the sharing between openers and the wording of errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/rtl/Classes.h"

namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test programs that run at the same time apart. Tests within one
// process reuse the name, which works because each removes the directory when it ends.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("plimo-rtl-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

using FileStream = TempDir;

TEST_F(FileStream, CreateTruncatesAndReadsBack)
{
    const std::string name = Path("a.bin");
    {
        std::ofstream(name) << "old content that is longer";
    }
    {
        TFileStream f(name, fmCreate);
        EXPECT_EQ(f.Size(), 0);
        f.WriteBuffer("abcdef", 6);
        // Cutting the 6 bytes to 4 also brings the position to 4, the new end.
        f.SetSize(4);
        EXPECT_EQ(f.Position(), 4);
    }
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    // Zero-filled and larger than the file, so the 4 bytes read are followed by a terminator for
    // the string comparison.
    char buf[8] = {};
    EXPECT_EQ(f.Read(buf, 8), 4);
    EXPECT_STREQ(buf, "abcd");
    // At the end of the file Read returns a short count, while ReadBuffer must deliver all it was
    // asked for and raises.
    EXPECT_THROW(f.ReadBuffer(buf, 1), EReadError);
}

TEST_F(FileStream, ErrorsCarryTheNameAndReason)
{
    const std::string missing = Path("missing.bin");
    try {
        TFileStream f(missing, fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
    }
    const std::string nodir = Path("no/such/dir.bin");
    try {
        TFileStream f(nodir, fmCreate);
        FAIL();
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file \"" + nodir + "\". No such file or directory");
    }
}

// A write the system refuses keeps its reason, which the stream words with its file's name;
// so does a file that cannot be resized for a recording (a FIFO).
TEST_F(FileStream, AFailedWriteOrResizeKeepsTheSystemsReason)
{
    {
        TFileStream full("/dev/full", fmOpenWrite);
        const char block[4096] = {};
        // Write reports failure by its return value and keeps the error code, which the caller can
        // turn into text later.
        EXPECT_EQ(full.Write(block, sizeof block), -1);
        EXPECT_EQ(full.LastError(), ENOSPC);
        EXPECT_EQ(full.FailureText(full.LastError()), "Cannot write file \"/dev/full\". No space left on device");
    }
    const std::string fifo = Path("take.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On Linux a FIFO opened for both reading and writing does not wait for a peer; opened for one
    // direction only, it could block the test.
    TFileStream f(fifo, fmOpenReadWrite);
    try {
        f.SetSize(0);
        FAIL();
    } catch (const EStreamError& e) {
        EXPECT_EQ(e.Message(), "Cannot write file \"" + fifo + "\". Invalid argument");
    }
}

TEST_F(FileStream, ExclusiveOpenersRefuseEachOther)
{
    const std::string name = Path("shared.bin");
    TFileStream first(name, fmCreate | fmShareExclusive);
    // Both openers are in one process, so the lock must belong to the open file: POSIX record
    // locks, owned by the process, would not conflict here.
    EXPECT_THROW(TFileStream(name, fmOpenRead | fmShareExclusive), EFOpenError);
    // An opener that asks for no sharing restriction gets in despite the exclusive holder, so the
    // exclusion binds only those who take part in it.
    EXPECT_NO_THROW(TFileStream(name, fmOpenRead | fmShareDenyNone));
}

// A create that the sharing refuses must not have emptied the file first.
TEST_F(FileStream, RefusedCreateKeepsTheContent)
{
    const std::string name = Path("kept.bin");
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("precious", 8);
    }
    TFileStream holder(name, fmOpenRead | fmShareExclusive);
    EXPECT_THROW(TFileStream(name, fmCreate | fmShareExclusive), EFCreateError);
    char buf[9] = {};
    holder.ReadBuffer(buf, 8);
    EXPECT_STREQ(buf, "precious");
    EXPECT_EQ(holder.Size(), 8);
}

TEST_F(FileStream, WriteToReadOnlyStreamRaises)
{
    const std::string name = Path("ro.bin");
    {
        TFileStream f(name, fmCreate);
    }
    TFileStream f(name, fmOpenRead);
    EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);
}

TEST_F(FileStream, KeptPositionFollowsEveryMove)
{
    TFileStream f(Path("pos.bin"), fmCreate);
    f.WriteBuffer("0123456789", 10);
    EXPECT_EQ(f.Position(), 10);
    // From the end, 10 - 4 is 6; two further is 8, where the digit read is '8' and the position
    // becomes 9.
    EXPECT_EQ(f.Seek(-4, TSeekOrigin::soEnd), 6);
    EXPECT_EQ(f.Seek(2, TSeekOrigin::soCurrent), 8);
    char c = 0;
    f.ReadBuffer(&c, 1);
    EXPECT_EQ(c, '8');
    EXPECT_EQ(f.Position(), 9);
    EXPECT_EQ(f.Seek(-1, TSeekOrigin::soBeginning), -1);  // refused: the position stays
    EXPECT_EQ(f.Position(), 9);
    f.SetPosition(3);
    f.WriteBuffer("x", 1);
    // Writing at 3 overwrites one byte, so the size stays 10 while the position moves to 4.
    EXPECT_EQ(f.Size(), 10);
    EXPECT_EQ(f.Position(), 4);
    f.SetSize(2);
    EXPECT_EQ(f.Position(), 2);
    // The kernel's own offset must agree with the position the stream keeps, or the next transfer
    // would land elsewhere.
    EXPECT_EQ(::lseek(f.Handle(), 0, SEEK_CUR), 2);
}

TEST(HandleStream, UnseekableDescriptorStillReads)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    // Three bytes wait and the write end is closed, so a read of 4 ends with 3 instead of waiting.
    // A pipe has no offset, hence the position of -1.
    THandleStream s(fds[0]);
    char buf[4] = {};
    EXPECT_EQ(s.Read(buf, 4), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(s.Position(), -1);
    ::close(fds[0]);
}

TEST(MemoryStream, OneBlockGrowsAndShrinks)
{
    TMemoryStream m;
    EXPECT_EQ(m.Memory(), nullptr);
    std::string data(100000, 'x');
    m.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(m.Size(), 100000);
    EXPECT_GE(m.Capacity(), m.Size());
    EXPECT_EQ(std::memcmp(m.Memory(), data.data(), data.size()), 0);
    m.SetSize(10);
    EXPECT_EQ(m.Position(), 10);
    m.SetPosition(20);  // past the end: reads give nothing, writes extend
    char c;
    EXPECT_EQ(m.Read(&c, 1), 0);
    m.WriteBuffer("y", 1);
    // One byte written at position 20 makes the size 21.
    EXPECT_EQ(m.Size(), 21);
    m.SetSize(0);
    EXPECT_EQ(m.Memory(), nullptr);
}

TEST(MemoryStream, SeekOrigins)
{
    TMemoryStream m;
    m.WriteBuffer("0123456789", 10);
    EXPECT_EQ(m.Seek(-3, TSeekOrigin::soEnd), 7);
    EXPECT_EQ(m.Seek(1, TSeekOrigin::soCurrent), 8);
    EXPECT_EQ(m.Seek(2, TSeekOrigin::soBeginning), 2);
    char buf[3];
    m.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "234");
}

TEST(CopyFrom, CountZeroCopiesTheWholeSourceFromItsStart)
{
    TMemoryStream src, dst;
    std::string data(200000, '\0');
    // The pattern repeats only every 256 bytes, so a copy that began at offset 12345 would not
    // match.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    src.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    src.SetPosition(12345);
    EXPECT_EQ(dst.CopyFrom(&src, 0), 200000);
    ASSERT_EQ(dst.Size(), 200000);
    EXPECT_EQ(std::memcmp(dst.Memory(), data.data(), data.size()), 0);

    // With a count other than 0 the copy starts at the source's current position instead of
    // rewinding.
    src.SetPosition(10);
    dst.SetSize(0);
    EXPECT_EQ(dst.CopyFrom(&src, 5), 5);
    EXPECT_EQ(std::memcmp(dst.Memory(), data.data() + 10, 5), 0);
    // Only 2 bytes remain of the 5 asked for, and a short source raises instead of returning a
    // smaller count.
    src.SetPosition(src.Size() - 2);
    EXPECT_THROW(dst.CopyFrom(&src, 5), EReadError);
}

}  // namespace
