// Format suggestion: completing a PCM record into which the source converts.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/acm/AudioCompression.h"
#include "tests/support/Pcm.h"

using test_support::Pcm;

namespace {

// The caller fixes tag, channels and rate; the bit depth is left for the suggestion to choose.
constexpr DWORD kPreset = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                          ACM_FORMATSUGGESTF_NSAMPLESPERSEC;

// Bits, block align and byte rate stay 0 here, so a later match on them shows that the call filled
// them in.
WAVEFORMATEX Preset(WORD ch, DWORD rate)
{
    WAVEFORMATEX f;
    std::memset(&f, 0, sizeof f);
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = ch;
    f.nSamplesPerSec = rate;
    return f;
}

}  // namespace

TEST(AcmFormatSuggest, CompletesAPcmRecordThatTheSourceOpensInto)
{
    // 12345 Hz is outside the usual rates, so a suggestion limited to a fixed list would fail
    // here.
    for (WORD srcBits : {8, 16})
        for (WORD srcCh : {1, 2})
            for (WORD ch : {1, 2})
                for (DWORD rate : {8000u, 11025u, 44100u, 48000u, 12345u}) {
                    const WAVEFORMATEX src = Pcm(srcCh, srcBits, 22050);
                    WAVEFORMATEX dst = Preset(ch, rate);
                    ASSERT_EQ(acmFormatSuggest(nullptr, &src, &dst, sizeof dst, kPreset), MMSYSERR_NOERROR);
                    const WAVEFORMATEX want = Pcm(ch, srcBits, rate);  // bits follow the source
                    // The byte comparison also covers the derived fields: 8 source bits, 2
                    // channels and 8000 Hz must give block align 2 and 16000 bytes per second.
                    EXPECT_EQ(std::memcmp(&dst, &want, sizeof dst), 0) << srcBits << " " << ch << " " << rate;
                    HACMSTREAM h = nullptr;
                    EXPECT_EQ(acmStreamOpen(&h, nullptr, &src, &dst, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
                              MMSYSERR_NOERROR);
                    acmStreamClose(h, 0);
                }
}

TEST(AcmFormatSuggest, FieldsNotFixedFollowTheSource)
{
    const WAVEFORMATEX src = Pcm(2, 8, 11025);
    WAVEFORMATEX dst;
    // With every byte at 0xFF, a field the call forgets to fill shows up in the comparison. Only
    // the rate is fixed, so tag, channels and bits must come from the source.
    std::memset(&dst, 0xFF, sizeof dst);
    dst.nSamplesPerSec = 8000;
    ASSERT_EQ(acmFormatSuggest(nullptr, &src, &dst, sizeof dst, ACM_FORMATSUGGESTF_NSAMPLESPERSEC), 0u);
    const WAVEFORMATEX want = Pcm(2, 8, 8000);
    EXPECT_EQ(std::memcmp(&dst, &want, sizeof dst), 0);
}

TEST(AcmFormatSuggest, FailsWithoutTouchingTheRecord)
{
    const WAVEFORMATEX pcm = Pcm(2, 16, 44100);
    WAVEFORMATEX adpcm = pcm;
    adpcm.wFormatTag = 2;
    struct Case {
        const char* what;
        HACMDRIVER had;
        const WAVEFORMATEX* src;
        WAVEFORMATEX dst;
        DWORD size, flags;
        MMRESULT result;
    };
    WAVEFORMATEX notPcm = Preset(2, 44100);
    notPcm.wFormatTag = 2;
    // Each row breaks one thing. The byte rate row takes 16 bits from the source, so a frame is 4
    // bytes and 0x40000000 * 4 is 2^32, one more than a DWORD holds.
    const Case cases[] = {
        {"source not converted", nullptr, &adpcm, Preset(2, 44100), 18, kPreset, ACMERR_NOTPOSSIBLE},
        {"tag not PCM", nullptr, &pcm, notPcm, 18, kPreset, ACMERR_NOTPOSSIBLE},
        {"three channels", nullptr, &pcm, Preset(3, 44100), 18, kPreset, ACMERR_NOTPOSSIBLE},
        {"rate 0", nullptr, &pcm, Preset(2, 0), 18, kPreset, ACMERR_NOTPOSSIBLE},
        {"byte rate beyond 32 bits", nullptr, &pcm, Preset(2, 0x40000000), 18, kPreset, ACMERR_NOTPOSSIBLE},
        {"record too small", nullptr, &pcm, Preset(2, 44100), 16, kPreset, MMSYSERR_INVALPARAM},
        {"no source", nullptr, nullptr, Preset(2, 44100), 18, kPreset, MMSYSERR_INVALPARAM},
        {"unknown flag", nullptr, &pcm, Preset(2, 44100), 18, kPreset | 0x00080000, MMSYSERR_INVALFLAG},
        {"a driver", reinterpret_cast<HACMDRIVER>(4), &pcm, Preset(2, 44100), 18, kPreset, MMSYSERR_INVALHANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The call works on a copy, so the row keeps the bytes that a refused call must leave as
        // they were.
        WAVEFORMATEX dst = c.dst;
        EXPECT_EQ(acmFormatSuggest(c.had, c.src, &dst, c.size, c.flags), c.result);
        EXPECT_EQ(std::memcmp(&dst, &c.dst, sizeof dst), 0);
    }
    // The loop passes a real record each time, so the null destination needs its own call.
    EXPECT_EQ(acmFormatSuggest(nullptr, &pcm, nullptr, 18, kPreset), MMSYSERR_INVALPARAM);
}
