// The receive and send workers, the client connect sequence, the plain read and write paths and
// the queuing of send entries.
//
// Handlers run on TL_RCV_WORKER on a copy of their registration. The copy may be stale: between
// the readiness report and the handler the link may have been stopped and its slot released or
// even reused. Each handler therefore checks, under the lock of the machine it drives, that the
// slot still holds the descriptor it was registered for and that its side still runs, and a
// receive handler registers again while it still holds the receive lock, so a release (which
// needs the receive side stopped first) always removes that registration.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "tcp_link_fsm.h"
#include "tcp_link_internal.h"
#include "tcp_link_io.h"
#include "tcp_link_kind.h"

namespace {

constexpr u32 kLogIdIo = TCP_LINK_LOGID_BASE + 0x80;

enum class IoStatus { Ok, Again, Closed, Error };

// One read of at most len bytes into to; the byte count goes to *done.
IoStatus PlainRecv(i32 fd, u8 *to, i32 len, i32 *done)
{
    for (;;) {
        const ssize_t n = recv(fd, to, static_cast<size_t>(len), 0);
        if (n > 0) {
            *done = static_cast<i32>(n);
            return IoStatus::Ok;
        }
        if (n == 0) {
            return IoStatus::Closed;
        }
        if (errno == EINPROGRESS || errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::Again : IoStatus::Error;
    }
}

IoStatus PlainSend(TcpLink *link, i32 fd, i32 *done)
{
    for (;;) {
        const ssize_t n = send(fd, link->sndBuf + link->curSndPos,
                               static_cast<size_t>(link->sndTotalBytes - link->curSndPos), MSG_NOSIGNAL);
        if (n > 0) {
            *done = static_cast<i32>(n);
            return IoStatus::Ok;
        }
        if (n < 0 && (errno == EINPROGRESS || errno == EINTR)) {
            continue;
        }
        // A stream socket that took nothing of a non-empty write is as full as one that says so.
        return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::Again : IoStatus::Error;
    }
}

void LogLinkErrno(const TcpLink *link, i32 fd, int err)
{
    TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 1, "Link(%u): fd(%d) localIp(%s) remoteIp(%s) errno(%d).",
                 link->linkId.load(), fd, link->info.local.addr, link->info.remote.addr, err);
}

// The registration still belongs to this slot's descriptor and its receive side still runs.
// Caller holds the receive lock.
bool RcvCurrent(const TcpLink *link, const SockHandle *handle)
{
    const i32 state = link->rcvState.load();
    return link->fd.load() == handle->fd && state != RCV_STATE_ERROR && state != RCV_STATE_IDLE;
}

// Caller holds the receive lock. A registration that fails stops the receive side: nobody
// would read from the link again.
void RcvRewatch(TcpLink *link, i32 fd, SockHandleFn handler)
{
    if (link->rcvState.load() == RCV_STATE_ERROR) {
        return;
    }
    SockHandleMst *mst = &link->master->sockMst;
    if (sockHandleAddRead(mst, fd, handler, link) == nullptr && !sockHandleWatched(mst, fd, false)) {
        tcpLinkRcvEventDrv(link, RCV_EV_KILL);
    }
}


// One pass of the send worker over this link, made by the thread that has just queued an entry:
// while the send side is idle and its lock free, the entry at the head of the FIFO is written
// from here, and its sendCallback runs here (under the send lock, as on the worker) when it is
// written whole or fails. True when the worker has nothing left to do for the link: the FIFO is
// empty, or the entry blocked and waits for the descriptor (whose watch wakes the worker). The
// link lock is not held: a pass needs only the send lock, whatever the slot became meanwhile.
bool SndDirect(TcpLink *link)
{
    TcpLinkTryGuard guard(link, TcpLinkLockKind::Snd, &link->sndLock);
    if (!guard.Owns()) {
        return false; // the worker (or another producer) is on the link
    }
    if (link->sndState.load() != SND_STATE_IDLE) {
        return false;
    }
    if (kitIsFifoEmpty(&link->sndFifo) != 0) {
        return true; // someone else already took the entry
    }
    tcpLinkSndEventDrv(link, SND_EV_SEND);
    if (link->sndState.load() != SND_STATE_SENDING) {
        return false;
    }
    link->master->sndAttempts.fetch_add(1);
    tcpLinkOpsOf(link)->snd(link);
    const i32 state = link->sndState.load();
    if (state == SND_STATE_BLOCKED) {
        return link->sndWaitWritable.load();
    }
    return state == SND_STATE_IDLE && kitIsFifoEmpty(&link->sndFifo) != 0;
}

// After a pass over the link: an entry still waits and nothing else will wake the worker for it.
// Caller holds the send lock.
bool SndWorkLeft(TcpLink *link)
{
    const i32 state = link->sndState.load();
    if (state == SND_STATE_BLOCKED) {
        return !link->sndWaitWritable.load();
    }
    return (state == SND_STATE_IDLE && kitIsFifoEmpty(&link->sndFifo) == 0) || state == SND_STATE_KILLING;
}

// Raises WRITE_CLOSE under the link lock the caller holds; the host hears nothing.
void ConnectAbort(TcpLink *link)
{
    tcpLinkEventDrv(link, LINK_EV_WRITE_CLOSE);
}

} // namespace

