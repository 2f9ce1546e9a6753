// Audio compression manager: conversion streams between wave formats and format suggestion.
// Our own converter handles PCM (8 or 16 bits, mono or stereo, any sample rate); rates are
// changed through libsoxr. There are no drivers to enumerate: every driver handle is "none".
#pragma once

#include "platform/core/Types.h"
#include "platform/winmm/WaveAudio.h"  // MMRESULT and the MMSYSERR_ codes
#include "platform/winmm/WaveFormat.h"

struct HACMDRIVER__;
using HACMDRIVER = HACMDRIVER__*;
struct HACMSTREAM__;
using HACMSTREAM = HACMSTREAM__*;
using LPHACMSTREAM = HACMSTREAM*;
struct WAVEFILTER;  // filters are not offered; only null is accepted
using LPWAVEFILTER = WAVEFILTER*;

// Results beyond the MMSYSERR_ ones.
inline constexpr MMRESULT ACMERR_BASE = 512;
inline constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;  // no conversion between these formats
inline constexpr MMRESULT ACMERR_BUSY = 513;
inline constexpr MMRESULT ACMERR_UNPREPARED = 514;   // the header was not prepared on this stream
inline constexpr MMRESULT ACMERR_CANCELED = 515;

// acmStreamOpen
inline constexpr DWORD ACM_STREAMOPENF_NONREALTIME = 0x00000004;
// acmStreamSize
inline constexpr DWORD ACM_STREAMSIZEF_SOURCE = 0x00000000;
// acmStreamConvert
inline constexpr DWORD ACM_STREAMCONVERTF_START = 0x00000010;
inline constexpr DWORD ACM_STREAMCONVERTF_END = 0x00000020;
// acmFormatSuggest: which fields of the destination record are fixed by the caller.
inline constexpr DWORD ACM_FORMATSUGGESTF_WFORMATTAG = 0x00010000;
inline constexpr DWORD ACM_FORMATSUGGESTF_NCHANNELS = 0x00020000;
inline constexpr DWORD ACM_FORMATSUGGESTF_NSAMPLESPERSEC = 0x00040000;

inline constexpr DWORD ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
inline constexpr DWORD ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;

// Pointer-sized fields are as wide as a pointer; cbStruct is sizeof(ACMSTREAMHEADER).
struct ACMSTREAMHEADER {
    DWORD cbStruct;
    DWORD fdwStatus;
    DWORD_PTR dwUser;
    BYTE* pbSrc;
    DWORD cbSrcLength;
    DWORD cbSrcLengthUsed;
    DWORD_PTR dwSrcUser;
    BYTE* pbDst;
    DWORD cbDstLength;
    DWORD cbDstLengthUsed;
    DWORD_PTR dwDstUser;
    DWORD dwReservedDriver[10];  // the converter remembers here what the header was prepared with
};
using PACMSTREAMHEADER = ACMSTREAMHEADER*;
using LPACMSTREAMHEADER = ACMSTREAMHEADER*;
using TACMStreamHeader = ACMSTREAMHEADER;

// Opens a stream from pwfxSrc to pwfxDst. had and pwfltr must be null; no callback (every
// call on the stream completes before it returns). Flags: 0 or ACM_STREAMOPENF_NONREALTIME.
MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPCWAVEFORMATEX pwfxSrc,
                       LPCWAVEFORMATEX pwfxDst, LPWAVEFILTER pwfltr, DWORD_PTR dwCallback,
                       DWORD_PTR dwInstance, DWORD fdwOpen);
// A destination size that holds the whole conversion of cbInput source bytes.
MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, DWORD* pdwOutputBytes, DWORD fdwSize);
MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare);
// Converts the whole source (only whole source blocks; a trailing partial block is left unused)
// into at most cbDstLength bytes. A change of rate needs START and END together: the stream
// keeps no signal between calls.
MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare);
MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose);
// Completes pwfxDst (cbwfxDst >= 18) as a PCM format that pwfxSrc converts into, keeping the
// fields that fdwSuggest fixes; the bits per sample follow the source.
MMRESULT acmFormatSuggest(HACMDRIVER had, LPCWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst,
                          DWORD cbwfxDst, DWORD fdwSuggest);
