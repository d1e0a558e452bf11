// The link master and the pool of link records.
//
// Link ids: linkId = generation << 16 | (slot + 1). Every slot starts at generation 0; each
// release moves it to the next generation (wrapping at 65536), so ids handed out earlier for the
// slot stop matching. A lookup takes the low 16 bits of (linkId - 1) as the slot, which makes
// linkId 0 and every id of a slot beyond the capacity invalid without touching a lock.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

#include "task/df_task.h"
#include "tcp_link_fsm.h"
#include "tcp_link_internal.h"
#include "tcp_link_io.h"
#include "tcp_link_kind.h"
#include "tls_link_internal.h"

namespace {

// The one master of the process, constant-initialized so it exists before any call. Its threads,
// counters and registry record live inside it, and a new creation resets it in place.
constinit TcpLinkMaster s_linkMaster{};

constexpr u32 kTaskStackSize = 204800;
constexpr u32 kSlotMask = 0xFFFF;
constexpr u32 kGenerationShift = 16;

static_assert(sizeof(TcpLink) * u64{TCP_LINK_CAPACITY_MAX} <= u64{0xFFFFFFFF},
              "the pool size of the largest capacity must fit the host's 32-bit size");
static_assert((u64{TCP_LINK_CAPACITY_MAX} + 32) * 2 <= u64{0xFFFFFFFF});

// Keeps only the low 16 bits of generation and stores slot + 1, so no id is 0. For example,
// generation 2 and slot 2 give 0x00020003.
constexpr u32 MakeLinkId(u32 generation, u32 slot)
{
    return ((generation & kSlotMask) << kGenerationShift) | (slot + 1);
}
static_assert(MakeLinkId(0, 0) == 1);
static_assert(MakeLinkId(1, 0) == 0x00010001);
// A generation of 0x10000 masks to 0, so the release after generation 0xFFFF starts the slot over
// at generation 0.
static_assert(MakeLinkId(0x10000, 64) == 65);

// Every kit thread goes through here, so a test can tell when the last one has left.
i32 KitThreadEntry(void *raw)
{
    // body and arg are copied out of the shared slot before the body runs, so a later creation of
    // the same kind may reuse the slot.
    const auto *slot = static_cast<const TcpLinkThreadSlot *>(raw);
    i32 (*body)(void *) = slot->body;
    void *arg = slot->arg;
    (void)body(arg);
    // Counted down only after the body returns. Together with the count-up before the task is
    // created, liveThreads is never below the number of kit threads still running.
    s_linkMaster.liveThreads.fetch_sub(1, std::memory_order_acq_rel);
    return DF_OK;
}

i32 LinkLocksInit(TcpLink *link)
{
    // Each failure destroys the mutexes already made, in reverse order, so a DF_ERR leaves none of
    // the three initialized.
    if (pthread_mutex_init(&link->linkLock, nullptr) != 0) {
        return DF_ERR;
    }
    if (pthread_mutex_init(&link->rcvLock, nullptr) != 0) {
        (void)pthread_mutex_destroy(&link->linkLock);
        return DF_ERR;
    }
    if (pthread_mutex_init(&link->sndLock, nullptr) != 0) {
        (void)pthread_mutex_destroy(&link->rcvLock);
        (void)pthread_mutex_destroy(&link->linkLock);
        return DF_ERR;
    }
    return DF_OK;
}

void LinkLocksDestroy(TcpLink *link)
{
    (void)pthread_mutex_destroy(&link->sndLock);
    (void)pthread_mutex_destroy(&link->rcvLock);
    (void)pthread_mutex_destroy(&link->linkLock);
}

// Clean-up A of a failed creation: the pool lock and both host partitions.
void CreateUndoA(TcpLinkMaster *master)
{
    // The pool lock is destroyed only if it was made. Both partitions exist whenever this runs.
    // The socket-handle partition's destroyer is optional because IntfComplete does not require
    // it.
    if (master->poolLockReady) {
        (void)pthread_mutex_destroy(&master->poolLock);
        master->poolLockReady = false;
    }
    master->destroyLinkPoolMem();
    if (master->destroySockHandleMem != nullptr) {
        master->destroySockHandleMem();
    }
}

// Clean-up B: the pool's own locks (they live in the host's partition, which is about to go),
// the send-worker semaphore, then clean-up A.
void CreateUndoB(TcpLinkMaster *master)
{
    // poolReady turns true only after a full tcpLinkPoolInit, and that function undoes its own
    // partial work. A failed pool init therefore skips this step.
    if (master->poolReady) {
        tcpLinkPooldestroy(master->linkPool, master->capacity);
        master->poolReady = false;
    }
    if (master->sndSemReady) {
        (void)sem_destroy(&master->sndSem);
        master->sndSemReady = false;
    }
    CreateUndoA(master);
}

SockHandleMst *SockMstStorage(void)
{
    // Hands sockHandleMstCreate the record inside the static master, so the registry lives and
    // dies with the master.
    return &s_linkMaster.sockMst;
}

bool IntfComplete(const TcpLinkMasterIntf *intf)
{
    // destroySockHandleMem and crlCheck are not required here: both may be null.
    return intf != nullptr && intf->freeSockHandle != nullptr && intf->allocSockHandle != nullptr &&
           intf->allocLinkPool != nullptr && intf->freeLinkPool != nullptr && intf->createLinkPoolMem != nullptr &&
           intf->destroyLinkPoolMem != nullptr && intf->createSockHandleMem != nullptr;
}

} // namespace