void tcpLinkSndSemPost(TcpLinkMaster *master)
{
    if (sem_post(&master->sndSem) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 2, "SemPost failed.");
    }
}

i32 tcpLinkWritable(const SockHandle *handle)
{
    auto *link = static_cast<TcpLink *>(handle->context);
    // The copy may be stale; a wake-up of a link that has nothing blocked costs one pass, and
    // the receive handler checks on its own that the registration is still its link's.
    if (link->sndWaitWritable.exchange(false)) {
        tcpLinkSndSemPost(link->master);
    }
    const SockHandleFn rcv = link->rcvWantWrite.exchange(nullptr);
    if (rcv != nullptr) {
        (void)rcv(handle);
    }
    return DF_OK;
}

void tcpLinkSndWaitWritable(TcpLink *link, i32 fd)
{
    SockHandleMst *mst = &link->master->sockMst;
    link->sndWaitWritable.store(true);
    if (sockHandleAddWrite(mst, fd, tcpLinkWritable, link) == nullptr && !sockHandleWatched(mst, fd, true)) {
        // Nothing will say when the socket drains: the worker retries on its next pass.
        link->sndWaitWritable.store(false);
        tcpLinkSndSemPost(link->master);
    }
}

i32 tcpLinkRcvWatch(TcpLink *link)
{
    const i32 fd = link->fd.load();
    const TcpLinkOps *ops = tcpLinkOpsOf(link);
    // What the handshake's last read took off the socket beyond the handshake (a message sent
    // with the peer's last flight) is never reported by the socket: the handler runs at once.
    SockHandle *h = ops->rcvHeld(link) ? sockHandleAddReady(&link->master->sockMst, fd, ops->rcv, link)
                                       : sockHandleAddRead(&link->master->sockMst, fd, ops->rcv, link);
    return h != nullptr ? DF_OK : DF_ERR;
}

// ---------------------------------------------------------------------------------------------
// Workers.

i32 tcpLinkIOThread(void *arg)
{
    auto *master = static_cast<TcpLinkMaster *>(arg);
    {
        TcpLinkPoolGuard pool(master);
        for (TcpLinkListenEntry &entry : master->listen) {
            if (entry.active == 1 && entry.fd >= 0) {
                (void)sockHandleAddRead(&master->sockMst, entry.fd, entry.acceptHandler, master);
            }
        }
    }
    SockHandle handle{};
    while (master->running.load() == 1) {
        if (sockHandleFetch(&master->sockMst, &handle, &master->running) == nullptr) {
            if (master->running.load() == 1) {
                TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 3, "SockHandle Fetch failed.");
            }
            break;
        }
        TCP_LINK_LOG(TCP_LINK_LOG_DEBUG, TCP_LINK_LOGID_TRACE, "Fetch socket handle,fd(%d).", handle.fd);
        (void)sockHandleExec(&handle);
    }
    return DF_OK;
}

