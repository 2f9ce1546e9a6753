// Shared between the kernel and the message layer of platform_core; not for other layers.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/core/Kernel.h"

namespace plimo::core {

// One lock guards every handle, event, thread record, queue and window, so a wait can watch
// kernel objects and a message queue together without any lock ordering to get wrong.
// Every change that could end a wait is announced on Changed.
struct CoreState {
    std::mutex Mutex;
    std::condition_variable Changed;
};
CoreState& Core();

// Waits on kernel objects; with Extra, also until Extra() (called with the lock held)
// is true, which is reported as WAIT_OBJECT_0 + nCount.
DWORD WaitObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                  const std::function<bool()>* Extra);

// How many threads are blocked inside a wait right now; lets tests line up a race.
int BlockedWaits();

// Called on a thread that is ending, before its handle is signalled: its windows and
// its queue go away, so nothing can be posted to it any more.
void ThreadExiting(DWORD threadId);

}  // namespace plimo::core
