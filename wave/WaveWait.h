// Blocking on a kernel object while the calling thread's message queue keeps moving.
#pragma once

#include "platform/core/Kernel.h"

// Waits until Handle is signalled or Timeout ms have passed (INFINITE: no limit), dispatching
// the thread's posted, timer, paint and hot-key messages meanwhile; keyboard and mouse
// messages found in the queue are thrown away. A WM_QUIT taken from the queue ends the wait
// with WAIT_OBJECT_0 + 1 and is not put back. Otherwise the result is that of the last
// MsgWaitForMultipleObjects call. Exceptions from dispatched messages pass through.
DWORD WaitWithMessages(HANDLE Handle, DWORD Timeout);
