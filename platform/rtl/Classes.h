// The class library's persistent objects and streams.
#pragma once

#include <cerrno>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/SysUtils.h"

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TPersistent : public TObject {
public:
    // Copies Source into this object; the default asks Source to do it.
    virtual void Assign(TPersistent* Source);

protected:
    // The default cannot assign: it raises EConvertError "Cannot assign a X to a Y".
    virtual void AssignTo(TPersistent* Dest);

private:
    void AssignError(TPersistent* Source);
};

enum class TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };
inline constexpr int soFromBeginning = 0;
inline constexpr int soFromCurrent = 1;
inline constexpr int soFromEnd = 2;

class TStream : public TObject {
public:
    // Plain reads and writes may move fewer bytes than asked and raise nothing of their own.
    virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;

    // All or nothing: EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void* Buffer, std::int64_t Count);
    void WriteBuffer(const void* Buffer, std::int64_t Count);
    // Copies Count bytes from Source's position; Count 0 copies the whole of Source from its start.
    std::int64_t CopyFrom(TStream* Source, std::int64_t Count);

    std::int64_t Position();
    void SetPosition(std::int64_t Pos);
    virtual std::int64_t Size();
    virtual void SetSize(std::int64_t NewSize);
};

// A stream over an open file descriptor, which it does not close. It keeps the position itself,
// so that asking for it or seeking to where it stands costs no system call; the descriptor
// must not be moved behind its back.
class THandleStream : public TStream {
public:
    explicit THandleStream(int AHandle);
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(std::int64_t NewSize) override;
    int Handle() const { return FHandle; }
    // Writes at Offset without moving the position: a header patched in place.
    std::int64_t WriteAt(const void* Buffer, std::int64_t Count, std::int64_t Offset);
    // The system's reason for the last read, write or resize that failed (0: none), and the
    // failure as a sentence for a box.
    int LastError() const { return FLastError; }
    virtual std::string FailureText(int ErrorCode) const;

protected:
    void Advance(std::int64_t Count);
    void Failed(int ErrorCode) { FLastError = ErrorCode ? ErrorCode : EIO; }

    int FLastError = 0;

    int FHandle;
    std::int64_t FPosition = -1;  // unknown until the first seek
};

// Open modes and sharing, combined with |.
inline constexpr WORD fmCreate = 0xFF00;
inline constexpr WORD fmOpenRead = 0x0000;
inline constexpr WORD fmOpenWrite = 0x0001;
inline constexpr WORD fmOpenReadWrite = 0x0002;
inline constexpr WORD fmShareCompat = 0x0000;
inline constexpr WORD fmShareExclusive = 0x0010;
inline constexpr WORD fmShareDenyWrite = 0x0020;
inline constexpr WORD fmShareDenyRead = 0x0030;
inline constexpr WORD fmShareDenyNone = 0x0040;

// fmCreate makes or empties the file (EFCreateError on failure); the open modes open an existing
// one (EFOpenError). Sharing is kept between the system's own openers with advisory locks:
// exclusive and deny-write openers refuse each other.
class TFileStream : public THandleStream {
public:
    TFileStream(const std::string& AFileName, WORD Mode);
    ~TFileStream() override;
    const std::string& FileName() const { return FFileName; }
    // "Cannot write file "name". reason"
    std::string FailureText(int ErrorCode) const override;

private:
    std::string FFileName;
};

// All the bytes in one block of memory, whose address Memory() hands out.
class TCustomMemoryStream : public TStream {
public:
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return FSize; }
    void* Memory() const { return FMemory; }
    void SaveToStream(TStream* Stream);
    void SaveToFile(const std::string& FileName);

protected:
    void SetPointer(void* Ptr, std::int64_t Size);

    void* FMemory = nullptr;
    std::int64_t FSize = 0;
    std::int64_t FPosition = 0;
};

class TMemoryStream : public TCustomMemoryStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const TMemoryStream&) = delete;
    TMemoryStream& operator=(const TMemoryStream&) = delete;
    ~TMemoryStream() override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    void SetSize(std::int64_t NewSize) override;
    void Clear();
    void LoadFromStream(TStream* Stream);
    void LoadFromFile(const std::string& FileName);
    std::int64_t Capacity() const { return FCapacity; }

private:
    void SetCapacity(std::int64_t NewCapacity);
    std::int64_t Grown(std::int64_t Needed) const;
    std::int64_t FCapacity = 0;
};

// How many of a memory stream's bytes lie from Address to the stream's end, for a reader that is
// handed only an address into its block (the system's sound player); false when the address lies
// in no memory stream's bytes.
bool MemoryStreamBytesAt(const void* Address, std::size_t& Count);
