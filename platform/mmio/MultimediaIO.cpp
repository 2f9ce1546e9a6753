/*
 * Reads and writes RIFF chunks, and raw bytes, by sending messages to an I/O procedure that the
 * caller supplies. Opening copies the procedure and its state into a heap record whose address
 * becomes the handle, and the other handle calls look that record up before using it. A writer
 * creates a chunk, writes its data and ascends, which fills in the size; a reader descends into a
 * chunk and ascends past it. The position is asked of the procedure when needed, so a chunk call
 * starts from wherever the last call left it.
 */
#include "platform/mmio/MultimediaIO.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// The handle is the address of its own record; the live set lets a stale or foreign handle
// be refused instead of followed.
struct Handle {
    MMIOINFO Info;
};

// Guards the set of live handles only. It is not held while a procedure runs, so calls on one
// handle are not put in sequence here.
std::mutex gLock;
std::unordered_set<Handle*>& LiveHandles()
{
    static std::unordered_set<Handle*> live;
    return live;
}
// Bumped by every close, so that a thread may trust the handle it checked last until then:
// a recording writes through one handle block after block.
std::atomic<std::uint64_t> gCloses{0};
thread_local Handle* tLastHandle = nullptr;
thread_local std::uint64_t tLastCloses = 0;

MMIOINFO* InfoOf(HMMIO hmmio)
{
    if (!hmmio)
        return nullptr;
    auto* h = reinterpret_cast<Handle*>(hmmio);
    // The count is read before the set is searched: if a close comes in between, the older count
    // is remembered, no longer matches, and sends the next call back to the set.
    const std::uint64_t closes = gCloses.load(std::memory_order_acquire);
    if (h == tLastHandle && closes == tLastCloses)
        return &h->Info;
    std::lock_guard<std::mutex> guard(gLock);
    if (!LiveHandles().count(h))
        return nullptr;
    tLastHandle = h;
    tLastCloses = closes;
    return &h->Info;
}

LRESULT Send(MMIOINFO* info, UINT msg, LPARAM p1, LPARAM p2)
{
    return info->pIOProc(info, msg, p1, p2);
}

// Refuses a target that LONG cannot hold before any message is sent, and takes an answer other
// than the exact target as failure.
LONG SeekTo(MMIOINFO* info, std::int64_t pos)
{
    if (pos < 0 || pos > std::numeric_limits<LONG>::max())
        return -1;
    const LRESULT r = Send(info, MMIOM_SEEK, static_cast<LPARAM>(pos), SEEK_SET);
    return r == pos ? static_cast<LONG>(r) : -1;
}

LONG Tell(MMIOINFO* info)
{
    return static_cast<LONG>(Send(info, MMIOM_SEEK, 0, SEEK_CUR));
}

// A short count, such as 5 of 8 bytes at the end of the data, fails just like a negative answer.
bool ReadAll(MMIOINFO* info, void* p, LONG n)
{
    return Send(info, MMIOM_READ, reinterpret_cast<LPARAM>(p), n) == n;
}

bool WriteAll(MMIOINFO* info, const void* p, LONG n)
{
    return Send(info, MMIOM_WRITE, reinterpret_cast<LPARAM>(p), n) == n;
}

// Builds the value byte by byte, whatever the host's byte order: hex 24 00 00 00 gives 36. The
// first byte lands lowest, as in mmioFOURCC, so tags read this way compare directly with its
// constants.
DWORD ReadLE32(const BYTE* b)
{
    return DWORD{b[0]} | (DWORD{b[1]} << 8) | (DWORD{b[2]} << 16) | (DWORD{b[3]} << 24);
}

void WriteLE32(BYTE* b, DWORD v)
{
    b[0] = static_cast<BYTE>(v);
    b[1] = static_cast<BYTE>(v >> 8);
    b[2] = static_cast<BYTE>(v >> 16);
    b[3] = static_cast<BYTE>(v >> 24);
}

}  // namespace

HMMIO mmioOpenA(LPSTR pszFileName, LPMMIOINFO pmmioinfo, DWORD fdwOpen)
{
    // Only I/O procedures of the caller's are served; there is no file system procedure.
    if (!pmmioinfo)
        return nullptr;
    if (pszFileName || !pmmioinfo->pIOProc) {
        pmmioinfo->wErrorRet = MMIOERR_INVALIDPARAM;
        return nullptr;
    }
    auto* h = new (std::nothrow) Handle{};
    if (!h) {
        pmmioinfo->wErrorRet = MMIOERR_CANNOTOPEN;
        return nullptr;
    }
    h->Info.dwFlags = fdwOpen;
    h->Info.fccIOProc = pmmioinfo->fccIOProc;
    h->Info.pIOProc = pmmioinfo->pIOProc;
    std::memcpy(h->Info.adwInfo, pmmioinfo->adwInfo, sizeof h->Info.adwInfo);
    h->Info.lDiskOffset = 0;
    h->Info.hmmio = reinterpret_cast<HMMIO>(h);
    // The handle becomes live only after the procedure has accepted; until then a call that the
    // procedure makes with info->hmmio is refused.
    if (Send(&h->Info, MMIOM_OPEN, 0, 0) != 0) {
        pmmioinfo->wErrorRet = MMIOERR_CANNOTOPEN;
        delete h;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(gLock);
        LiveHandles().insert(h);
    }
    pmmioinfo->wErrorRet = 0;
    return h->Info.hmmio;
}