i32 tcpLinkSndThread(void *arg)
{
    auto *master = static_cast<TcpLinkMaster *>(arg);
    bool more = false;
    while (master->running.load() == 1) {
        // A post can be spent on a pass that finds its link blocked, and an entry queued while
        // another was being written may have found the link busy: a pass that leaves work
        // behind is followed by another one without waiting.
        if (!more) {
            while (sem_wait(&master->sndSem) != 0 && errno == EINTR) {
            }
        }
        more = false;
        if (master->running.load() != 1) {
            break;
        }
        for (u32 i = 0; i < master->capacity; ++i) {
            TcpLink *link = &master->linkPool[i];
            TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
            // A side killed while blocked holds an entry that only a pass can fail; with nothing
            // else queued it would wait here for ever and its link would never be released.
            const i32 sndState = link->sndState.load();
            // A blocked entry waits for its descriptor to become writable; retrying it on every
            // pass would burn the worker while the peer does not read.
            if (sndState == SND_STATE_BLOCKED && link->sndWaitWritable.load()) {
                continue;
            }
            if (kitIsFifoEmpty(&link->sndFifo) == 0 || sndState == SND_STATE_BLOCKED || sndState == SND_STATE_KILLING) {
                tcpLinkSndEventDrv(link, SND_EV_SEND);
                // Only an entry in progress is written; SEND on a stopped side has already
                // answered its entry.
                if (link->sndState.load() == SND_STATE_SENDING) {
                    master->sndAttempts.fetch_add(1);
                    tcpLinkOpsOf(link)->snd(link);
                }
                more = more || SndWorkLeft(link);
            }
        }
    }
    return DF_OK;
}

// ---------------------------------------------------------------------------------------------
// Client connect.

void linkSetNoDelay(i32 fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 20, "Socket(%d) set no delay failed: errno(%d).", fd, errno);
    }
}

i32 linkClientConnect(const TcpLinkSockAddr *remote, const TcpLinkSockAddr *local)
{
    const i32 fd = socket(remote->sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 4, "Socket failed: fd(%d) errno(%d).", fd, errno);
        return -1;
    }
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 5, "Set socket not block failed: fd(%d) errno(%d).", fd, errno);
        (void)close(fd);
        return -1;
    }
    linkSetNoDelay(fd);
    const auto len = static_cast<socklen_t>(remote->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    if (local != nullptr) {
        const int ret = bind(fd, &local->sa, len);
        if (ret != 0) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 6, "Socket(%d) bind socket failed: ret(%d) errno(%d).", fd, ret,
                         errno);
            (void)close(fd);
            return -1;
        }
    }
    const int ret = connect(fd, &remote->sa, len);
    if (ret != 0 && errno != EINPROGRESS) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 7, "Connect failed: ret(%d) %d.", ret, errno);
        (void)close(fd);
        return -1;
    }
    return fd;
}

void clientConnectProbe(void *arg)
{
    auto *link = static_cast<TcpLink *>(arg);
    rcvStateInit(link);
    sndStateInit(link);
    SockHandleMst *mst = &link->master->sockMst;
    TcpLinkEvent event{};
    void (*linkEvent)(u32, const TcpLinkEvent *) = nullptr;
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        const i32 fd = link->fd.load();
        if (sockHandleAddWrite(mst, fd, clientConnect, link) != nullptr || sockHandleWatched(mst, fd, true)) {
            return;
        }
        // Nothing would ever say how the connect ended: the link fails now instead of staying
        // CONNECTING.
        event = TcpLinkEvent{TCP_LINK_EVENT_CONNECT_FAIL, link->info};
        linkEvent = link->intf.linkEvent;
        ConnectAbort(link);
    }
    if (linkEvent != nullptr) {
        linkEvent(TCP_LINK_ID_NONE, &event);
    }
}

