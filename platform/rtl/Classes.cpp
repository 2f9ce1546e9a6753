/*
 * Implements byte streams over file descriptors, named files and growing memory blocks, plus an
 * assignment protocol between objects. The shared stream helpers are built on Read, Write and
 * Seek, and the Buffer variants turn a short transfer into an exception. File streams cache the
 * descriptor's position, so transfers and seeks must keep that copy in step. Memory streams enter
 * their blocks in a global index under a lock, which lets a bare address be traced back to the
 * bytes that remain after it.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

void TPersistent::Assign(TPersistent* Source)
{
    // The source gets the first say through AssignTo; its default version calls AssignError on the
    // destination, so the exception names both classes.
    if (Source)
        Source->AssignTo(this);
    else
        AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* Dest)
{
    Dest->AssignError(this);
}

void TPersistent::AssignError(TPersistent* Source)
{
    const std::string source = Source ? Source->ClassName() : "nil";
    throw EConvertError(Format(SAssignError, {source, ClassName()}));
}

void TStream::ReadBuffer(void* Buffer, std::int64_t Count)
{
    if (Count != 0 && Read(Buffer, Count) != Count)
        throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count)
{
    if (Count != 0 && Write(Buffer, Count) != Count)
        throw EWriteError(SWriteError);
}

std::int64_t TStream::CopyFrom(TStream* Source, std::int64_t Count)
{
    // A Count of 0 means the whole source from its start, whatever its position; any other Count
    // copies from where the source stands.
    if (Count == 0) {
        Source->SetPosition(0);
        Count = Source->Size();
    }
    const std::int64_t result = Count;
    constexpr std::int64_t kMaxBuffer = 0xF000;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(Count, kMaxBuffer)));
    // Copies in pieces of at most 61440 bytes: 100000 bytes go as 61440 and then 38560. A short
    // read or write throws, leaving the earlier pieces written.
    while (Count != 0) {
        const std::int64_t n = std::min(Count, kMaxBuffer);
        Source->ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        Count -= n;
    }
    return result;
}

std::int64_t TStream::Position()
{
    return Seek(0, TSeekOrigin::soCurrent);
}

void TStream::SetPosition(std::int64_t Pos)
{
    Seek(Pos, TSeekOrigin::soBeginning);
}

std::int64_t TStream::Size()
{
    // The size is found by seeking to the end, so the position is noted first and restored
    // afterwards.
    const std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
}

void TStream::SetSize(std::int64_t)
{
    // A stream that cannot change its size keeps it.
}

THandleStream::THandleStream(int AHandle) : FHandle(AHandle)
{
    // Starts from the descriptor's present offset. On a pipe lseek fails and FPosition stays
    // negative, which means unknown.
    if (FHandle >= 0)
        FPosition = ::lseek(FHandle, 0, SEEK_CUR);
}

std::int64_t THandleStream::Read(void* Buffer, std::int64_t Count)
{
    if (Count <= 0)
        return 0;
    std::int64_t done = 0;
    auto* p = static_cast<char*>(Buffer);
    bool failed = false;
    // One read may return fewer bytes than asked, so the loop goes on until Count is reached, the
    // file ends or an error comes.
    while (done < Count) {
        const ssize_t n = ::read(FHandle, p + done, static_cast<std::size_t>(Count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = n < 0;
            if (failed) Failed(errno);
            break;
        }
        done += n;
    }
    Advance(done);
    // Bytes that arrived before an error are still reported; -1 is returned only when nothing was
    // read.
    return failed && done == 0 ? -1 : done;
}

std::int64_t THandleStream::Write(const void* Buffer, std::int64_t Count)
{
    if (Count <= 0)
        return 0;
    std::int64_t done = 0;
    auto* p = static_cast<const char*>(Buffer);
    bool failed = false;
    while (done < Count) {
        const ssize_t n = ::write(FHandle, p + done, static_cast<std::size_t>(Count - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes no bytes is treated as a full disk, since errno says nothing in that
        // case.
        if (n <= 0) {
            failed = true;
            Failed(n < 0 ? errno : ENOSPC);
            break;
        }
        done += n;
    }
    Advance(done);
    return failed && done == 0 ? -1 : done;
}

// Writes at a given offset without moving the descriptor, so FPosition stays right and needs no
// Advance. As in Write, a partial count wins over -1.
std::int64_t THandleStream::WriteAt(const void* Buffer, std::int64_t Count, std::int64_t Offset)
{
    std::int64_t done = 0;
    auto* p = static_cast<const char*>(Buffer);
    while (done < Count) {
        const ssize_t n = ::pwrite(FHandle, p + done, static_cast<std::size_t>(Count - done), Offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Failed(n < 0 ? errno : ENOSPC);
            return done ? done : -1;
        }
        done += n;
    }
    return done;
}

std::string THandleStream::FailureText(int ErrorCode) const { return SysErrorMessage(ErrorCode); }

std::string TFileStream::FailureText(int ErrorCode) const
{
    return Format(SFWriteErrorEx, {FFileName, SysErrorMessage(ErrorCode)});
}

void THandleStream::Advance(std::int64_t Count)
{
    if (FPosition >= 0)
        FPosition += Count;
}

std::int64_t THandleStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    // Asking for the position, or seeking to where the stream already is, costs no system call.
    // This relies on the descriptor being moved through this object only.
    if (FPosition >= 0 && ((Origin == TSeekOrigin::soCurrent && Offset == 0) ||
                           (Origin == TSeekOrigin::soBeginning && Offset == FPosition)))
        return FPosition;
    const int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
    const std::int64_t result = ::lseek(FHandle, Offset, whence);
    // A failed seek leaves the descriptor where it was, which we may then no longer know.
    FPosition = result >= 0 ? result : ::lseek(FHandle, 0, SEEK_CUR);
    return result;
}

void THandleStream::SetSize(std::int64_t NewSize)
{
    // Truncation does not move the descriptor: at position 500, a cut to 200 bytes needs the seek
    // back to 200 below.
    const std::int64_t pos = Position();
    if (::ftruncate(FHandle, NewSize) != 0) {
        Failed(errno);
        throw EStreamError(FailureText(FLastError));
    }
    // The position never lies beyond the end.
    if (pos > NewSize)
        SetPosition(NewSize);
}

namespace {

int OpenFile(const std::string& name, WORD mode)
{
    int flags = O_CLOEXEC;
    const bool create = (mode & 0xFF00) == fmCreate;
    if (create)
        flags |= O_RDWR | O_CREAT;  // emptied only once the lock is ours: a refused opener loses nothing
    else
        switch (mode & 0x3) {
        case fmOpenWrite: flags |= O_WRONLY; break;
        case fmOpenReadWrite: flags |= O_RDWR; break;
        default: flags |= O_RDONLY; break;
        }
    int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0)
        return -1;
    // Sharing modes map to advisory flock locks, which bind only openers that also use flock.
    // Denying writers takes a shared lock, so several such readers coexist; the remaining modes
    // take none.
    const WORD share = mode & 0x00F0;
    int lock = 0;
    if (share == fmShareExclusive || share == fmShareDenyRead)
        lock = LOCK_EX;
    else if (share == fmShareDenyWrite)
        lock = LOCK_SH;
    struct stat st {};
    // As O_TRUNC would: only a regular file is emptied (a device or FIFO is opened as it is).
    const bool truncate = create && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if ((lock && ::flock(fd, lock | LOCK_NB) != 0) || (truncate && ::ftruncate(fd, 0) != 0)) {
        // The error is saved before close, which may overwrite errno. A lock held elsewhere is
        // reported as a busy file.
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

TFileStream::TFileStream(const std::string& AFileName, WORD Mode) : THandleStream(-1), FFileName(AFileName)
{
    // The base was given -1, so it made no lseek; the handle and the starting position 0 are set
    // here.
    FHandle = OpenFile(AFileName, Mode);
    FPosition = 0;
    if (FHandle < 0) {
        // errno must be turned into text before another call can change it.
        const std::string reason = SysErrorMessage(errno);
        if ((Mode & 0xFF00) == fmCreate)
            throw EFCreateError(Format(SFCreateErrorEx, {AFileName, reason}));
        throw EFOpenError(Format(SFOpenErrorEx, {AFileName, reason}));
    }
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

void TCustomMemoryStream::SetPointer(void* Ptr, std::int64_t Size)
{
    FMemory = Ptr;
    FSize = Size;
}

std::int64_t TCustomMemoryStream::Read(void* Buffer, std::int64_t Count)
{
    if (FPosition < 0 || Count <= 0)
        return 0;
    // Only what lies before the end is copied: at position 8 of 10, a request for 5 bytes gives 2.
    // A position beyond the end makes this negative and reads nothing.
    const std::int64_t n = std::min(Count, FSize - FPosition);
    if (n <= 0)
        return 0;
    std::memcpy(Buffer, static_cast<char*>(FMemory) + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
}

std::int64_t TCustomMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    switch (Origin) {
    // The result is not clamped, so a position may fall before the start or beyond the end; Read
    // and Write check for the negative case.
    case TSeekOrigin::soBeginning: FPosition = Offset; break;
    case TSeekOrigin::soCurrent: FPosition += Offset; break;
    case TSeekOrigin::soEnd: FPosition = FSize + Offset; break;
    }
    return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream* Stream)
{
    // Writes the whole block from its start, and neither uses nor moves this stream's own
    // position.
    Stream->WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const std::string& FileName)
{
    TFileStream file(FileName, fmCreate);
    SaveToStream(&file);
}

namespace {

// Every memory stream's block by its address, so that an address handed on alone can be bounded.
std::mutex g_blocksLock;
// Holds plain stream pointers, so a stream must take its block out before it is destroyed.
std::map<const char*, const TMemoryStream*> g_blocks;

void AddBlock(const void* Block, const TMemoryStream* Stream)
{
    if (!Block)
        return;
    std::lock_guard lock(g_blocksLock);
    g_blocks[static_cast<const char*>(Block)] = Stream;
}

void RemoveBlock(const void* Block)
{
    if (!Block)
        return;
    std::lock_guard lock(g_blocksLock);
    g_blocks.erase(static_cast<const char*>(Block));
}

}  // namespace

bool MemoryStreamBytesAt(const void* Address, std::size_t& Count)
{
    const auto* p = static_cast<const char*>(Address);
    std::lock_guard lock(g_blocksLock);
    // Finds the first block that starts after the address; the one before it is the only
    // candidate. With a block at 1000 of size 300, address 1100 gives a Count of 200, while 1300
    // is outside. Unused capacity is not counted, and Count is untouched on false.
    auto it = g_blocks.upper_bound(p);
    if (it == g_blocks.begin())
        return false;
    --it;
    const std::int64_t size = const_cast<TMemoryStream*>(it->second)->Size();
    if (p - it->first >= size)
        return false;
    Count = static_cast<std::size_t>(size - (p - it->first));
    return true;
}

TMemoryStream::~TMemoryStream()
{
    Clear();
}

void TMemoryStream::Clear()
{
    // Releasing the capacity also takes the block out of the index, which the destructor depends
    // on.
    SetCapacity(0);
    FSize = 0;
    FPosition = 0;
}

void TMemoryStream::SetCapacity(std::int64_t NewCapacity)
{
    if (NewCapacity == FCapacity)
        return;
    if (NewCapacity < 0 || static_cast<std::uint64_t>(NewCapacity) > SIZE_MAX / 2)
        throw EOutOfMemory(SOutOfMemory);
    // The block leaves the index before it may be freed or moved.
    RemoveBlock(FMemory);
    void* p = FMemory;
    try {
        ReallocMem(p, static_cast<std::size_t>(NewCapacity));
    } catch (...) {
        // The members still describe the old block, so a failed reallocation only has to put it
        // back in the index.
        AddBlock(FMemory, this);
        throw;
    }
    AddBlock(p, this);
    FMemory = p;
    FCapacity = NewCapacity;
}

std::int64_t TMemoryStream::Grown(std::int64_t Needed) const
{
    // Grow in 8 KiB steps and by a quarter, so that appending block by block stays linear.
    const std::int64_t wanted = std::max(Needed, FCapacity + FCapacity / 4);
    // Rounds up to a multiple of 8192. With capacity 65536 and 65537 bytes needed, a quarter more
    // gives 81920, already a multiple.
    return (wanted + 0x1FFF) & ~std::int64_t{0x1FFF};
}

void TMemoryStream::SetSize(std::int64_t NewSize)
{
    if (NewSize < 0)
        NewSize = 0;
    const std::int64_t oldPosition = FPosition;
    // Shrinking to a size above 0 keeps the capacity for later growth; size 0 gives the block up.
    if (NewSize > FCapacity)
        SetCapacity(Grown(NewSize));
    else if (NewSize == 0)
        SetCapacity(0);
    FSize = NewSize;
    if (oldPosition > NewSize)
        FPosition = NewSize;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count)
{
    if (FPosition < 0 || Count <= 0)
        return 0;
    const std::int64_t end = FPosition + Count;
    if (end > FSize) {
        // Capacity comes before FSize, so a failed allocation leaves size and position as they
        // were. FMemory is read only afterwards, because the block may have moved.
        if (end > FCapacity)
            SetCapacity(Grown(end));
        FSize = end;
    }
    std::memcpy(static_cast<char*>(FMemory) + FPosition, Buffer, static_cast<std::size_t>(Count));
    FPosition = end;
    return Count;
}

void TMemoryStream::LoadFromStream(TStream* Stream)
{
    Stream->SetPosition(0);
    const std::int64_t count = Stream->Size();
    // The old content is replaced, but this stream's position is kept, or pulled back to the new
    // end if it lay beyond it.
    SetSize(count);
    if (count != 0)
        Stream->ReadBuffer(FMemory, count);
}

void TMemoryStream::LoadFromFile(const std::string& FileName)
{
    // The shared lock lets other readers in; if another opener holds the file exclusively, the
    // constructor throws and the stream keeps its content.
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&file);
}