MMRESULT mmioClose(HMMIO hmmio, UINT fuClose)
{
    MMIOINFO* info = InfoOf(hmmio);
    if (!info)
        return MMIOERR_INVALIDHANDLE;
    // The record is released whatever the procedure answers, so a close that returns
    // MMIOERR_CANNOTCLOSE has still ended the handle.
    const LRESULT r = Send(info, MMIOM_CLOSE, static_cast<LPARAM>(fuClose), 0);
    auto* h = reinterpret_cast<Handle*>(hmmio);
    {
        std::lock_guard<std::mutex> guard(gLock);
        LiveHandles().erase(h);
        // Must come before the delete: a thread that remembers this handle would otherwise follow
        // the freed address without asking the set.
        gCloses.fetch_add(1, std::memory_order_acq_rel);
    }
    delete h;
    return r == 0 ? 0 : MMIOERR_CANNOTCLOSE;
}

LONG mmioRead(HMMIO hmmio, void* pch, LONG cch)
{
    MMIOINFO* info = InfoOf(hmmio);
    if (!info || cch < 0 || (!pch && cch > 0))
        return -1;
    return static_cast<LONG>(Send(info, MMIOM_READ, reinterpret_cast<LPARAM>(pch), cch));
}

LONG mmioWrite(HMMIO hmmio, const void* pch, LONG cch)
{
    MMIOINFO* info = InfoOf(hmmio);
    if (!info || cch < 0 || (!pch && cch > 0))
        return -1;
    return static_cast<LONG>(Send(info, MMIOM_WRITE, reinterpret_cast<LPARAM>(pch), cch));
}

LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin)
{
    MMIOINFO* info = InfoOf(hmmio);
    if (!info || iOrigin < SEEK_SET || iOrigin > SEEK_END)
        return -1;
    return static_cast<LONG>(Send(info, MMIOM_SEEK, lOffset, iOrigin));
}

FOURCC mmioStringToFOURCCA(LPCSTR sz, UINT /*uFlags*/)
{
    char c[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; sz && i < 4 && sz[i] != '\0'; ++i)
        c[i] = sz[i];
    return mmioFOURCC(c[0], c[1], c[2], c[3]);
}

// Walks sibling chunks from the current position and does not look inside the ones it skips.
// pmmcki is both request and result: it is overwritten only on a match, though a failed search may
// already have moved the position.
MMRESULT mmioDescend(HMMIO hmmio, LPMMCKINFO pmmcki, const MMCKINFO* pmmckiParent, UINT fuDescend)
{
    MMIOINFO* info = InfoOf(hmmio);
    if (!info || !pmmcki)
        return MMIOERR_INVALIDPARAM;

    FOURCC wantedId = 0;
    FOURCC wantedType = 0;
    bool byType = false;
    if (fuDescend & MMIO_FINDRIFF) {
        wantedId = FOURCC_RIFF;
        wantedType = pmmcki->fccType;
        byType = true;
    } else if (fuDescend & MMIO_FINDLIST) {
        wantedId = FOURCC_LIST;
        wantedType = pmmcki->fccType;
        byType = true;
    } else if (fuDescend & MMIO_FINDCHUNK) {
        wantedId = pmmcki->ckid;
    }
    // With no search flag the first chunk header met is the match.
    const bool any = (fuDescend & (MMIO_FINDRIFF | MMIO_FINDLIST | MMIO_FINDCHUNK)) == 0;

    // The parent's data is the only place a chunk may be found in.
    std::int64_t parentStart = 0;
    std::int64_t parentEnd = std::numeric_limits<std::int64_t>::max();
    if (pmmckiParent) {
        parentStart = pmmckiParent->dwDataOffset;
        parentEnd = parentStart + std::int64_t{pmmckiParent->cksize};
    }

    std::int64_t pos = Tell(info);
    if (pos < 0)
        return MMIOERR_CANNOTSEEK;
    for (;;) {
        // The whole 8-byte header must fit in the parent: with data at 8 and size 36 the end is
        // 44, so a header at 36 is read and one at 38 is not.
        if (pos < parentStart || pos + 8 > parentEnd)
            return MMIOERR_CHUNKNOTFOUND;
        BYTE hdr[8];
        if (!ReadAll(info, hdr, 8))
            return MMIOERR_CHUNKNOTFOUND;
        MMCKINFO ck{};
        ck.ckid = ReadLE32(hdr);
        ck.cksize = ReadLE32(hdr + 4);
        const std::int64_t dataOffset = pos + 8;
        if (dataOffset > std::numeric_limits<LONG>::max())
            return MMIOERR_CHUNKNOTFOUND;
        ck.dwDataOffset = static_cast<DWORD>(dataOffset);
        bool hasType = ck.ckid == FOURCC_RIFF || ck.ckid == FOURCC_LIST;
        // The type word belongs to the chunk's data, so a matched RIFF or LIST leaves the position
        // 4 bytes past dwDataOffset, at its first subchunk.
        if (hasType) {
            BYTE type[4];
            if (!ReadAll(info, type, 4))
                return MMIOERR_CHUNKNOTFOUND;
            ck.fccType = ReadLE32(type);
        }
        const bool match = any || (ck.ckid == wantedId && (!byType || ck.fccType == wantedType));
        if (match) {
            *pmmcki = ck;
            return 0;
        }
        // Skip the chunk with its pad byte.
        const std::int64_t next = dataOffset + std::int64_t{ck.cksize} + (ck.cksize & 1);
        if (SeekTo(info, next) < 0)
            return MMIOERR_CHUNKNOTFOUND;
        pos = next;
    }
}

