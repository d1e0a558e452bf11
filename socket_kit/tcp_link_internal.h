// Inside of the link kit: the link master, the link records of the pool, the kit's locks and
// its log calls. Nothing here is part of the host's view.
//
// Locking rules, which every kit path keeps:
//   - the pool lock comes before any link lock; walks over the pool hold it throughout and take
//     each link lock in turn;
//   - a thread never holds two of one link's three locks (link, receive, send) at once;
//   - spin locks (registry, FIFO, executor, TLS pools) are innermost.
// The guards below record every acquisition per thread and count a broken rule, so tests can
// prove the rules hold on every path they drive.
#pragma once

#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>

#include "sock_handle.h"
#include "tcp_link.h"
#include "tcp_link_async.h"
#include "tcp_link_fsm.h"

struct ssl_st;
struct ssl_ctx_st;

struct TcpLinkLogIntf {
    u32 logModuleId;
    TcpLinkLogFn log;
};

// Identifiers of the kit's log calls: one per call site above the base, 3 for traces.
inline constexpr u32 TCP_LINK_LOGID_TRACE = 3;
inline constexpr u32 TCP_LINK_LOGID_BASE = 0x19000;
inline constexpr u32 TCP_LINK_LOGID_FSM = TCP_LINK_LOGID_BASE;       // 102400
inline constexpr u32 TCP_LINK_LOGID_DIAG = TCP_LINK_LOGID_BASE + 9;  // 102409
inline constexpr u32 TCP_LINK_LOGID_MASTER = TCP_LINK_LOGID_BASE + 0x10;
inline constexpr u32 TCP_LINK_LOGID_POOL = TCP_LINK_LOGID_BASE + 0x20;
inline constexpr u32 TCP_LINK_LOGID_LINKFSM = TCP_LINK_LOGID_BASE + 0x30;
inline constexpr u32 TCP_LINK_LOGID_RCVFSM = TCP_LINK_LOGID_BASE + 0x40;
inline constexpr u32 TCP_LINK_LOGID_SNDFSM = TCP_LINK_LOGID_BASE + 0x50;
inline constexpr u32 TCP_LINK_LOGID_LOCK = TCP_LINK_LOGID_BASE + 0x60;

// One message through the host's log callback, named after the reporting function. The host's
// callback is optional in practice; without one the kit stays silent rather than crash.
#define TCP_LINK_LOG_VIA(intf, level, logId, fmt, ...)                                                    \
    do {                                                                                                  \
        const TcpLinkLogIntf *tcpLinkLogIntf_ = (intf);                                                   \
        if (tcpLinkLogIntf_->log != nullptr) {                                                            \
            tcpLinkLogIntf_->log(tcpLinkLogIntf_->logModuleId, (level), __func__, __LINE__, (logId),      \
                                 fmt __VA_OPT__(, ) __VA_ARGS__);                                         \
        }                                                                                                 \
    } while (0)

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

// A binary socket address with room for IPv6; compared as a whole record.
union TcpLinkSockAddr {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};

struct TcpLinkMaster;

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
    i32 tls; // 1 TLS, 0 plain TCP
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
    i32 tls;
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
    std::atomic<u64> sndAttempts; // calls of a write routine, for tests
};

TcpLinkMaster *linkMasterGet(void);

// The first free slot in index order, claimed (linkState ALLOCATED); null when none is free.
TcpLink *tcpLinkIdleGet(void);
// The link whose current id is linkId, returned unlocked: whoever acts on it locks its link lock
// and compares the id again, since the slot may have been released and reused meanwhile.
TcpLink *tcpLinkFindByLinkId(u32 linkId);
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

// Test support: stops everything the master started, waits up to waitMs for the kit's threads
// to leave, releases the kit's own locks and semaphores and zeroes the master so that another
// master can be created. The host's memory is the host's. Returns false when a thread did not
// leave in time (the master is then left as it is).
bool tcpLinkKitResetForTest(u32 waitMs);

// Lock discipline bookkeeping (see the rules at the top).
enum class TcpLinkLockKind : u32 { Pool, Link, Rcv, Snd };
void tcpLinkLockNoteAcquire(const TcpLink *link, TcpLinkLockKind kind);
void tcpLinkLockNoteRelease(const TcpLink *link, TcpLinkLockKind kind);
// Whether the calling thread holds that lock (link null for the pool lock).
bool tcpLinkLockHeldByMe(const TcpLink *link, TcpLinkLockKind kind);
// Counts a broken rule unless the calling thread holds that lock.
void tcpLinkLockExpectHeld(const TcpLink *link, TcpLinkLockKind kind);
// Broken rules seen in the whole process.
u32 tcpLinkLockFaults(void);
// Kit lock acquisitions made by the calling thread (tests prove a path takes no lock).
u64 tcpLinkLockAcquisitionsForTest(void);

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

