// Multimedia file I/O: RIFF chunk reading and writing over an I/O procedure of the caller's.
// Handles are unbuffered: every read, write and seek goes straight to the procedure, and the
// handle's position is the lDiskOffset that the procedure keeps.
#pragma once

#include <cstdio>  // SEEK_SET, SEEK_CUR, SEEK_END: the origins of mmioSeek

#include "platform/core/Types.h"

using MMRESULT = UINT;

struct HMMIO__;
using HMMIO = HMMIO__*;

struct MMIOINFO;
using LPMMIOINFO = MMIOINFO*;

// The I/O procedure: the handle's own record, a message and two pointer-sized parameters.
using MMIOPROC = LRESULT(LPMMIOINFO lpmmioinfo, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
using LPMMIOPROC = MMIOPROC*;

struct MMIOINFO {
    DWORD dwFlags;        // the open flags
    FOURCC fccIOProc;
    LPMMIOPROC pIOProc;
    UINT wErrorRet;       // why mmioOpenA refused, in the caller's record
    LONG lDiskOffset;     // the handle's position, kept by the I/O procedure
    DWORD_PTR adwInfo[3]; // the I/O procedure's own state (a stream, for instance)
    HMMIO hmmio;
};

// Five 32-bit fields, as they describe a chunk in a file.
struct MMCKINFO {
    FOURCC ckid;
    DWORD cksize;
    FOURCC fccType;
    DWORD dwDataOffset;
    DWORD dwFlags;
};
static_assert(sizeof(MMCKINFO) == 20);
using LPMMCKINFO = MMCKINFO*;

// Messages to the I/O procedure.
inline constexpr UINT MMIOM_READ = 0;
inline constexpr UINT MMIOM_WRITE = 1;
inline constexpr UINT MMIOM_SEEK = 2;
inline constexpr UINT MMIOM_OPEN = 3;
inline constexpr UINT MMIOM_CLOSE = 4;
inline constexpr UINT MMIOM_WRITEFLUSH = 5;

// Open, close, descend, ascend and create flags.
inline constexpr DWORD MMIO_READ = 0x0000;
inline constexpr DWORD MMIO_WRITE = 0x0001;
inline constexpr DWORD MMIO_READWRITE = 0x0002;
inline constexpr UINT MMIO_FHOPEN = 0x0010;
inline constexpr UINT MMIO_FINDCHUNK = 0x0010;
inline constexpr UINT MMIO_FINDRIFF = 0x0020;
inline constexpr UINT MMIO_FINDLIST = 0x0040;
inline constexpr UINT MMIO_CREATERIFF = 0x0020;
inline constexpr UINT MMIO_CREATELIST = 0x0040;
// Set in MMCKINFO::dwFlags by mmioCreateChunk: the ascent must write the chunk's size.
inline constexpr DWORD MMIO_DIRTY = 0x10000000;

// Results of the chunk operations and of mmioClose; 0 is success.
inline constexpr MMRESULT MMIOERR_BASE = 256;
inline constexpr MMRESULT MMIOERR_INVALIDHANDLE = MMIOERR_BASE + 1;
inline constexpr MMRESULT MMIOERR_CANNOTOPEN = MMIOERR_BASE + 3;
inline constexpr MMRESULT MMIOERR_CANNOTCLOSE = MMIOERR_BASE + 4;
inline constexpr MMRESULT MMIOERR_CANNOTREAD = MMIOERR_BASE + 5;
inline constexpr MMRESULT MMIOERR_CANNOTWRITE = MMIOERR_BASE + 6;
inline constexpr MMRESULT MMIOERR_CANNOTSEEK = MMIOERR_BASE + 7;
inline constexpr MMRESULT MMIOERR_CHUNKNOTFOUND = MMIOERR_BASE + 9;
inline constexpr MMRESULT MMIOERR_INVALIDPARAM = MMIOERR_BASE + 10;

constexpr FOURCC mmioFOURCC(char ch0, char ch1, char ch2, char ch3)
{
    return static_cast<FOURCC>(static_cast<BYTE>(ch0)) | (static_cast<FOURCC>(static_cast<BYTE>(ch1)) << 8) |
           (static_cast<FOURCC>(static_cast<BYTE>(ch2)) << 16) | (static_cast<FOURCC>(static_cast<BYTE>(ch3)) << 24);
}
inline constexpr FOURCC FOURCC_RIFF = mmioFOURCC('R', 'I', 'F', 'F');
inline constexpr FOURCC FOURCC_LIST = mmioFOURCC('L', 'I', 'S', 'T');

// No file name is supported: pmmioinfo must name an I/O procedure in pIOProc, whose adwInfo
// travels to the handle's own record. MMIOM_OPEN is sent first; null when it answers non-zero.
HMMIO mmioOpenA(LPSTR pszFileName, LPMMIOINFO pmmioinfo, DWORD fdwOpen);
// Sends MMIOM_CLOSE (fuClose as first parameter) and releases the handle.
MMRESULT mmioClose(HMMIO hmmio, UINT fuClose);
// Bytes moved, or -1.
LONG mmioRead(HMMIO hmmio, void* pch, LONG cch);
LONG mmioWrite(HMMIO hmmio, const void* pch, LONG cch);
// The new position, or -1.
LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin);
// Up to four characters, the first in the lowest byte, padded with blanks; case is kept.
FOURCC mmioStringToFOURCCA(LPCSTR sz, UINT uFlags);
// Searches from the current position, bounded by the parent's data when one is given.
MMRESULT mmioDescend(HMMIO hmmio, LPMMCKINFO pmmcki, const MMCKINFO* pmmckiParent, UINT fuDescend);
MMRESULT mmioAscend(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuAscend);
MMRESULT mmioCreateChunk(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuCreate);