// Leaves the position just past the chunk and its pad byte. A chunk found by mmioDescend carries
// no flags and needs only the seek; one from mmioCreateChunk is finished first.
MMRESULT mmioAscend(HMMIO hmmio, LPMMCKINFO pmmcki, UINT /*fuAscend*/)
{
    MMIOINFO* info = InfoOf(hmmio);
    if (!info || !pmmcki)
        return MMIOERR_INVALIDPARAM;
    const std::int64_t start = pmmcki->dwDataOffset;
    std::int64_t size = pmmcki->cksize;
    if (pmmcki->dwFlags & MMIO_DIRTY) {
        // Whatever was written up to here is the chunk's data.
        const std::int64_t end = Tell(info);
        if (end < 0)
            return MMIOERR_CANNOTSEEK;
        if (end < start || start < 4)
            return MMIOERR_CANNOTSEEK;
        size = end - start;
        if (size > std::numeric_limits<DWORD>::max())
            return MMIOERR_CANNOTWRITE;
        // The pad byte goes in while the position is still at the end of the data, before the seek
        // back to the size field. It is not counted in the size.
        if (size & 1) {
            const BYTE zero = 0;
            if (!WriteAll(info, &zero, 1))
                return MMIOERR_CANNOTWRITE;
        }
        // The size field lies 4 bytes before the data. With data at 20 and the end at 25, size 5
        // is written at 16 and the final seek goes to 26; a size announced correctly at creation
        // saves the rewrite.
        if (static_cast<DWORD>(size) != pmmcki->cksize) {
            BYTE b[4];
            WriteLE32(b, static_cast<DWORD>(size));
            if (SeekTo(info, start - 4) < 0)
                return MMIOERR_CANNOTSEEK;
            if (!WriteAll(info, b, 4))
                return MMIOERR_CANNOTWRITE;
            pmmcki->cksize = static_cast<DWORD>(size);
        }
    }
    if (SeekTo(info, start + size + (size & 1)) < 0)
        return MMIOERR_CANNOTSEEK;
    return 0;
}

MMRESULT mmioCreateChunk(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuCreate)
{
    MMIOINFO* info = InfoOf(hmmio);
    if (!info || !pmmcki)
        return MMIOERR_INVALIDPARAM;
    const std::int64_t pos = Tell(info);
    if (pos < 0)
        return MMIOERR_CANNOTSEEK;
    if (fuCreate & MMIO_CREATERIFF)
        pmmcki->ckid = FOURCC_RIFF;
    else if (fuCreate & MMIO_CREATELIST)
        pmmcki->ckid = FOURCC_LIST;
    const bool hasType = (fuCreate & (MMIO_CREATERIFF | MMIO_CREATELIST)) != 0;
    BYTE hdr[12];
    WriteLE32(hdr, pmmcki->ckid);
    // Whatever size the caller put in is written for now; mmioAscend corrects it if the data turns
    // out different.
    WriteLE32(hdr + 4, pmmcki->cksize);
    WriteLE32(hdr + 8, pmmcki->fccType);
    const LONG n = hasType ? 12 : 8;
    if (pos + n > std::numeric_limits<LONG>::max() || !WriteAll(info, hdr, n))
        return MMIOERR_CANNOTWRITE;
    // Also 8 for RIFF and LIST, whose type word counts as data: a RIFF created at 0 leaves the
    // position at 12, and ascending from 44 gives size 36.
    pmmcki->dwDataOffset = static_cast<DWORD>(pos + 8);
    pmmcki->dwFlags = MMIO_DIRTY;
    return 0;
}