TcpLinkMaster *linkMasterGet(void)
{
    return &s_linkMaster;
}

i32 tcpLinkThreadCreate(const char *name, TcpLinkThread which, i32 (*body)(void *), void *arg)
{
    // There is one slot per TcpLinkThread kind, indexed by the enum value.
    TcpLinkThreadSlot *slot = &s_linkMaster.threads[static_cast<u32>(which)];
    slot->body = body;
    slot->arg = arg;
    // Counted up before the task exists, so the new thread can never count down first. On a failed
    // creation the count is taken back.
    s_linkMaster.liveThreads.fetch_add(1, std::memory_order_acq_rel);
    if (DF_CreateSelfTask(name, 0, 0, 0, kTaskStackSize, nullptr, 0, nullptr, 0, KitThreadEntry, slot, 1) < 0) {
        s_linkMaster.liveThreads.fetch_sub(1, std::memory_order_acq_rel);
        return DF_ERR;
    }
    return DF_OK;
}

i32 tcpLinkMasterCreate(u32 capacity, const TcpLinkMasterIntf *intf)
{
    // No logger may exist yet, so a refused record is answered silently.
    if (!IntfComplete(intf)) {
        return DF_ERR;
    }
    TcpLinkMaster *master = &s_linkMaster;
    // A master that was created, or whose threads have not all left, is refused. The message goes
    // through the caller's own log interface because the master's fields are not set yet.
    if (master->created || master->liveThreads.load() != 0) {
        // Zeroing a master whose threads run would pull their locks from under them.
        TcpLinkLogIntf logIntf{intf->logModuleId, intf->log};
        TCP_LINK_LOG_VIA(&logIntf, TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 10, "Link master already created.");
        return DF_ERR;
    }
    // Destroying and reconstructing resets every field, flags and counters included, to its
    // default before anything is filled in.
    std::destroy_at(master);
    std::construct_at(master);
    master->capacity = capacity;
    // Stored before any TCP_LINK_LOG below. The tear-down callbacks are stored at this point too,
    // before any resource that needs them exists.
    master->logIntf = TcpLinkLogIntf{intf->logModuleId, intf->log};
    master->destroySockHandleMem = intf->destroySockHandleMem;
    master->destroyLinkPoolMem = intf->destroyLinkPoolMem;
    master->crlCheck = intf->crlCheck;
    master->freeLinkPool = intf->freeLinkPool;

    // The slot number lives in 16 bits of the id; a larger pool would hand out colliding ids.
    if (capacity == 0 || capacity > TCP_LINK_CAPACITY_MAX) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 11, "Invalid link pool capacity(%u).", capacity);
        return DF_ERR;
    }
    // Cannot overflow: the static_assert on sizeof(TcpLink) times TCP_LINK_CAPACITY_MAX bounds the
    // product.
    const u32 poolSize = capacity * static_cast<u32>(sizeof(TcpLink));
    if (intf->createLinkPoolMem(poolSize, 2) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 1, "Link pool partition create failed.");
        return DF_ERR;
    }
    // Asks for (capacity + 32) * 2 handles of SockHandle size. For example, capacity 100 gives
    // 264. The second static_assert keeps this count within 32 bits.
    if (intf->createSockHandleMem(static_cast<u32>(sizeof(SockHandle)), (capacity + 32) * 2) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 2, "Socket handle partition create failed.");
        master->destroyLinkPoolMem();
        return DF_ERR;
    }
    // The semaphore is tried only when the mutex exists. Either failure goes to clean-up A, which
    // destroys the mutex only if it was made.
    master->poolLockReady = pthread_mutex_init(&master->poolLock, nullptr) == 0;
    master->sndSemReady = master->poolLockReady && sem_init(&master->sndSem, 0, 0) == 0;
    if (!master->sndSemReady) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 3, "Spin lock init failed.");
        CreateUndoA(master);
        return DF_ERR;
    }
    master->linkPool = static_cast<TcpLink *>(intf->allocLinkPool(poolSize));
    if (master->linkPool == nullptr) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 4, "Create link pool failed: capacity(%d).",
                     static_cast<i32>(capacity));
        CreateUndoB(master);
        return DF_ERR;
    }
    if (tcpLinkPoolInit(master->linkPool, capacity) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 5, "Init link pool failed failed.");
        CreateUndoB(master);
        return DF_ERR;
    }
    // Set only after a complete init, so clean-up B tears down exactly the links that were
    // initialized.
    master->poolReady = true;
    if (tcpLinkAsyncInit(&master->asyncExec) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 6, "Create thread pool failed.");
        CreateUndoB(master);
        return DF_ERR;
    }
    const SockHandleMstParam sockParam{intf->allocSockHandle, intf->freeSockHandle, intf->logModuleId, intf->log};
    if (sockHandleMstCreate(&sockParam, SockMstStorage) == nullptr) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 7, "Create recv sock master failed.");
        // The executor is stopped before clean-up B, here and on the TLS failure below. Clean-up B
        // does not touch it.
        tcpLinkAsyncDestroy(&master->asyncExec);
        CreateUndoB(master);
        return DF_ERR;
    }
    // Every listen entry starts closed, with fd -1 and inactive, so destroy skips the ones never
    // opened.
    for (TcpLinkListenEntry &entry : master->listen) {
        entry.fd = -1;
        entry.active = 0;
        entry.kind = TcpLinkKind::Plain;
    }
    if (tcpTlsLinkCommInit() != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 8, "Tls context manager init failed.");
        tcpLinkAsyncDestroy(&master->asyncExec);
        CreateUndoB(master);
        return DF_ERR;
    }
    // Set last, so a master whose creation failed never counts as created and destroy never wakes
    // its missing registry.
    master->created = true;
    return DF_OK;
}

