// Inside of the link kit: the link master, the link records of the pool, the locks that guard
// them and the kit's log calls. Nothing here is part of the host's view. The lock rules are in
// tcp_link_lock.h; the guards below record every acquisition, so tests can prove the rules hold
// on every path they drive.
#pragma once

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>

#include "sock_handle.h"
#include "tcp_link.h"
#include "tcp_link_addr.h"
#include "tcp_link_async.h"
#include "tcp_link_lock.h"
#include "tcp_link_log.h"

struct ssl_st;
struct ssl_ctx_st;

// One record through the host's log callback the master keeps.
#define TCP_LINK_LOG(level, logId, fmt, ...)                                                              \
    TCP_LINK_LOG_VIA(&linkMasterGet()->logIntf, level, logId, fmt __VA_OPT__(, ) __VA_ARGS__)

// Queues fn(arg) on the master's executor; a full ring is reported with text and the chain of
// events that needed the call stops there.
#define TCP_LINK_ASYNC_OR_LOG(fn, arg, logId, text)                                                       \
    do {                                                                                                  \
        if (tcpLinkAsyncExec(&linkMasterGet()->asyncExec, (fn), (arg)) != 0) {                           \
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, (logId), text);                                             \
        }                                                                                                 \
    } while (0)

struct TcpLinkMaster;

// Which row of the plain/TLS table (tcp_link_kind.h) a link or a listening endpoint uses.
enum class TcpLinkKind : u8 { Plain = 0, Tls = 1, Num = 2 };

// A plain link's read-ahead area; a body at least this long is read straight into the host's
// buffer.
inline constexpr i32 TCP_LINK_RCV_STAGE = 4096;

// One slot of the pool. The three states are read by the pool walks under the link lock and by
// their own sides under their own locks, so they are atomics; every change is still made under
// the lock that owns the state.
struct TcpLink {
    std::atomic<u32> linkId; // generation << 16 | (slot + 1)
    TcpLinkInfo info;
    TcpLinkSockAddr localSu;
    TcpLinkSockAddr remoteSu;
    std::atomic<i32> fd; // -1 without a descriptor
    u8 hdrBuf[TCP_LINK_HDR_MAX];
    i32 curRcvPos;
    u32 hdrLen;
    u8 *rcvBuf; // hdrBuf or the host's body buffer
    i32 totalBytes;
    // Bytes a plain link read off the socket beyond the buffer being filled: one read takes a
    // header, its body and whatever follows, up to the size of this area; they wait here, in
    // [rcvStageStart, rcvStageEnd), for the buffers they belong to. Receive lock; emptied when
    // the receive side is initialised.
    u8 rcvStage[TCP_LINK_RCV_STAGE];
    i32 rcvStageStart;
    i32 rcvStageEnd;
    TcpLinkIntf intf;
    const u8 *sndBuf;
    i32 curSndPos;
    i32 sndTotalBytes;
    TcpLinkSndEntry curSndEntry;
    KitFifo sndFifo;
    std::atomic<i32> linkState;
    std::atomic<i32> rcvState;
    std::atomic<i32> sndState;
    pthread_mutex_t linkLock;
    pthread_mutex_t rcvLock;
    pthread_mutex_t sndLock;
    TcpLinkMaster *master;
    TcpLinkKind kind;
    std::atomic<u8> finalPending; // release queued, not yet done
    ssl_st *ssl;
    ssl_ctx_st *sslCtx;
    u32 authTimer;
    // One SSL handle must not be driven by two threads at once, yet the receive worker reads
    // while the send worker writes. Held only around single OpenSSL calls, so it is innermost.
    std::mutex sslLock;
    // The entry in progress would block and the descriptor is watched for writability: the send
    // worker leaves the link alone until the watch fires, instead of retrying on every pass.
    std::atomic<bool> sndWaitWritable;
    // A TLS read that needs the socket to take bytes first (OpenSSL wants to write) continues
    // with this handler when the descriptor becomes writable; null otherwise.
    std::atomic<SockHandleFn> rcvWantWrite;
};

inline constexpr u32 TCP_LINK_LISTEN_NUM = 8;

struct TcpLinkListenEntry {
    i32 fd; // -1 when free
    TcpLinkSockAddr addr;
    SockHandleFn acceptHandler;
    TcpLinkIntf intf;
    i32 active;
    TcpLinkKind kind;
};

// The kit's threads, each started through the framework's task creation.
enum class TcpLinkThread : u32 { AsyncExec, RcvWorker, SndWorker, TlsTimer, Num };

struct TcpLinkThreadSlot {
    i32 (*body)(void *arg);
    void *arg;
};

struct TcpLinkMaster {
    u32 capacity;
    TcpLink *linkPool;
    void (*freeLinkPool)(void *pool); // kept, never called
    SockHandleMst sockMst;
    pthread_mutex_t poolLock;
    TcpLinkListenEntry listen[TCP_LINK_LISTEN_NUM];
    std::atomic<i32> running; // 1 between run and destroy: the workers loop while it holds
    TcpLinkAsync asyncExec;
    sem_t sndSem; // wakes the send worker
    TcpLinkLogIntf logIntf;
    void (*destroySockHandleMem)(void);
    void (*destroyLinkPoolMem)(void);
    i32 (*crlCheck)(u32 opcode, peerCheckInfo *info);

