// Whole-buffer conversion between two wave formats through the compression manager.
#pragma once

#include "platform/core/Types.h"
#include "platform/winmm/WaveFormat.h"

// Converts SrcSize bytes of SrcData from pSrcFormat into pDstFormat in one pass. True when all
// of it was converted: DstData is then a program-heap block of exactly DstSize bytes that the
// caller frees (null and 0 when nothing came out). DstData is only written, never freed: pass a
// variable that holds no block of yours. On False, DstData and DstSize are as far as the call
// got: untouched when no conversion exists; DstSize is the size query's when only that
// succeeded; null and 0 once the destination block was taken.
bool ConvertAudioData(LPCWAVEFORMATEX pSrcFormat, const void* SrcData, DWORD SrcSize,
                      LPCWAVEFORMATEX pDstFormat, void*& DstData, DWORD& DstSize);
