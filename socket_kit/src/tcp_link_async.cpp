/*
 * Two bounded rings guarded by spin locks. The first is a per-link FIFO of send entries. The
 * second is the asynchronous executor: a ring of (function, argument) calls served one at a time
 * by a single kit thread, which a semaphore wakes once per queued call. Each ring keeps one slot
 * empty to tell full from empty, so it holds at most its slot count minus one entries. The
 * executor is used in order init, exec, destroy, release: destroy only stops the thread, and
 * release frees the semaphore and lock and refuses every later call.
 */
#include "tcp_link_async.h"

#include <cerrno>
#include <cstring>

#include "tcp_link_internal.h"

namespace {

constexpr u32 NextSlot(u32 index, u32 slots)
{
    // Wraps to 0 past the last slot. For example, index 7 of 8 slots gives 0.
    return (index + 1) % slots;
}

} // namespace

i32 kitFifoInit(KitFifo *fifo)
{
    fifo->tail = 0;
    fifo->head = 0;
    std::memset(fifo->slots, 0, sizeof(fifo->slots));
    return pthread_spin_init(&fifo->lock, PTHREAD_PROCESS_PRIVATE) == 0 ? DF_OK : DF_ERR;
}

void kitFifoDestroy(KitFifo *fifo)
{
    fifo->tail = 0;
    fifo->head = 0;
    std::memset(fifo->slots, 0, sizeof(fifo->slots));
    (void)pthread_spin_destroy(&fifo->lock);
}

i32 kitFifoEnque(const TcpLinkSndEntry *entry, KitFifo *fifo)
{
    TcpLinkSpinGuard guard(&fifo->lock);
    // Full when the tail would meet the head, so at most KIT_FIFO_SLOTS - 1 entries are queued.
    // The entry is copied by value.
    if (NextSlot(fifo->tail, KIT_FIFO_SLOTS) == fifo->head) {
        return DF_ERR;
    }
    fifo->slots[fifo->tail] = *entry;
    fifo->tail = NextSlot(fifo->tail, KIT_FIFO_SLOTS);
    return DF_OK;
}

i32 kitFifoDeque(TcpLinkSndEntry *entry, KitFifo *fifo)
{
    TcpLinkSpinGuard guard(&fifo->lock);
    if (fifo->head == fifo->tail) {
        return DF_ERR;
    }
    *entry = fifo->slots[fifo->head];
    fifo->head = NextSlot(fifo->head, KIT_FIFO_SLOTS);
    return DF_OK;
}

i32 kitIsFifoEmpty(KitFifo *fifo)
{
    TcpLinkSpinGuard guard(&fifo->lock);
    return fifo->head == fifo->tail ? 1 : 0;
}

// Both indexes are read under one lock, so they form a consistent snapshot.
void kitFifoIndexes(KitFifo *fifo, u32 *head, u32 *tail)
{
    TcpLinkSpinGuard guard(&fifo->lock);
    *head = fifo->head;
    *tail = fifo->tail;
}

i32 tcpLinkAsyncInit(TcpLinkAsync *exec)
{
    std::memset(exec->ring, 0, sizeof(exec->ring));
    exec->head = 0;
    exec->tail = 0;
    exec->count = 0;
    exec->running.store(0);
    exec->ready = false;
    if (sem_init(&exec->wake, 0, 0) != 0) {
        return DF_ERR;
    }
    if (pthread_spin_init(&exec->lock, PTHREAD_PROCESS_PRIVATE) != 0) {
        (void)sem_destroy(&exec->wake);
        return DF_ERR;
    }
    exec->ready = true;
    // Set before the thread starts, so its loop does not exit at once. A failed start stops and
    // releases everything made here.
    exec->running.store(1);
    if (tcpLinkThreadCreate("TL_ASYNC_EXEC", TcpLinkThread::AsyncExec, tcpLinkAsyncThread, exec) != 0) {
        exec->running.store(0);
        tcpLinkAsyncRelease(exec);
        return DF_ERR;
    }
    return DF_OK;
}

i32 tcpLinkAsyncExec(TcpLinkAsync *exec, TcpLinkAsyncFn fn, void *arg)
{
    if (fn == nullptr || !exec->ready) {
        return DF_ERR;
    }
    {
        TcpLinkSpinGuard guard(&exec->lock);
        // A stopped executor would never run the call; refusing it tells the caller so.
        if (exec->running.load() != 1 || NextSlot(exec->tail, TCP_LINK_ASYNC_SLOTS) == exec->head) {
            return DF_ERR;
        }
        exec->ring[exec->tail] = TcpLinkAsyncCall{fn, arg};
        exec->tail = NextSlot(exec->tail, TCP_LINK_ASYNC_SLOTS);
    }
    (void)sem_post(&exec->wake);
    return DF_OK;
}

void tcpLinkAsyncDestroy(TcpLinkAsync *exec)
{
    if (!exec->ready) {
        return;
    }
    bool wasRunning = false;
    {
        TcpLinkSpinGuard guard(&exec->lock);
        // Swapped under the ring lock, so a concurrent tcpLinkAsyncExec either queued its call
        // before this or is refused. The single post wakes the thread, which then leaves without
        // running any calls still queued.
        wasRunning = exec->running.exchange(0) == 1;
    }
    if (wasRunning) {
        (void)sem_post(&exec->wake);
    }
}

namespace {

// Runs the queued calls one at a time in queue order. The semaphore and the lock outlive the
// loop: host threads may still queue (and be refused) after the executor stopped, and a
// semaphore must not vanish under a concurrent post.
void tcpLinkAsyncDo(TcpLinkAsync *exec)
{
    while (exec->running.load() == 1) {
        while (sem_wait(&exec->wake) != 0 && errno == EINTR) {
        }
        if (exec->running.load() != 1) {
            break;
        }
        TcpLinkAsyncCall call{};
        {
            TcpLinkSpinGuard guard(&exec->lock);
            if (exec->head == exec->tail) {
                // A wake with an empty ring is skipped.
                continue;
            }
            call = exec->ring[exec->head];
            exec->head = NextSlot(exec->head, TCP_LINK_ASYNC_SLOTS);
            // count tallies every call taken off the ring. tcpLinkAsyncPeek reports it.
            ++exec->count;
        }
        call.fn(call.arg);
    }
}

} // namespace

i32 tcpLinkAsyncThread(void *exec)
{
    tcpLinkAsyncDo(static_cast<TcpLinkAsync *>(exec));
    return DF_OK;
}

u32 tcpLinkAsyncPeek(TcpLinkAsync *exec, TcpLinkAsyncView *view, TcpLinkAsyncCall *calls, u32 max)
{
    if (!exec->ready) {
        *view = TcpLinkAsyncView{};
        return 0;
    }
    TcpLinkSpinGuard guard(&exec->lock);
    *view = TcpLinkAsyncView{exec->head, exec->tail, exec->count};
    u32 queued = 0;
    // Counts every queued call but copies at most max of them, so the return value may exceed max.
    for (u32 i = exec->head; i != exec->tail; i = NextSlot(i, TCP_LINK_ASYNC_SLOTS)) {
        if (queued < max && calls != nullptr) {
            calls[queued] = exec->ring[i];
        }
        ++queued;
    }
    return queued;
}

void tcpLinkAsyncRelease(TcpLinkAsync *exec)
{
    if (!exec->ready) {
        return;
    }
    // Cleared first, so exec, destroy and peek return at once from then on.
    exec->ready = false;
    (void)sem_destroy(&exec->wake);
    (void)pthread_spin_destroy(&exec->lock);
}
