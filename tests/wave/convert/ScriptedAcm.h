// A compression manager that records what it is called with and fails where it is told to.
#pragma once

#include <string>
#include <vector>

#include "wave/WaveACM.h"

struct ScriptedAcm {
    enum class Fail { Nothing, Open, Size, Prepare, Convert };
    Fail FailAt = Fail::Nothing;
    DWORD SizeAnswer = 100;  // what the size query writes, on failure too
    DWORD Produce = 60;      // bytes that a conversion reports

    std::vector<std::string> Calls;
    HACMDRIVER OpenDriver = nullptr;
    LPCWAVEFORMATEX OpenSrc = nullptr, OpenDst = nullptr;
    LPWAVEFILTER OpenFilter = nullptr;
    DWORD_PTR OpenCallback = 0, OpenInstance = 0;
    DWORD OpenFlags = 0, SizeInput = 0, SizeFlags = 0, PrepareFlags = 0, ConvertFlags = 0,
          UnprepareFlags = 0, CloseFlags = 0;
    ACMSTREAMHEADER AtPrepare{};
    std::vector<HACMSTREAM> Handles;  // the handle each stream call got
};

extern ScriptedAcm g_acm;
inline const HACMSTREAM kScriptedStream = reinterpret_cast<HACMSTREAM>(0x5150);
