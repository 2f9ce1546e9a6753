// Records as the program does: the redirector on the virtual input, in real time, writing
// through the wave stream adapter into a file stream. It runs until it is killed, or with
// "--seconds N" for N seconds of its own clock; it prints "recording" once the run has begun
// and, at the end, how many recording failures were reported and how many bytes the output
// played after the first of them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/Messages.h"
#include "platform/rtl/ExceptionBox.h"
#include "platform/winmm/virtual/VirtualBackend.h"
#include "tests/wave/storage-recording/RecordingSignal.h"
#include "wave/WaveRedirector.h"

namespace {

void Pump()
{
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string path = argv[1];
    double seconds = -1;
    bool boxes = false;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
        if (!std::strcmp(argv[i], "--boxes")) boxes = true;  // no OnError: the exception box reports
    }
    if (!SelectAudioBackend(AudioBackendKind::Virtual)) return 3;
    virtualaudio::Reset();
    virtualaudio::SetCaptureSignal([](const WAVEFORMATEX&, std::uint64_t position, BYTE* data, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) data[i] = recording_test::SignalByte(position + i);
    });
    virtualaudio::UseRealTime(true);
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);

    std::atomic<int> failures{0};
    std::size_t playedAtFailure = 0;
    auto noteFailure = [&] {
        if (failures++ == 0) playedAtFailure = virtualaudio::Played().size();
    };
    SetExceptionBoxHook([&](const TExceptionBoxInfo& Info) {
        std::fprintf(stderr, "box: %s\n", Info.Message.c_str());
        noteFailure();
    });

    auto* file = new TFileStream(path, fmCreate);
    auto* r = new TAudioRedirector(nullptr);
    r->SetBufferLength(20);
    r->SetBufferCount(4);
    r->AudioIn()->SetPCMFormat(Stereo16bit22050Hz);
    if (!boxes) r->OnError = [&](TObject*) {
        std::fprintf(stderr, "OnError: %s\n", r->LastResultText().c_str());
        noteFailure();
    };
    r->SetStream(file);
    r->SetActive(true);
    std::printf("recording\n");
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    while (seconds < 0 || std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        Pump();
        Sleep(1);
    }
    r->SetActive(false);
    for (int i = 0; i < 200 && (virtualaudio::OpenInputs() || virtualaudio::OpenOutputs()); ++i) {
        Pump();
        Sleep(1);
    }
    const std::size_t played = virtualaudio::Played().size();
    r->SetStream(nullptr);
    r->Free();
    delete file;
    virtualaudio::UseRealTime(false);
    std::printf("failures %d played_after %zu\n", failures.load(),
                failures ? played - playedAtFailure : std::size_t{0});
    return 0;
}