i32 clientConnect(const SockHandle *handle)
{
    auto *link = static_cast<TcpLink *>(handle->context);
    TcpLinkEvent event{};
    void (*linkEvent)(u32, const TcpLinkEvent *) = nullptr;
    bool connected = false;
    const TcpLinkOps *ops = nullptr;
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        const i32 state = link->linkState.load();
        if (link->fd.load() != handle->fd || (state != LINK_STATE_CONNECTING && state != LINK_STATE_KILLING)) {
            return DF_ERR; // the slot moved on since the registration
        }
        // Taken while the slot is still this link's: the host is called outside the lock.
        linkEvent = link->intf.linkEvent;
        ops = tcpLinkOpsOf(link);
        if (linkEvent == nullptr) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 8, "LinkEvent function is NULL.");
            ConnectAbort(link);
            return DF_ERR;
        }
        TcpLinkSockAddr local{};
        socklen_t len = sizeof(local);
        if (getsockname(handle->fd, &local.sa, &len) != 0) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 9, "Get local addr failed, errno(%d).", errno);
            ConnectAbort(link);
            return DF_ERR;
        }
        if (tcpLinkSu2AddrInfo(&link->info.local, &local) != 0) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 10, "Socket addr change to the ipstr failed.");
            ConnectAbort(link);
            return DF_ERR;
        }
        event = TcpLinkEvent{TCP_LINK_EVENT_CONNECT_FAIL, link->info};
        int soError = 0;
        socklen_t soLen = sizeof(soError);
        const int ret = getsockopt(handle->fd, SOL_SOCKET, SO_ERROR, &soError, &soLen);
        int err = errno;
        bool pending = false;
        if (ret == 0 && soError == 0) {
            // No error is not yet a connection: only a peer name says the connect finished.
            TcpLinkSockAddr peer{};
            socklen_t peerLen = sizeof(peer);
            if (getpeername(handle->fd, &peer.sa, &peerLen) == 0) {
                connected = true;
            } else {
                err = errno;
                pending = err == ENOTCONN;
            }
        }
        if (pending && (sockHandleAddWrite(&link->master->sockMst, handle->fd, clientConnect, link) != nullptr ||
                        sockHandleWatched(&link->master->sockMst, handle->fd, true))) {
            return DF_OK; // still connecting: wait for the connect to end
        }
        if (connected) {
            link->localSu = local;
        } else {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 11, "Error(%d) occured on fd(%d) errno(%d).", soError,
                         handle->fd, err);
            ConnectAbort(link);
        }
    }
    if (!connected) {
        linkEvent(TCP_LINK_ID_NONE, &event);
        return DF_ERR;
    }
    ssl_ctx_st *ctx = nullptr;
    ssl_st *ssl = nullptr;
    const i32 got = ops->sessionNew(TCP_LINK_ROLE_CLIENT, &ctx, &ssl);
    if (got != 0) {
        if (got == -1) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 12, "Init tls context failed fd(%d).", handle->fd);
        } else {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 13, "Init tls failed fd (%d).", handle->fd);
        }
        event.event = TCP_LINK_EVENT_TLS_FAIL;
        linkEvent(TCP_LINK_ID_NONE, &event);
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        tcpLinkEventDrv(link, LINK_EV_WRITE_CLOSE);
        return DF_ERR;
    }
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    // The lock was let go while the session was made: a link released meanwhile (its slot perhaps
    // already another link's) must neither keep nor lose the session.
    const i32 state = link->linkState.load();
    if (link->fd.load() != handle->fd || (state != LINK_STATE_CONNECTING && state != LINK_STATE_KILLING)) {
        ops->sessionDrop(ctx, ssl);
        return DF_ERR;
    }
    link->ssl = ssl;
    link->sslCtx = ctx;
    tcpLinkEventDrv(link, LINK_EV_CONNECTED);
    return DF_OK;
}

// ---------------------------------------------------------------------------------------------
// Plain receive and send paths.

i32 tcpLinkRcv(const SockHandle *handle)
{
    auto *link = static_cast<TcpLink *>(handle->context);
    const i32 fd = handle->fd;
    TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
    if (!RcvCurrent(link, handle)) {
        return DF_ERR;
    }
    tcpLinkRcvEventDrv(link, RCV_EV_READABLE);
    if (link->totalBytes <= 0) {
        tcpLinkRcvEventDrv(link, RCV_EV_ERROR);
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 14, "Invalid totalBytes(%d) occur on the fd(%d)", link->totalBytes,
                     fd);
        return DF_ERR;
    }
    // Each round fills one buffer (a header or a body), first from what an earlier read took
    // ahead, then from the socket; it goes on while read-ahead bytes wait, since the socket no
    // longer reports them.
    for (;;) {
        while (link->curRcvPos < link->totalBytes) {
            const i32 need = link->totalBytes - link->curRcvPos;
            const i32 staged = link->rcvStageEnd - link->rcvStageStart;
            if (staged > 0) {
                const i32 n = std::min(need, staged);
                std::memcpy(link->rcvBuf + link->curRcvPos, link->rcvStage + link->rcvStageStart,
                            static_cast<size_t>(n));
                link->curRcvPos += n;
                link->rcvStageStart += n;
                continue;
            }
            // A long body goes straight into the host's buffer; anything shorter is read with
            // what follows it.
            const bool direct = need >= TCP_LINK_RCV_STAGE;
            i32 done = 0;
            const IoStatus status = direct ? PlainRecv(fd, link->rcvBuf + link->curRcvPos, need, &done)
                                           : PlainRecv(fd, link->rcvStage, TCP_LINK_RCV_STAGE, &done);
            switch (status) {
            case IoStatus::Ok:
                if (direct) {
                    link->curRcvPos += done;
                } else {
                    link->rcvStageStart = 0;
                    link->rcvStageEnd = done;
                }
                break;
            case IoStatus::Again:
                tcpLinkRcvEventDrv(link, RCV_EV_WOULD_BLOCK);
                RcvRewatch(link, fd, tcpLinkRcv);
                return DF_OK;
            case IoStatus::Closed:
            case IoStatus::Error:
                LogLinkErrno(link, fd, errno);
                tcpLinkRcvEventDrv(link, RCV_EV_ERROR);
                return DF_OK;
            }
        }
        tcpLinkRcvEventDrv(link, RCV_EV_COMPLETE);
        const i32 state = link->rcvState.load();
        if ((state != RCV_STATE_HDR_PENDING && state != RCV_STATE_DATA_PENDING) ||
            link->rcvStageEnd == link->rcvStageStart) {
            RcvRewatch(link, fd, tcpLinkRcv);
            return DF_OK;
        }
        tcpLinkRcvEventDrv(link, RCV_EV_READABLE);
        if (link->totalBytes <= 0) {
            tcpLinkRcvEventDrv(link, RCV_EV_ERROR);
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 14, "Invalid totalBytes(%d) occur on the fd(%d)",
                         link->totalBytes, fd);
            return DF_ERR;
        }
    }
}

