/*
 * Offers conversion streams and format suggestion on top of acm::PcmConverter. Opening a stream
 * enters it in a table under its own address, and later calls look the handle up there. A header
 * must be prepared on a stream before that stream converts it; what it was prepared with travels
 * inside the header, so the stream keeps no list of headers. The table lock is held only to find,
 * insert or remove an entry, while a conversion runs under the lock of its own stream. Format
 * suggestion needs no stream and merely tries whether a converter can be made.
 */
#include "platform/acm/AudioCompression.h"

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/acm/PcmConverter.h"

namespace {

// Converter is set before the stream enters the table and is not replaced afterwards, so
// acmStreamSize can ask it for a size without taking Lock.
struct Stream {
    std::mutex Lock;  // one conversion at a time: the resampler holds the signal while it works
    std::unique_ptr<acm::PcmConverter> Converter;
};

// Live streams by handle, so that a stale or foreign handle is refused instead of followed.
// Shared ownership lets a close on one thread wait out a conversion on another.
std::mutex g_streamsLock;
std::unordered_map<HACMSTREAM, std::shared_ptr<Stream>> g_streams;

// Hands back a share in the stream, so it outlives a close on another thread for as long as the
// caller keeps the result. Null means the handle is not open.
std::shared_ptr<Stream> Find(HACMSTREAM has)
{
    std::lock_guard lock(g_streamsLock);
    auto it = g_streams.find(has);
    return it == g_streams.end() ? nullptr : it->second;
}

// What a header was prepared with, kept in its driver-reserved words.
struct Prepared {
    HACMSTREAM Owner;
    BYTE* Src;
    BYTE* Dst;
    DWORD SrcLength;
    DWORD DstLength;
};
// With 8-byte pointers the record takes 3 * 8 + 2 * 4 = 32 bytes of the 40 that ten DWORDs give.
static_assert(sizeof(Prepared) <= sizeof(ACMSTREAMHEADER::dwReservedDriver));

// Copied rather than cast, since an array of DWORD need not be aligned for the pointers in
// Prepared.
Prepared PreparedOf(const ACMSTREAMHEADER& h)
{
    Prepared p;
    std::memcpy(&p, h.dwReservedDriver, sizeof p);
    return p;
}

// The caller must fill in cbStruct first. A larger value passes; a smaller one is refused before
// the fields behind it are touched.
bool HeaderUsable(const ACMSTREAMHEADER* pash)
{
    return pash && pash->cbStruct >= sizeof(ACMSTREAMHEADER);
}

}  // namespace

MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPCWAVEFORMATEX pwfxSrc,
                       LPCWAVEFORMATEX pwfxDst, LPWAVEFILTER pwfltr, DWORD_PTR /*dwCallback*/,
                       DWORD_PTR /*dwInstance*/, DWORD fdwOpen)
{
    // No callback flag is accepted, so the callback and its instance data are never used.
    if (!phas)
        return MMSYSERR_INVALPARAM;
    *phas = nullptr;
    if (had)
        return MMSYSERR_INVALHANDLE;
    if (!pwfxSrc || !pwfxDst)
        return MMSYSERR_INVALPARAM;
    if (fdwOpen & ~ACM_STREAMOPENF_NONREALTIME)
        return MMSYSERR_INVALFLAG;
    if (pwfltr)
        return MMSYSERR_NOTSUPPORTED;
    // This also refuses a PCM record whose block size or byte rate contradicts its other fields.
    auto src = acm::PcmLayoutOf(*pwfxSrc);
    auto dst = acm::PcmLayoutOf(*pwfxDst);
    if (!src || !dst)
        return ACMERR_NOTPOSSIBLE;
    try {
        auto s = std::make_shared<Stream>();
        s->Converter = acm::PcmConverter::Create(*src, *dst);
        if (!s->Converter)
            return ACMERR_NOTPOSSIBLE;
        // The address must be taken before the move empties s. It stays unique: a closed stream
        // still in use by a conversion is not freed yet, so no new stream can get its address.
        auto has = reinterpret_cast<HACMSTREAM>(s.get());
        std::lock_guard lock(g_streamsLock);
        g_streams.emplace(has, std::move(s));
        *phas = has;
        return MMSYSERR_NOERROR;
    } catch (const std::bad_alloc&) {
        // The insertion may run out of memory too; *phas is still null then, because it is set
        // only afterwards.
        return MMSYSERR_NOMEM;
    }
}

MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, DWORD* pdwOutputBytes, DWORD fdwSize)
{
    auto s = Find(has);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (!pdwOutputBytes)
        return MMSYSERR_INVALPARAM;
    if (fdwSize != ACM_STREAMSIZEF_SOURCE)
        return MMSYSERR_INVALFLAG;
    std::uint64_t n = s->Converter->MaxOutputBytes(cbInput);
    // A size too large even for 64 bits comes back as the 64-bit maximum and is caught here as
    // well.
    if (n > std::numeric_limits<DWORD>::max())
        return ACMERR_NOTPOSSIBLE;  // the result would not fit one buffer
    *pdwOutputBytes = DWORD(n);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare)
{
    if (!Find(has))
        return MMSYSERR_INVALHANDLE;
    if (!HeaderUsable(pash))
        return MMSYSERR_INVALPARAM;
    if (fdwPrepare != 0)
        return MMSYSERR_INVALFLAG;
    // An empty buffer may be null; a non-empty one must be there.
    if ((pash->cbSrcLength && !pash->pbSrc) || (pash->cbDstLength && !pash->pbDst))
        return MMSYSERR_INVALPARAM;
    Prepared p{has, pash->pbSrc, pash->pbDst, pash->cbSrcLength, pash->cbDstLength};
    std::memcpy(pash->dwReservedDriver, &p, sizeof p);
    // Other status bits stay as the caller left them. Preparing a header again simply replaces
    // what was remembered.
    pash->fdwStatus = (pash->fdwStatus & ~ACMSTREAMHEADER_STATUSF_DONE) | ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert)
{
    constexpr DWORD whole = ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END;
    auto s = Find(has);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (!HeaderUsable(pash))
        return MMSYSERR_INVALPARAM;
    if (fdwConvert & ~whole)
        return MMSYSERR_INVALFLAG;
    // Cleared ahead of the remaining checks, so that a failure from here on reports nothing used
    // and nothing made.
    pash->cbSrcLengthUsed = 0;
    pash->cbDstLengthUsed = 0;
    if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED))
        return ACMERR_UNPREPARED;
    Prepared p = PreparedOf(*pash);
    // The flag alone does not say on which stream the header was prepared; the remembered owner
    // does.
    if (p.Owner != has)
        return ACMERR_UNPREPARED;
    // The buffers may shrink after preparing, never move or grow.
    if (pash->pbSrc != p.Src || pash->pbDst != p.Dst || pash->cbSrcLength > p.SrcLength ||
        pash->cbDstLength > p.DstLength)
        return MMSYSERR_INVALPARAM;
    // Without a change of rate every piece converts on its own; with one, the filter would need
    // the signal of the previous call, which a stream does not keep.
    if (s->Converter->ChangesRate() && (fdwConvert & whole) != whole)
        return MMSYSERR_NOTSUPPORTED;
    // A header may be converted repeatedly; without this, a failed run would still show the DONE
    // of the one before.
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    DWORD srcUsed = 0, dstUsed = 0;
    try {
        // Calls on one handle would share the state of its resampler, so they take turns;
        // different streams convert side by side.
        std::lock_guard lock(s->Lock);
        if (!s->Converter->Convert(pash->pbSrc, pash->cbSrcLength, pash->pbDst, pash->cbDstLength,
                                   srcUsed, dstUsed))
            return MMSYSERR_ERROR;
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    pash->cbSrcLengthUsed = srcUsed;
    pash->cbDstLengthUsed = dstUsed;
    pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare)
{
    if (!Find(has))
        return MMSYSERR_INVALHANDLE;
    if (!HeaderUsable(pash))
        return MMSYSERR_INVALPARAM;
    if (fdwUnprepare != 0)
        return MMSYSERR_INVALFLAG;
    if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED))
        return ACMERR_UNPREPARED;
    // The comparison below is stricter than in acmStreamConvert: a source prepared with 4096 bytes
    // and shortened to 1000 for a last piece must be set back to 4096 first.
    Prepared p = PreparedOf(*pash);
    if (p.Owner != has)
        return ACMERR_UNPREPARED;
    // The header goes back as it was prepared.
    if (pash->pbSrc != p.Src || pash->pbDst != p.Dst || pash->cbSrcLength != p.SrcLength ||
        pash->cbDstLength != p.DstLength)
        return MMSYSERR_INVALPARAM;
    std::memset(pash->dwReservedDriver, 0, sizeof pash->dwReservedDriver);
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose)
{
    if (fdwClose != 0)
        return MMSYSERR_INVALFLAG;
    // Declared outside the block so that a last reference dies after the table lock is released,
    // and freeing the converter holds up no other handle. If a conversion still has a share, the
    // stream goes when that call ends.
    std::shared_ptr<Stream> s;
    {
        std::lock_guard lock(g_streamsLock);
        auto it = g_streams.find(has);
        if (it == g_streams.end())
            return MMSYSERR_INVALHANDLE;
        s = std::move(it->second);
        g_streams.erase(it);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatSuggest(HACMDRIVER had, LPCWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst,
                          DWORD cbwfxDst, DWORD fdwSuggest)
{
    constexpr DWORD known = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                            ACM_FORMATSUGGESTF_NSAMPLESPERSEC;
    if (had)
        return MMSYSERR_INVALHANDLE;
    if (!pwfxSrc || !pwfxDst || cbwfxDst < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    if (fdwSuggest & ~known)
        return MMSYSERR_INVALFLAG;
    auto src = acm::PcmLayoutOf(*pwfxSrc);
    if (!src)
        return ACMERR_NOTPOSSIBLE;
    // Starts as a copy of the source, and each flag overrides one field. A 16-bit stereo source at
    // 44100 Hz with the channels fixed to 1 gives blocks of 2 bytes and 88200 bytes per second.
    acm::PcmLayout dst = *src;
    if ((fdwSuggest & ACM_FORMATSUGGESTF_WFORMATTAG) && pwfxDst->wFormatTag != WAVE_FORMAT_PCM)
        return ACMERR_NOTPOSSIBLE;
    if (fdwSuggest & ACM_FORMATSUGGESTF_NCHANNELS) {
        if (pwfxDst->nChannels != 1 && pwfxDst->nChannels != 2)
            return ACMERR_NOTPOSSIBLE;
        dst.Channels = pwfxDst->nChannels;
    }
    if (fdwSuggest & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) {
        if (pwfxDst->nSamplesPerSec == 0)
            return ACMERR_NOTPOSSIBLE;
        dst.Rate = pwfxDst->nSamplesPerSec;
    }
    // A rate whose byte rate leaves 32 bits has no record.
    if (std::uint64_t{dst.BlockAlign()} * dst.Rate > std::numeric_limits<DWORD>::max())
        return ACMERR_NOTPOSSIBLE;
    // The converter is made only to learn whether this pair of formats works, and is dropped at
    // once.
    try {
        if (!acm::PcmConverter::Create(*src, dst))
            return ACMERR_NOTPOSSIBLE;
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = WORD(dst.Channels);
    f.nSamplesPerSec = dst.Rate;
    f.nBlockAlign = WORD(dst.BlockAlign());
    f.nAvgBytesPerSec = dst.BlockAlign() * dst.Rate;
    f.wBitsPerSample = WORD(dst.Bits);
    f.cbSize = 0;
    // Written last, so a failure leaves the caller's record as it was; bytes beyond
    // sizeof(WAVEFORMATEX) are not touched.
    std::memcpy(pwfxDst, &f, sizeof f);
    return MMSYSERR_NOERROR;
}
