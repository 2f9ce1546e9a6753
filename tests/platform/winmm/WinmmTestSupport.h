// What the wave device tests share: formats, notification capture on the test thread.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/Messages.h"
#include "platform/winmm/WaveAudio.h"
#include "tests/support/Pcm.h"

namespace winmmtest {

using test_support::Pcm;

// The twenty formats the program offers: five rates, mono and stereo, 8 and 16 bit.
inline std::vector<WAVEFORMATEX> TwentyFormats() {
    std::vector<WAVEFORMATEX> all;
    for (DWORD rate : {8000u, 11025u, 22050u, 44100u, 48000u})
        for (WORD ch : {1, 2})
            for (WORD bits : {8, 16}) all.push_back(Pcm(ch, bits, rate));
    return all;
}

inline std::string Name(const WAVEFORMATEX& f) {
    return std::to_string(f.nSamplesPerSec) + (f.nChannels == 1 ? "Mono" : "Stereo") +
           std::to_string(f.wBitsPerSample);
}

struct Note {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Takes the calling thread's queued messages (the thread's own and its windows').
inline std::vector<Note> TakeNotes() {
    std::vector<Note> got;
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.hwnd)
            DispatchMessage(&m);
        else
            got.push_back({m.message, m.wParam, m.lParam});
    }
    return got;
}

inline WAVEHDR* HeaderOf(const Note& n) { return reinterpret_cast<WAVEHDR*>(n.lParam); }

// Notifications of `msg` that came, counted until `count` are in or the limit passes.
inline int AwaitNotes(UINT msg, int count, int limitMs) {
    int got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (got < count && std::chrono::steady_clock::now() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        for (const Note& n : TakeNotes()) got += n.msg == msg;
    }
    return got;
}

// A header with a block of its own.
struct Block {
    explicit Block(std::size_t bytes, BYTE fill = 0) : data(bytes, fill) {
        hdr.lpData = reinterpret_cast<LPSTR>(data.data());
        hdr.dwBufferLength = static_cast<DWORD>(bytes);
    }
    Block(const Block&) = delete;
    std::vector<BYTE> data;
    WAVEHDR hdr{};
};

}  // namespace winmmtest