void tcpLinkSnd(TcpLink *link)
{
    // Every record is written before ERROR is raised: from then on the executor may end the
    // link and clear what the record would show.
    const i32 fd = link->fd.load();
    if (link->sndTotalBytes <= 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 15, "Invalid totalBytes(%d) occur on the fd(%d).",
                     link->sndTotalBytes, fd);
        tcpLinkSndEventDrv(link, SND_EV_ERROR);
        return;
    }
    if (link->curSndPos < 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 16, "Invalid curSndPos(%d) occur on the fd(%d).", link->curSndPos, fd);
        tcpLinkSndEventDrv(link, SND_EV_ERROR);
        return;
    }
    while (link->curSndPos < link->sndTotalBytes) {
        i32 done = 0;
        switch (PlainSend(link, fd, &done)) {
        case IoStatus::Ok:
            link->curSndPos += done;
            break;
        case IoStatus::Again:
            tcpLinkSndEventDrv(link, SND_EV_WOULD_BLOCK);
            tcpLinkSndWaitWritable(link, fd);
            return;
        case IoStatus::Closed:
        case IoStatus::Error: {
            LogLinkErrno(link, fd, errno);
            tcpLinkSndEventDrv(link, SND_EV_ERROR);
            return;
        }
        }
    }
    tcpLinkSndEventDrv(link, SND_EV_DONE);
}

void tcpLinkSndBuf(u32 linkId, const TcpLinkSndEntry *entry)
{
    if (entry == nullptr) {
        return;
    }
    TcpLink *link = tcpLinkPeekByLinkId(linkId);
    if (link == nullptr) {
        if (entry->sendCallback != nullptr) {
            entry->sendCallback(linkId, entry->sendContext, -1);
        }
        return;
    }
    bool queued = false;
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        const u32 current = link->linkId.load();
        const i32 state = link->linkState.load();
        if (current != linkId) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 17, "LinkId(%08x) find linkId(%08x).", linkId, current);
        } else if (entry->len == 0) {
            // An empty entry has nothing to write and would only fail the link's send side.
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 21, "LinkId(%08x) refuses an empty entry.", linkId);
        } else if (state != LINK_STATE_READY) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 18, "LinkId(%08x) state(%d) invalid, need state(%d).", linkId,
                         state, static_cast<i32>(LINK_STATE_READY));
        } else if (kitFifoEnque(entry, &link->sndFifo) != 0) {
            TCP_LINK_LOG(TCP_LINK_LOG_ERROR, kLogIdIo + 19, "LinkId(%08x) snd fifo full queue_length(%u).", linkId,
                         KIT_FIFO_SLOTS);
        } else {
            queued = true;
        }
    }
    if (!queued) {
        if (entry->sendCallback != nullptr) {
            entry->sendCallback(linkId, entry->sendContext, -1);
        }
        return;
    }
    if (!SndDirect(link)) {
        tcpLinkSndSemPost(link->master);
    }
}