i32 tcpLinkIoThreadCreate(void)
{
    TcpLinkMaster *master = &s_linkMaster;
    // The receive worker starts before the send worker, and both are given the master. A failure
    // of the second leaves the first running.
    if (tcpLinkThreadCreate("TL_RCV_WORKER", TcpLinkThread::RcvWorker, tcpLinkIOThread, master) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 12, "Creat receive worker failed.");
        return DF_ERR;
    }
    if (tcpLinkThreadCreate("TL_SND_WORKER", TcpLinkThread::SndWorker, tcpLinkSndThread, master) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 13, "Creat send worker failed.");
        return DF_ERR;
    }
    return DF_OK;
}

i32 tcpLinkMasterRun(void)
{
    // Set before the workers start, so their loops, which run while running is 1, do not end at
    // once.
    s_linkMaster.running.store(1);
    if (tcpLinkIoThreadCreate() != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_MASTER + 14, "Create send and recv thread failed.");
        return DF_ERR;
    }
    return DF_OK;
}

void tcpLinkMasterDestroy(void)
{
    TcpLinkMaster *master = &s_linkMaster;
    // Cleared first, so every thread woken below sees that running has stopped.
    master->running.store(0);
    tcpLinkAsyncDestroy(&master->asyncExec);
    tcpTlsTimerWake();
    if (master->poolLockReady) {
        TcpLinkPoolGuard pool(master);
        // Listen descriptors leave the registry before they are closed, so their numbers cannot be
        // reused by a new socket while they are still registered. The pool lock is held for this,
        // and is used only if it was made.
        for (TcpLinkListenEntry &entry : master->listen) {
            if (entry.active == 1 && entry.fd >= 0) {
                deleteFdFromList(entry.fd, &master->sockMst);
                (void)close(entry.fd);
                entry.fd = -1; // an entry is never closed twice
                entry.active = 0;
            }
        }
    }
    // The send worker sleeps on its semaphore; without a post it would never see running drop.
    if (master->sndSemReady) {
        (void)sem_post(&master->sndSem);
    }
    // The receive worker would otherwise notice only at the end of its current wait.
    if (master->created) {
        // Only a created master has a registry and its wake descriptor.
        sockHandleWake(&master->sockMst);
    }
}

