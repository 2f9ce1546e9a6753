/*
 * Replaces the compression manager's functions with ones that store their arguments in g_acm and
 * take their answers from it. Step keeps the order of the stream calls and picks their result from
 * FailAt. No audio is converted: acmStreamConvert writes a counting pattern that a test can
 * recompute. Since everything sits in one global, assign a fresh ScriptedAcm before each run, or
 * the lists go on growing.
 */
#include "tests/wave/convert/ScriptedAcm.h"

#include <cstring>

ScriptedAcm g_acm;

namespace {

// The call is recorded before its result is chosen, so a call that fails is in the list too.
MMRESULT Step(const char* name, HACMSTREAM has, ScriptedAcm::Fail here)
{
    g_acm.Calls.push_back(name);
    g_acm.Handles.push_back(has);
    return g_acm.FailAt == here ? ACMERR_NOTPOSSIBLE : MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPCWAVEFORMATEX pwfxSrc, LPCWAVEFORMATEX pwfxDst,
                       LPWAVEFILTER pwfltr, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen)
{
    g_acm.OpenDriver = had;
    g_acm.OpenSrc = pwfxSrc;
    g_acm.OpenDst = pwfxDst;
    g_acm.OpenFilter = pwfltr;
    g_acm.OpenCallback = dwCallback;
    g_acm.OpenInstance = dwInstance;
    g_acm.OpenFlags = fdwOpen;
    MMRESULT r = Step("open", nullptr, ScriptedAcm::Fail::Open);
    if (r == MMSYSERR_NOERROR)
        *phas = kScriptedStream;
    return r;
}

MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, DWORD* pdwOutputBytes, DWORD fdwSize)
{
    g_acm.SizeInput = cbInput;
    g_acm.SizeFlags = fdwSize;
    *pdwOutputBytes = g_acm.SizeAnswer;
    return Step("size", has, ScriptedAcm::Fail::Size);
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare)
{
    // A copy of the whole header, taken before the conversion writes to it, lets a test compare
    // every byte.
    g_acm.AtPrepare = *pash;
    g_acm.PrepareFlags = fdwPrepare;
    return Step("prepare", has, ScriptedAcm::Fail::Prepare);
}

MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert)
{
    g_acm.ConvertFlags = fdwConvert;
    MMRESULT r = Step("convert", has, ScriptedAcm::Fail::Convert);
    if (r == MMSYSERR_NOERROR) {
        // The header's length bounds the writing, not the report: with Produce at 150 and room for
        // 100, 100 bytes are written and 150 are reported.
        for (DWORD i = 0; i < g_acm.Produce && i < pash->cbDstLength; ++i)
            pash->pbDst[i] = BYTE(i * 7 + 1);
        pash->cbDstLengthUsed = g_acm.Produce;
    }
    return r;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER, DWORD fdwUnprepare)
{
    g_acm.UnprepareFlags = fdwUnprepare;
    return Step("unprepare", has, ScriptedAcm::Fail::Nothing);
}

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose)
{
    g_acm.CloseFlags = fdwClose;
    return Step("close", has, ScriptedAcm::Fail::Nothing);
}

MMRESULT acmFormatSuggest(HACMDRIVER, LPCWAVEFORMATEX, LPWAVEFORMATEX, DWORD, DWORD)
{
    return ACMERR_NOTPOSSIBLE;
}
