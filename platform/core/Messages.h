// Per-thread message queues, hidden windows and their window procedures.
#pragma once

#include <functional>

#include "platform/core/Kernel.h"

struct POINT {
    LONG x = 0;
    LONG y = 0;
};

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};
using PMSG = MSG*;
using LPMSG = MSG*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_KEYFIRST = 0x0100;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_KEYLAST = 0x0109;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEFIRST = 0x0200;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_MOUSELAST = 0x020E;
inline constexpr UINT WM_HOTKEY = 0x0312;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr std::size_t POSTED_MESSAGE_LIMIT = 10000;  // per queue, as the platform's default

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
inline constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY;
inline constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
inline constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

// The calling thread's queue is created by its first PeekMessage/GetMessage/
// MsgWaitForMultipleObjects or window; PostThreadMessage to a thread without one fails
// (ERROR_INVALID_THREAD_ID), and so does a post to a full queue (ERROR_NOT_ENOUGH_QUOTA).
// A thread's windows and queue go away when the thread ends. Window handles and thread
// identifiers are never reused; a post to a destroyed window fails, and messages still
// queued for a window are dropped when it is destroyed.
// Posted messages fall into wake classes by number: WM_KEYFIRST..WM_KEYLAST QS_KEY,
// WM_MOUSEMOVE QS_MOUSEMOVE, the rest of WM_MOUSEFIRST..WM_MOUSELAST QS_MOUSEBUTTON,
// WM_TIMER QS_TIMER, WM_PAINT QS_PAINT, WM_HOTKEY QS_HOTKEY, all others (WM_QUIT too)
// QS_POSTMESSAGE and QS_ALLPOSTMESSAGE.
BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
// hWnd 0: every message of the thread; (HWND)-1: thread messages only; else that window's.
// A range of 0..0 takes every number; WM_QUIT passes any range, but not a window filter.
// A quit from PostQuitMessage comes once nothing else matches.
BOOL PeekMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// 0 for WM_QUIT, -1 on error, else non-zero.
BOOL GetMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessage(const MSG* lpMsg);
LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure directly; only for windows of the calling thread
// (others: 0 with ERROR_WINDOW_OF_OTHER_THREAD).
LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// WAIT_OBJECT_0 + nCount when the queue holds a message of a class in dwWakeMask that was
// posted after the thread's last PeekMessage/GetMessage call (each such call counts as a
// look at the whole queue). Objects are checked before the queue. The call itself does not
// count as a look: calling it again without peeking reports the same messages again.
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);

BOOL IsWindow(HWND hWnd);
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);

// The class library's message record and its hidden utility windows ("TPUtilWindow").
struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};
using TWndMethod = std::function<void(TMessage&)>;
// A hidden window owned by the calling thread whose messages reach Method. It may be
// destroyed from inside its own message handling.
HWND AllocateHWnd(TWndMethod Method);
void DeallocateHWnd(HWND Wnd);

// Wakes whoever pumps the GUI thread's queue (set by the gui layer; no-op otherwise). Called
// with the target thread's identifier after every successful post to any thread's queue
// (PostMessage, PostThreadMessage, PostQuitMessage), on the posting thread, with no lock held.
using QueueWakeHook = void (*)(DWORD threadId);
void SetQueueWakeHook(QueueWakeHook hook);
