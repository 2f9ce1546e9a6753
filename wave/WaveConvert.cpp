#include "wave/WaveConvert.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/SysUtils.h"
#include "wave/WaveACM.h"

namespace {

struct StreamCloser {
    HACMSTREAM Handle;
    ~StreamCloser() { acmStreamClose(Handle, 0); }
};

// Once the destination block exists, every way out unprepares the header (if it was prepared)
// and cuts the block to what the conversion produced.
struct HeaderCleanup {
    HACMSTREAM Handle;
    ACMSTREAMHEADER& Header;
    void*& DstData;
    DWORD& DstSize;
    bool Prepared = false;

    ~HeaderCleanup()
    {
        if (Prepared)
            acmStreamUnprepareHeader(Handle, &Header, 0);
        // Never more than was handed over, even if the manager claims so: nothing else was written.
        DWORD used = std::min(Header.cbDstLengthUsed, Header.cbDstLength);
        ReallocMem(DstData, used);  // a shrink: cannot fail
        DstSize = used;
    }
};

}  // namespace

bool ConvertAudioData(LPCWAVEFORMATEX pSrcFormat, const void* SrcData, DWORD SrcSize,
                      LPCWAVEFORMATEX pDstFormat, void*& DstData, DWORD& DstSize)
{
    bool Result = false;
    HACMSTREAM hStream = nullptr;
    if (acmStreamOpen(&hStream, nullptr, pSrcFormat, pDstFormat, nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR)
        return false;
    StreamCloser closer{hStream};  // also when the heap raises below

    if (acmStreamSize(hStream, SrcSize, &DstSize, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR)
        return false;

    DstData = nullptr;
    ACMSTREAMHEADER Header;
    std::memset(&Header, 0, sizeof Header);
    DstData = GetMem(DstSize);
    HeaderCleanup cleanup{hStream, Header, DstData, DstSize};

    Header.cbStruct = sizeof(ACMSTREAMHEADER);
    Header.pbSrc = static_cast<BYTE*>(const_cast<void*>(SrcData));
    Header.cbSrcLength = SrcSize;
    Header.pbDst = static_cast<BYTE*>(DstData);
    Header.cbDstLength = DstSize;
    if (acmStreamPrepareHeader(hStream, &Header, 0) != MMSYSERR_NOERROR)
        return false;
    cleanup.Prepared = true;

    Result = acmStreamConvert(hStream, &Header, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END) ==
             MMSYSERR_NOERROR;
    return Result;
}