class TcpLinkSpinGuard {
public:
    explicit TcpLinkSpinGuard(pthread_spinlock_t *lock) : lock_(lock) { (void)pthread_spin_lock(lock_); }
    ~TcpLinkSpinGuard() { (void)pthread_spin_unlock(lock_); }
    TcpLinkSpinGuard(const TcpLinkSpinGuard &) = delete;
    TcpLinkSpinGuard &operator=(const TcpLinkSpinGuard &) = delete;

private:
    pthread_spinlock_t *lock_;
};

// Pieces that belong to the socket registry, the I/O workers and the TLS layer.
// Sets up TLS and starts TLS_TIMER: 0 or -1.
i32 tcpTlsLinkCommInit(void);
// Watches the link's descriptor for reading with the plain receive handler: 0 or -1.
i32 tcpLinkRcvWatch(TcpLink *link);
// Begins the TLS handshake of a client link that just connected, or of an accepted server link.
void tlsLinkClientStart(TcpLink *link);
void tlsLinkServerStart(TcpLink *link);
// Deletes the link's authentication timer.
void tlsLinkAuthTimerDel(TcpLink *link);
// Frees the link's SSL handle and gives its TLS context reference back.
void tlsLinkRelease(TcpLink *link);
// Bodies of TL_RCV_WORKER and TL_SND_WORKER.
i32 tcpLinkIOThread(void *master);
i32 tcpLinkSndThread(void *master);

// Write handler of every link whose descriptor waits for writability: wakes the send worker for
// a blocked entry and continues a TLS read that waited for the socket to take bytes.
i32 tcpLinkWritable(const SockHandle *handle);
// The entry in progress would block: the send worker comes back to the link when its descriptor
// becomes writable. Caller holds the send lock.
void tcpLinkSndWaitWritable(TcpLink *link, i32 fd);
// Wakes the send worker; a failure is logged.
void tcpLinkSndSemPost(TcpLinkMaster *master);
// Calls of a write routine since the master was created (a link that would block must not be
// retried until it can take bytes).
u64 tcpLinkSndAttemptsForTest(void);

// Plain and TLS links differ only by these operations, chosen by the link's tls flag.
struct TcpLinkOps {
    SockHandleFn rcv;            // read handler registered for a receiving link
    void (*snd)(TcpLink *link);  // write routine, called by the send worker under the send lock
};
const TcpLinkOps *tcpLinkOpsOf(const TcpLink *link);

// Receive and send paths.
i32 tcpLinkRcv(const SockHandle *handle);
void tcpLinkSnd(TcpLink *link);
i32 tlsLinkRcv(const SockHandle *handle);
void tlsLinkSnd(TcpLink *link);

// Client connect sequence.
// A non-blocking socket of the remote's family, bound to local when given, connect started: the
// descriptor, or -1.
i32 linkClientConnect(const TcpLinkSockAddr *remote, const TcpLinkSockAddr *local);
// Arbitration messages are small and answered at once: without this a second message written
// before the peer acknowledged the first waits for its delayed acknowledgement (about 40 ms).
// A failure only costs latency, so it is logged and the link goes on.
void linkSetNoDelay(i32 fd);
// Executor step after CLIENT_START: both sides IDLE, the descriptor watched for writability.
void clientConnectProbe(void *link);
// Write handler: the connect finished, one way or the other.
i32 clientConnect(const SockHandle *handle);
// Read handler of listening sockets; context is the master.
i32 tcpLinkAccept(const SockHandle *handle);

// TLS set-up of a new link: 0 with a context reference and an SSL handle for the role,
// -1 without a context, -2 without an SSL handle (the reference already given back).
i32 tlsLinkSslNew(i32 role, ssl_ctx_st **ctx, ssl_st **ssl);
// Frees an SSL handle and gives a context reference back; either may be null.
void tlsLinkSslFree(ssl_ctx_st *ctx, ssl_st *ssl);

// Address conversions between the host's text record and binary socket addresses: 0 or -1.
i32 tcpLinkAddrInfo2Su(const TcpLinkAddr *addr, TcpLinkSockAddr *su);
i32 tcpLinkSu2AddrInfo(TcpLinkAddr *addr, const TcpLinkSockAddr *su);
bool tcpLinkSuEqual(const TcpLinkSockAddr *a, const TcpLinkSockAddr *b);