i32 tcpLinkPoolInit(TcpLink *links, u32 count)
{
    TcpLinkMaster *master = &s_linkMaster;
    for (u32 i = 0; i < count; ++i) {
        // Each link starts in exactly the states that tcpLinkSlotIsFree takes as free, with the id
        // for generation 0.
        TcpLink *link = std::construct_at(&links[i]);
        link->linkState.store(LINK_STATE_FINAL);
        link->rcvState.store(RCV_STATE_ERROR);
        link->sndState.store(SND_STATE_ERROR);
        link->finalPending.store(0);
        link->linkId.store(MakeLinkId(0, i));
        // A slot that never had a descriptor must not make a release close descriptor 0.
        link->fd.store(-1);
        // Only a TLS link in its handshake holds a timer entry; a plain link's release leaves the
        // field alone, so it must start out empty.
        link->authTimer = TCP_TLS_AUTH_TIMER_NONE;
        if (LinkLocksInit(link) != 0) {
            // On a failure at slot i, only slots 0 to i-1 are complete and torn down here. Slot
            // i's own locks are released on the spot, or were never made.
            tcpLinkPooldestroy(links, i);
            return DF_ERR;
        }
        if (kitFifoInit(&link->sndFifo) != 0) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_POOL + 1, "Init %dth fifo failed.", static_cast<i32>(i));
            LinkLocksDestroy(link);
            tcpLinkPooldestroy(links, i);
            return DF_ERR;
        }
        // Set last: only a fully initialized link gets its master pointer.
        link->master = master;
    }
    return DF_OK;
}

void tcpLinkPooldestroy(TcpLink *links, u32 count)
{
    // count must be the number of fully initialized links, since each one's locks and FIFO are
    // destroyed without a check.
    for (u32 i = 0; i < count; ++i) {
        LinkLocksDestroy(&links[i]);
        kitFifoDestroy(&links[i].sndFifo);
    }
}

u32 tcpLinkSlotIndex(const TcpLink *link)
{
    // Plain pointer difference, so link must lie inside this master's pool.
    return static_cast<u32>(link - s_linkMaster.linkPool);
}

bool tcpLinkSlotIsFree(const TcpLink *link)
{
    // A slot is free only when all three states have been reset and no final step is pending.
    // tcpLinkDelFromSlot produces exactly this.
    return link->linkState.load() == LINK_STATE_FINAL && link->rcvState.load() == RCV_STATE_ERROR &&
           link->sndState.load() == SND_STATE_ERROR && link->finalPending.load() == 0;
}

TcpLink *tcpLinkIdleGet(void)
{
    TcpLinkMaster *master = &s_linkMaster;
    // A first-fit scan under the pool lock, taking each link's lock in turn. Marking the slot
    // ALLOCATED under that lock keeps a concurrent scan from taking the same slot. The link keeps
    // the id its last release gave it.
    TcpLinkPoolGuard pool(master);
    for (u32 i = 0; i < master->capacity; ++i) {
        TcpLink *link = &master->linkPool[i];
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        if (tcpLinkSlotIsFree(link)) {
            link->linkState.store(LINK_STATE_ALLOCATED);
            return link;
        }
    }
    return nullptr;
}

TcpLink *tcpLinkFindByLinkId(u32 linkId)
{
    TcpLinkMaster *master = &s_linkMaster;
    // A linkId of 0 wraps to slot 0xFFFF. For example, 0x00010001 gives slot 0. Since slot + 1 is
    // at least 1, the subtraction never borrows from the generation.
    const u32 index = (linkId - 1) & kSlotMask;
    if (index >= master->capacity) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_POOL + 2, "Invalid linkId(%x).", linkId);
        return nullptr;
    }
    TcpLink *link = &master->linkPool[index];
    u32 innerId = 0;
    {
        TcpLinkPoolGuard pool(master);
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        // The id is read under both locks, but the link comes back unlocked. A caller that acts on
        // it must check the id again under the link lock.
        innerId = link->linkId.load();
    }
    if (innerId != linkId) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_POOL + 3, "Invalid linkId(%x) innerId(%x).", linkId, innerId);
        return nullptr;
    }
    return link;
}

TcpLink *tcpLinkPeekByLinkId(u32 linkId)
{
    TcpLinkMaster *master = &s_linkMaster;
    const u32 index = (linkId - 1) & kSlotMask;
    if (index >= master->capacity) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_POOL + 2, "Invalid linkId(%x).", linkId);
        return nullptr;
    }
    TcpLink *link = &master->linkPool[index];
    // Reads the atomic id without any lock, so the result can be stale as soon as it returns.
    const u32 innerId = link->linkId.load();
    if (innerId != linkId) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_POOL + 3, "Invalid linkId(%x) innerId(%x).", linkId, innerId);
        return nullptr;
    }
    return link;
}