    // Bookkeeping that lets a failed creation undo exactly what it built.
    bool poolLockReady;
    bool sndSemReady;
    bool poolReady;
    bool created;
    TcpLinkThreadSlot threads[static_cast<u32>(TcpLinkThread::Num)];
    std::atomic<u32> liveThreads; // kit threads whose body has not returned
    std::atomic<u64> sndAttempts; // calls of a write routine since creation (statistic)
};

TcpLinkMaster *linkMasterGet(void);

// The first free slot in index order, claimed (linkState ALLOCATED); null when none is free.
TcpLink *tcpLinkIdleGet(void);
// The link whose current id is linkId, returned unlocked: whoever acts on it locks its link lock
// and compares the id again, since the slot may have been released and reused meanwhile.
TcpLink *tcpLinkFindByLinkId(u32 linkId);
// As tcpLinkFindByLinkId, with the same records, but without the pool's lock: for a caller that
// checks the id again under the link's own lock (a slot is never freed, only reused under a new
// id), and so may hold another link's locks, as a host that sends from a receive callback does.
TcpLink *tcpLinkPeekByLinkId(u32 linkId);
i32 tcpLinkPoolInit(TcpLink *links, u32 count);
void tcpLinkPooldestroy(TcpLink *links, u32 count);
// Frees the slot and moves its id to the next generation; runs on the executor.
void tcpLinkDelFromSlot(TcpLink *link);
u32 tcpLinkSlotIndex(const TcpLink *link);
// The slot is free: FINAL, receive and send ERROR, no release pending. Caller holds the link lock.
bool tcpLinkSlotIsFree(const TcpLink *link);

// Starts one of the kit's threads with a 204800-byte stack: 0 or -1.
i32 tcpLinkThreadCreate(const char *name, TcpLinkThread which, i32 (*body)(void *), void *arg);
// Starts TL_RCV_WORKER and then TL_SND_WORKER: 0 or -1.
i32 tcpLinkIoThreadCreate(void);

class TcpLinkPoolGuard {
public:
    explicit TcpLinkPoolGuard(TcpLinkMaster *master) : mutex_(&master->poolLock)
    {
        tcpLinkLockNoteAcquire(nullptr, TcpLinkLockKind::Pool);
        (void)pthread_mutex_lock(mutex_);
    }
    ~TcpLinkPoolGuard()
    {
        (void)pthread_mutex_unlock(mutex_);
        tcpLinkLockNoteRelease(nullptr, TcpLinkLockKind::Pool);
    }
    TcpLinkPoolGuard(const TcpLinkPoolGuard &) = delete;
    TcpLinkPoolGuard &operator=(const TcpLinkPoolGuard &) = delete;

private:
    pthread_mutex_t *mutex_;
};

// Takes one of a link's locks only if it is free at once; Owns() says whether it was.
class TcpLinkTryGuard {
public:
    TcpLinkTryGuard(TcpLink *link, TcpLinkLockKind kind, pthread_mutex_t *mutex)
        : link_(link), kind_(kind), mutex_(mutex), owns_(pthread_mutex_trylock(mutex) == 0)
    {
        if (owns_) {
            tcpLinkLockNoteAcquire(link_, kind_);
        }
    }
    ~TcpLinkTryGuard()
    {
        if (owns_) {
            tcpLinkLockNoteRelease(link_, kind_);
            (void)pthread_mutex_unlock(mutex_);
        }
    }
    TcpLinkTryGuard(const TcpLinkTryGuard &) = delete;
    TcpLinkTryGuard &operator=(const TcpLinkTryGuard &) = delete;
    bool Owns() const { return owns_; }

private:
    TcpLink *link_;
    TcpLinkLockKind kind_;
    pthread_mutex_t *mutex_;
    bool owns_;
};

class TcpLinkGuard {
public:
    TcpLinkGuard(TcpLink *link, TcpLinkLockKind kind) : link_(link), kind_(kind)
    {
        tcpLinkLockNoteAcquire(link_, kind_);
        (void)pthread_mutex_lock(Mutex());
    }
    ~TcpLinkGuard()
    {
        (void)pthread_mutex_unlock(Mutex());
        tcpLinkLockNoteRelease(link_, kind_);
    }
    TcpLinkGuard(const TcpLinkGuard &) = delete;
    TcpLinkGuard &operator=(const TcpLinkGuard &) = delete;

private:
    pthread_mutex_t *Mutex() const
    {
        switch (kind_) {
        case TcpLinkLockKind::Rcv:
            return &link_->rcvLock;
        case TcpLinkLockKind::Snd:
            return &link_->sndLock;
        case TcpLinkLockKind::Link:
        case TcpLinkLockKind::Pool:
            break;
        }
        return &link_->linkLock;
    }

    TcpLink *link_;
    TcpLinkLockKind kind_;
};
