// The kit's two bounded rings: the per-link send FIFO and the master's asynchronous executor.
//
// Both hold 512 slots of which 511 can be filled, never allocate and never block the caller:
//
//        head                 tail
//         v                    v
//   +----+----+----+----+----+----+----+
//   |    | e0 | e1 | e2 | e3 |    |    |      empty: head == tail
//   +----+----+----+----+----+----+----+      full:  (tail + 1) % 512 == head
//
// Many threads put, one thread takes; each ring's spin lock is held only for one index update
// and one slot copy, so it is always the innermost lock.
#pragma once

#include <atomic>
#include <pthread.h>
#include <semaphore.h>

#include "tcp_link.h"

inline constexpr u32 KIT_FIFO_SLOTS = 512;
inline constexpr u32 TCP_LINK_ASYNC_SLOTS = 512;

struct KitFifo {
    u32 tail; // next slot to write
    u32 head; // next slot to read
    TcpLinkSndEntry slots[KIT_FIFO_SLOTS];
    pthread_spinlock_t lock;
};

// 0 (or -1 when the lock cannot be made).
i32 kitFifoInit(KitFifo *fifo);
void kitFifoDestroy(KitFifo *fifo);
// 0 when the entry was copied in, -1 when full.
i32 kitFifoEnque(const TcpLinkSndEntry *entry, KitFifo *fifo);
// 0 when an entry was copied out, -1 when empty.
i32 kitFifoDeque(TcpLinkSndEntry *entry, KitFifo *fifo);
// 1 when empty, else 0.
i32 kitIsFifoEmpty(KitFifo *fifo);
// Read and write indexes, read together under the lock.
void kitFifoIndexes(KitFifo *fifo, u32 *head, u32 *tail);

using TcpLinkAsyncFn = void (*)(void *arg);

struct TcpLinkAsyncCall {
    TcpLinkAsyncFn fn;
    void *arg;
};

struct TcpLinkAsync {
    sem_t wake; // posted once per queued call and once by destroy
    pthread_spinlock_t lock;
    TcpLinkAsyncCall ring[TCP_LINK_ASYNC_SLOTS];
    u32 head;                 // next call to run
    u32 tail;                 // next free slot
    std::atomic<i32> running; // 1 while calls are accepted and run
    u32 count;                // calls run so far
    bool ready;               // semaphore and lock exist
};

// Starts TL_ASYNC_EXEC: 0 or -1.
i32 tcpLinkAsyncInit(TcpLinkAsync *exec);
// Queues fn(arg) to run on the executor with none of the caller's locks held: 0, or -1 when fn
// is null, the ring is full or the executor was stopped.
i32 tcpLinkAsyncExec(TcpLinkAsync *exec, TcpLinkAsyncFn fn, void *arg);
// The thread leaves at its next wake-up; calls still queued are dropped.
void tcpLinkAsyncDestroy(TcpLinkAsync *exec);
// Body of TL_ASYNC_EXEC.
i32 tcpLinkAsyncThread(void *exec);

// A consistent view of the ring for the diagnostics: indexes, calls run, and up to max of the
// queued calls in run order. Returns how many calls are queued.
struct TcpLinkAsyncView {
    u32 head;
    u32 tail;
    u32 count;
};
u32 tcpLinkAsyncPeek(TcpLinkAsync *exec, TcpLinkAsyncView *view, TcpLinkAsyncCall *calls, u32 max);

// Releases the semaphore and the lock; only once the thread has gone (or never started).
void tcpLinkAsyncRelease(TcpLinkAsync *exec);