void tcpLinkDelFromSlot(TcpLink *link)
{
    TcpLinkMaster *master = link->master;
    TcpLinkPoolGuard pool(master);
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    const u32 linkId = link->linkId.load();
    const i32 linkState = link->linkState.load();
    const i32 rcvState = link->rcvState.load();
    const i32 sndState = link->sndState.load();
    // The three state checks only log: the slot is released regardless of what they find.
    if (linkState != LINK_STATE_FINAL) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_POOL + 4, "LinkId(%u) have not got the FINAL(%d), curLinkState(%d).",
                     linkId, static_cast<i32>(LINK_STATE_FINAL), linkState);
    }
    if (rcvState != RCV_STATE_ERROR) {
        TCP_LINK_LOG(TCP_LINK_LOG_DEBUG, TCP_LINK_LOGID_POOL + 5,
                     "LinkId(%u) rcvWorker doesn't reach ERROR(%d), curRcvState(%d).", linkId,
                     static_cast<i32>(RCV_STATE_ERROR), rcvState);
    }
    if (sndState != SND_STATE_ERROR) {
        TCP_LINK_LOG(TCP_LINK_LOG_DEBUG, TCP_LINK_LOGID_POOL + 6,
                     "LinkId(%u) sndWorker doesn't reach ERROR(%d), curSndState(%d).", linkId,
                     static_cast<i32>(SND_STATE_ERROR), sndState);
    }
    // The ops are taken before kind is reset to Plain, so sessionFree below runs the ops of the
    // link's real kind.
    const TcpLinkOps *ops = tcpLinkOpsOf(link);
    ops->checkEnd(link);
    const i32 fd = link->fd.load();
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_POOL + 7, "LinkId(%u) fd(%d).", linkId, fd);
    link->linkState.store(LINK_STATE_FINAL);
    link->rcvState.store(RCV_STATE_ERROR);
    link->sndState.store(SND_STATE_ERROR);
    // The descriptor leaves the registry before it is closed, so no pending handler runs on a
    // reused number. An fd of -1 is ignored there.
    deleteFdFromList(fd, &master->sockMst);
    if (fd == -1) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_POOL + 8, "Link trans mechine is error.");
    } else {
        (void)close(fd);
        link->fd.store(-1);
    }
    link->kind = TcpLinkKind::Plain;
    link->finalPending.store(0);
    link->sndWaitWritable.store(false);
    link->rcvWantWrite.store(nullptr);
    ops->sessionFree(link);
    // Moves the slot to the next generation. For example, 0x00020003 (generation 2, slot 2)
    // becomes 0x00030003, and every id handed out earlier for the slot stops matching.
    link->linkId.store(MakeLinkId((linkId >> kGenerationShift) + 1, tcpLinkSlotIndex(link)));
    link->info = TcpLinkInfo{};
    link->intf = TcpLinkIntf{};
    std::memset(&link->localSu, 0, sizeof(link->localSu));
    std::memset(&link->remoteSu, 0, sizeof(link->remoteSu));
}

void tcpLinkAsyncRemoveLink(void *link)
{
    // Adapts the release to the executor's void * signature.
    tcpLinkDelFromSlot(static_cast<TcpLink *>(link));
}

void tcpLinkDelViaId(u32 linkId)
{
    // The id travels packed in the pointer argument, so the deletion runs on the executor thread.
    // The id is resolved there, not here.
    TCP_LINK_ASYNC_OR_LOG(tcpLinkAsyncDelById, reinterpret_cast<void *>(static_cast<uintptr_t>(linkId)),
                          TCP_LINK_LOGID_POOL + 9, "TcpLinkAsyncDelById add to Aysnc execute failed.");
}

void tcpLinkAsyncDelById(void *arg)
{
    const auto linkId = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
    TcpLink *link = tcpLinkFindByLinkId(linkId);
    if (link != nullptr) {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        // Checked again under the link lock, because the slot may have been released and reused
        // between the lookup and the lock.
        if (link->linkId.load() == linkId) {
            TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_POOL + 10, "LinkId(%u) role(%d) is deleted.", linkId,
                         link->info.role);
            tcpLinkEventDrv(link, LINK_EV_DELETE);
            return;
        }
    }
    TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_POOL + 11, "Info: linkId(%u) has been deleted.", linkId);
}
