// Test support of the link kit, over the master record and the kit's own bookkeeping.
#include "tcp_link_testing.h"

#include <chrono>
#include <memory>
#include <thread>
#include <unistd.h>

#include "tcp_link_internal.h"
#include "tls_link_internal.h"

bool tcpLinkKitResetForTest(u32 waitMs)
{
    TcpLinkMaster *master = linkMasterGet();
    tcpLinkMasterDestroy();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (master->liveThreads.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tcpLinkAsyncRelease(&master->asyncExec);
    if (master->created) {
        // Links still open when the test ended (their release perhaps among the executor's
        // dropped calls) keep no descriptor and no session past it: the pool's memory goes with
        // the test, and a session only it pointed to would be lost.
        for (u32 i = 0; i < master->capacity; ++i) {
            TcpLink *link = &master->linkPool[i];
            const i32 fd = link->fd.exchange(-1);
            if (fd >= 0) {
                (void)close(fd);
            }
            tlsLinkRelease(link);
        }
        sockHandleMstDestroy(&master->sockMst, [](SockHandleMst *) {});
    }
    if (master->poolReady) {
        tcpLinkPooldestroy(master->linkPool, master->capacity);
    }
    if (master->sndSemReady) {
        (void)sem_destroy(&master->sndSem);
    }
    if (master->poolLockReady) {
        (void)pthread_mutex_destroy(&master->poolLock);
    }
    std::destroy_at(master);
    std::construct_at(master);
    return true;
}

u32 tcpLinkOpenSlotsForTest(void)
{
    const TcpLinkMaster *master = linkMasterGet();
    u32 n = 0;
    for (u32 i = 0; i < master->capacity; ++i) {
        n += master->linkPool[i].fd.load() >= 0 ? 1 : 0;
    }
    return n;
}

u64 tcpLinkSndAttemptsForTest(void)
{
    return linkMasterGet()->sndAttempts.load();
}

void tcpLinkAsyncDiscardForTest(TcpLinkAsync *exec)
{
    if (!exec->ready) {
        return;
    }
    TcpLinkSpinGuard guard(&exec->lock);
    exec->head = exec->tail;
}

u64 tcpLinkLockAcquisitionsForTest(void)
{
    return tcpLinkThreadLocks().acquisitions;
}
