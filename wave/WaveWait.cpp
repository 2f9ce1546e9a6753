/*
 * Alternates between sleeping on the handle and draining the thread's queue, until the wait
 * returns something other than a message wake-up or a quit message is drained.
 */
#include "wave/WaveWait.h"

#include "platform/core/Messages.h"

namespace {

constexpr DWORD kWakeMask = QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;  // $B8

bool IsInput(UINT msg) { return (msg >= 0x0100 && msg <= 0x0108) || (msg >= 0x0200 && msg <= 0x020A); }

// Closes the duplicate made for a pseudo handle, also when a handler raises.
struct DuplicateCloser {
    HANDLE original;
    HANDLE waited;
    ~DuplicateCloser() {
        if (waited != original) CloseHandle(waited);
    }
};

}  // namespace

DWORD WaitWithMessages(HANDLE Handle, DWORD Timeout) {
    DuplicateCloser handle{Handle, Handle};
    if (Handle == GetCurrentThread() || Handle == GetCurrentProcess())
        DuplicateHandle(GetCurrentProcess(), Handle, GetCurrentProcess(), &handle.waited, SYNCHRONIZE, FALSE, 0);
    for (;;) {
        const DWORD start = GetTickCount();
        const DWORD result = MsgWaitForMultipleObjects(1, &handle.waited, FALSE, Timeout, kWakeMask);
        if (result != WAIT_OBJECT_0 + 1) return result;
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // Input is not in the wake mask, but this unfiltered peek still removes it along with
            // whatever did wake the wait.
            if (IsInput(msg.message)) continue;
            TranslateMessage(&msg);
            DispatchMessage(&msg);
            if (msg.message == WM_QUIT) return result;
        }
        if (Timeout != INFINITE) {
            const DWORD elapsed = GetTickCount() - start;
            // Handler time counts too: 500 ms less 120 elapsed leaves 380, while 600 elapsed gives
            // 0, a final poll, instead of wrapping below zero.
            Timeout = elapsed < Timeout ? Timeout - elapsed : 0;
        }
    }
}
