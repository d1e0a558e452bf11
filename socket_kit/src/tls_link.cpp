// TLS links: the handshake wrappers and their sequences on the receive worker, TLS record I/O,
// the authentication timers with their thread TLS_TIMER, the start-up of the TLS layer and the
// certificate events. Contexts and verification are in tls_ctx.cpp, tls_crl.cpp and tls_ctx_pool.cpp.
//
// Every OpenSSL call on a link's handle is made under the link's sslLock, whichever of the link's
// own locks the caller holds, because the receive worker reads while the send worker writes.
#include "tls_link.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bounded_str.h"
#include "log/df_log.h"
#include "lvos.h"
#include "tcp_link_fsm.h"
#include "tcp_link_io.h"
#include "tls_ctx.h"
#include "tls_ctx_pool.h"
#include "tls_link_internal.h"
#include "tls_link_private.h"
#include "tls_link_state.h"

constinit TlsLinkState g_tlsLinkState;

namespace {

using TimerGuard = TlsSpinGuard;
TlsLinkState &s_state = g_tlsLinkState;


void TimersClear()
{
    TimerGuard guard(s_state.timerLock);
    for (TlsAuthTimer &timer : s_state.authTimers) {
        timer = TlsAuthTimer{};
    }
}

// TLS_TIMER sleeps while no handshake is under way: an added timer or the kit's stop wakes it.
// The wait is bounded all the same, so a lost wake-up costs a second, not a hang.
// Not in the layer's state record: a condition variable cannot be constant-initialised.
struct TimerWake {
    std::mutex mu;
    std::condition_variable cv;
    bool kick = false; // under mu
};
TimerWake s_timerWake;
constexpr auto kTimerIdleWait = std::chrono::seconds(1);

bool AnyTimerBusy()
{
    TimerGuard guard(s_state.timerLock);
    for (const TlsAuthTimer &timer : s_state.authTimers) {
        if (timer.fd >= 0) {
            return true;
        }
    }
    return false;
}

void TimerKick()
{
    {
        std::lock_guard<std::mutex> lock(s_timerWake.mu);
        s_timerWake.kick = true;
    }
    s_timerWake.cv.notify_one();
}

// One tick: counts down every busy entry; an entry reaching 0 has its descriptor shut down and is
// freed. Shutting down rather than closing keeps the descriptor number the link's until its
// release closes it, so the release can never close a number reused meanwhile; and it is done
// under the timer lock because a release deletes the entry before closing the descriptor.
void TimerTick()
{
    i32 expired[TCP_TLS_AUTH_TIMER_NUM];
    u32 nExpired = 0;
    {
        TimerGuard guard(s_state.timerLock);
        for (TlsAuthTimer &timer : s_state.authTimers) {
            if (timer.fd < 0 || --timer.count > 0) {
                continue;
            }
            (void)shutdown(timer.fd, SHUT_RDWR);
            expired[nExpired++] = timer.fd;
            timer = TlsAuthTimer{};
        }
    }
    for (u32 i = 0; i < nExpired; ++i) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_TIMER, "Tls link fd(%d) auth timeout.", expired[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Result mapping.

// OpenSSL 3 reports a peer that closed without a closing alert as an SSL error, where the 1.1
// line reported a system-call failure with nothing queued; the kit keeps the older meaning, so
// a vanished peer (or a descriptor shut down by the timer) ends a link as a socket failure.
bool UnexpectedEof()
{
    const unsigned long err = ERR_peek_error();
    return ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

i32 ClosedCode(const SSL *ssl, int err)
{
    if (tcpTlsRateAllow(&s_state.limits.closed)) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "connection closed in fd(%d) errno(%d).", SSL_get_fd(ssl), err);
    }
    return err == EINTR || err == EAGAIN ? TCP_TLS_ERR_RETRY : TCP_TLS_ERR_SYSCALL;
}

// The one place that turns an OpenSSL result into a kit code. err is errno right after the call.
i32 tcpTlsLinkGetError(const SSL *ssl, int ret, int err)
{
    const int sslErr = SSL_get_error(ssl, ret);
    switch (sslErr) {
    case SSL_ERROR_NONE:
        return TCP_TLS_OK;
    case SSL_ERROR_WANT_READ:
        return TCP_TLS_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return TCP_TLS_WANT_WRITE;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() != 0) {
            return TCP_TLS_ERR_SYSCALL;
        }
        return ClosedCode(ssl, err);
    case SSL_ERROR_SSL:
        if (UnexpectedEof()) {
            return ClosedCode(ssl, 0);
        }
        break;
    default:
        break;
    }
    if (tcpTlsRateAllow(&s_state.limits.internal)) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "Tls internal error: %d.", sslErr);
    }
    return TCP_TLS_ERR_SSL;
}

using HandshakeFn = int (*)(SSL *ssl);

i32 HandshakeStep(SSL *ssl, HandshakeFn fn)
{
    ERR_clear_error();
    errno = 0;
    const int ret = fn(ssl);
    const int err = errno;
    if (SSL_is_init_finished(ssl) != 0) {
        return TCP_TLS_OK;
    }
    return tcpTlsLinkGetError(ssl, ret, err);
}

// An interrupted call is made again at once, a bounded number of times.
constexpr u32 kRetryMax = 64;

// ---------------------------------------------------------------------------------------------
// Link helpers.

// "TcpTlsLink(remote:port local:port) fd(n) ..." records all share this prefix's arguments.
#define TLS_LINK_ARGS(link, fd)                                                                            \
    (link)->info.remote.addr, static_cast<u32>((link)->info.remote.port), (link)->info.local.addr,           \
        static_cast<u32>((link)->info.local.port), (fd)

// The registration still belongs to the slot's descriptor and its receive side runs.
// Caller holds the receive lock.
bool RcvCurrent(const TcpLink *link, const SockHandle *handle)
{
    const i32 state = link->rcvState.load();
    return link->fd.load() == handle->fd && state != RCV_STATE_ERROR && state != RCV_STATE_IDLE;
}

// Caller holds the receive lock. A registration that fails stops the receive side: nobody would
// read from the link again.
void RcvRewatch(TcpLink *link, i32 fd)
{
    if (link->rcvState.load() == RCV_STATE_ERROR) {
        return;
    }
    SockHandleMst *mst = &link->master->sockMst;
    if (sockHandleAddRead(mst, fd, tlsLinkRcv, link) == nullptr && !sockHandleWatched(mst, fd, false)) {
        tcpLinkRcvEventDrv(link, RCV_EV_KILL);
    }
}

// OpenSSL needs the socket to take bytes before it can go on: handler continues when the
// descriptor becomes writable. False when nothing could be registered.
bool WatchWritable(TcpLink *link, i32 fd, SockHandleFn handler)
{
    SockHandleMst *mst = &link->master->sockMst;
    link->rcvWantWrite.store(handler);
    if (sockHandleAddWrite(mst, fd, tcpLinkWritable, link) != nullptr || sockHandleWatched(mst, fd, true)) {
        return true;
    }
    link->rcvWantWrite.store(nullptr);
    return false;
}

bool HasBuffered(TcpLink *link)
{
    std::lock_guard<std::mutex> ssl(link->sslLock);
    return link->ssl != nullptr && (SSL_pending(link->ssl) > 0 || SSL_has_pending(link->ssl) != 0);
}

// Which side a handshake handler drives, with what differs between them.
struct HandshakeSide {
    i32 checkState;                   // LINK_STATE_CLIENT_CHECK or LINK_STATE_SERVER_CHECK
    HandshakeFn step;                 // SSL_connect or SSL_accept
    SockHandleFn again;               // this handler, registered again on want-read
    RateLimiter *authingLimit;    // null: not rate-limited
    RateLimiter *failedLimit;     // null: not rate-limited
    bool client;                      // clients report a failure to the host
};

bool Allowed(RateLimiter *limit)
{
    return limit == nullptr || tcpTlsRateAllow(limit);
}

// One step, repeated while it was only interrupted. Wanting to write is handed back: the caller
// waits for writability rather than retrying on the only handler thread. Caller holds the link
// lock.
i32 HandshakeRun(TcpLink *link, HandshakeFn fn)
{
    i32 code = TCP_TLS_ERR_RETRY;
    for (u32 i = 0; i < kRetryMax && code == TCP_TLS_ERR_RETRY; ++i) {
        std::lock_guard<std::mutex> ssl(link->sslLock);
        code = HandshakeStep(link->ssl, fn);
    }
    return code;
}

// The receive side starts (and watches the descriptor with tlsLinkRcv) on the executor: it comes
// after the receive initialisation a server link queued, and no thread holds the link lock and
// the receive lock together.
void QueueRcvStart(TcpLink *link)
{
    TCP_LINK_ASYNC_OR_LOG(rcvSelectIdle2Pending, link, TCP_TLS_LOGID_LINK,
                          "TcpLinkServerCheckOk add to Aysnc execute failed.");
}

// Read handler of both handshakes.
i32 HandshakeContinue(const SockHandle *handle, const HandshakeSide &side)
{
    auto *link = static_cast<TcpLink *>(handle->context);
    const i32 fd = handle->fd;
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    const i32 state = link->linkState.load();
    if (link->fd.load() != fd || link->ssl == nullptr || (state != side.checkState && state != LINK_STATE_KILLING)) {
        return DF_ERR; // the slot moved on since the registration
    }
    if (state == LINK_STATE_KILLING) {
        // Deleted while authenticating: the handshake has no one left to serve.
        tcpLinkEventDrv(link, LINK_EV_CHECK_FAIL);
        return DF_OK;
    }
    TcpLinkEvent event{TCP_LINK_EVENT_TLS_FAIL, link->info};
    const i32 code = HandshakeRun(link, side.step);
    if (code == TCP_TLS_WANT_WRITE) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_LINK, "Tls linkId(%u) want to write.", link->linkId.load());
        if (WatchWritable(link, fd, side.again)) {
            return DF_OK;
        }
    } else if (code == TCP_TLS_WANT_READ) {
        if (Allowed(side.authingLimit)) {
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_LINK, "TcpTlsLink(%s:%u %s:%u) fd(%d) is authenticating.",
                    TLS_LINK_ARGS(link, fd));
        }
        // Registered before the link lock goes, so a release cannot slip in between and leave a
        // registration behind on a descriptor number that is then reused.
        if (sockHandleAddRead(&link->master->sockMst, fd, side.again, link) != nullptr) {
            return DF_OK;
        }
    } else if (code == TCP_TLS_OK) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_LINK, "TcpTlsLink(%s:%u %s:%u) fd(%d) authorized.",
                TLS_LINK_ARGS(link, fd));
        tcpLinkEventDrv(link, LINK_EV_CHECK_OK);
        QueueRcvStart(link);
        return DF_OK;
    }
    if (Allowed(side.failedLimit)) {
        if (side.client) {
            TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_LINK, "TtcpTlsLink(%s:%u %s:%u) fd(%d) authentication failed.",
                    TLS_LINK_ARGS(link, fd));
        } else {
            TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_LINK, "TcpTlsLink(%s:%u %s:%u) fd(%d) authentication failed.",
                    TLS_LINK_ARGS(link, fd));
        }
    }
    if (side.client && link->intf.linkEvent != nullptr) {
        event.event = code == TCP_TLS_ERR_SYSCALL ? TCP_LINK_EVENT_CONNECT_FAIL : TCP_LINK_EVENT_TLS_FAIL;
        link->intf.linkEvent(TCP_LINK_ID_NONE, &event);
    }
    tcpLinkEventDrv(link, LINK_EV_CHECK_FAIL);
    return DF_ERR;
}

constexpr HandshakeSide kClientSide{LINK_STATE_CLIENT_CHECK, SSL_connect, tcpTlsLinkConnect, &s_state.limits.connAuthing,
                                    &s_state.limits.connFailed, true};
constexpr HandshakeSide kServerSide{LINK_STATE_SERVER_CHECK, SSL_accept, tlsLinkAccept, nullptr, nullptr, false};

// Takes a timer for the link's descriptor and attaches it to the handle. Caller holds the link
// lock.
void AuthBegin(TcpLink *link, i32 fd)
{
    link->authTimer = tcpTlsLinkAuthTimerAdd(fd);
    std::lock_guard<std::mutex> ssl(link->sslLock);
    tcpTlsAtachFd(link->ssl, fd);
}

// Copies one text field of the host's record, cut to its field size.
void CopyField(char (&out)[TCP_TLS_TEXT_LEN], const char (&in)[TCP_TLS_TEXT_LEN])
{
    (void)memcpy_s(out, sizeof(out), in, sizeof(in));
    out[TCP_TLS_TEXT_LEN - 1] = '\0';
}

// The host's record with every text field surely terminated.
TcpTlsCertInfo Terminated(const TcpTlsCertInfo &in)
{
    TcpTlsCertInfo out{};
    CopyField(out.caFile, in.caFile);
    CopyField(out.certFile, in.certFile);
    CopyField(out.keyFile, in.keyFile);
    CopyField(out.keyPasswd, in.keyPasswd);
    CopyField(out.cipherList, in.cipherList);
    CopyField(out.crlFile, in.crlFile);
    out.type = in.type;
    return out;
}

// The password's copy is wiped when the event is done with it.
struct WipedCertInfo {
    TcpTlsCertInfo info;
    ~WipedCertInfo() { OPENSSL_cleanse(&info, sizeof(info)); }
};

i32 InstallNew(u32 event, const TcpTlsCertInfo &info)
{
    const TcpTlsCtxInfo clientReq{TCP_TLS_ROLE_CLIENT, info.caFile,     info.certFile, info.keyFile,
                                  info.keyPasswd,      info.cipherList, info.crlFile};
    TlsSslCtxPtr client(_tcpTlsInitCtx(&clientReq));
    if (client == nullptr) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_EVENT, "Ssl_clnt_ctx init failed: ca(%s) cert(%s) File(%s).",
                info.caFile, info.certFile, info.keyFile);
        return TCP_TLS_EVENT_FAILED;
    }
    TcpTlsCtxInfo serverReq = clientReq;
    serverReq.role = TCP_TLS_ROLE_SERVER;
    TlsSslCtxPtr server(_tcpTlsInitCtx(&serverReq));
    if (server == nullptr) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_EVENT, "Ssl_svr_ctx init failed: ca(%s) cert(%s) File(%s).",
                info.caFile, info.certFile, info.keyFile);
        return TCP_TLS_EVENT_FAILED;
    }
    i32 installed = 0;
    if (event == EVENT_TLS_CERT_REPLACE) {
        DF_LOG(DF_LOG_INFO, "EVENT_TLS_CERT_REPLACE = ev, type(%u).", info.type);
        installed = tcpTlsPriCtxSet(client.get(), server.get(), info.type);
    } else {
        DF_LOG(DF_LOG_INFO, "EVENT_TLS_CERT_INIT = ev, type(%u).", info.type);
        installed = tcpTlsPriCtxSetbyType(client.get(), server.get(), info.type);
    }
    if (installed != 1) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_EVENT, "Ssl_ctx put in the pool failed: ca(%s) cert(%s) File(%s).",
                info.caFile, info.certFile, info.keyFile);
        return TCP_TLS_EVENT_FAILED; // both new contexts are freed here
    }
    // The pool owns them now.
    (void)client.release();
    (void)server.release();
    DF_LOG(DF_LOG_INFO, "Ssl_ctx replace success: ca(%s) cert(%s) File(%s).", info.caFile, info.certFile,
           info.keyFile);
    return DF_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start-up.

i32 tcpTlsLinkCommInit(void)
{
    if (tcpTlsCtxPoolInit() != DF_OK) {
        return DF_ERR;
    }
    TimersClear();
    TcpLinkMaster *master = linkMasterGet();
    if (tcpLinkThreadCreate("TLS_TIMER", TcpLinkThread::TlsTimer, _tcpLinkTimerLoop, master) != DF_OK) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_TIMER, "Creat TLS_TIMER failed.");
        return DF_ERR;
    }
    return DF_OK;
}

void tcpTlsLinkCommExit(void)
{
    tcpTlsCtxPoolExit();
}

void tcpTlsSetCertType(u32 certType)
{
    s_state.certType.store(certType, std::memory_order_relaxed);
}

u32 tcpTlsGetCertType(void)
{
    return s_state.certType.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Thin wrappers.

SSL *tcpTlsInit(SSL_CTX *ctx)
{
    return ctx != nullptr ? SSL_new(ctx) : nullptr;
}

SSL *tcpTlsInitClient(SSL_CTX *ctx)
{
    SSL *ssl = tcpTlsInit(ctx);
    if (ssl != nullptr && tcpTlsGetCertType() == TCP_TLS_CERT_TYPE_SNI) {
        tcpTlsClientSetSni(ssl);
    }
    return ssl;
}

void tcpTlsExit(SSL *ssl)
{
    SSL_free(ssl); // null is ignored
}

void tcpTlsAtachFd(SSL *ssl, i32 fd)
{
    (void)SSL_set_fd(ssl, fd);
}

i32 tcpTlsPending(SSL *ssl)
{
    return SSL_pending(ssl);
}

i32 tcpTlsClntAuth(SSL *ssl)
{
    return HandshakeStep(ssl, SSL_connect);
}

i32 tcpTlsSvrAuth(SSL *ssl)
{
    return HandshakeStep(ssl, SSL_accept);
}

i32 tcpTlsRead(SSL *ssl, void *buf, i32 len)
{
    i32 code = TCP_TLS_ERR_RETRY;
    for (u32 i = 0; i < kRetryMax && code == TCP_TLS_ERR_RETRY; ++i) {
        ERR_clear_error();
        errno = 0;
        const int ret = SSL_read(ssl, buf, len);
        if (ret > 0) {
            return ret;
        }
        code = tcpTlsLinkGetError(ssl, ret, errno);
    }
    return code;
}

i32 tcpTlsWrite(SSL *ssl, const void *buf, i32 len)
{
    i32 code = TCP_TLS_ERR_RETRY;
    for (u32 i = 0; i < kRetryMax && code == TCP_TLS_ERR_RETRY; ++i) {
        ERR_clear_error();
        errno = 0;
        const int ret = SSL_write(ssl, buf, len);
        if (ret > 0) {
            return ret;
        }
        code = tcpTlsLinkGetError(ssl, ret, errno);
    }
    return code;
}

// ---------------------------------------------------------------------------------------------
// Authentication timers.

namespace {

u32 TimerAdd(i32 fd)
{
    TimerGuard guard(s_state.timerLock);
    for (u32 i = 0; i < TCP_TLS_AUTH_TIMER_NUM; ++i) {
        if (s_state.authTimers[i].fd < 0) {
            s_state.authTimers[i] = TlsAuthTimer{fd, TCP_TLS_AUTH_TIMER_COUNT};
            return i;
        }
    }
    return TCP_TLS_AUTH_TIMER_NUM;
}

} // namespace

u32 tcpTlsLinkAuthTimerAdd(i32 fd)
{
    const u32 index = TimerAdd(fd);
    if (index < TCP_TLS_AUTH_TIMER_NUM) {
        TimerKick();
    }
    return index;
}

void tcpTlsLinkAuthTimerDel(u32 index, i32 fd)
{
    if (index >= TCP_TLS_AUTH_TIMER_NUM) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_TIMER, "Invalid timerId(%u).", index);
        return;
    }
    TimerGuard guard(s_state.timerLock);
    if (fd == TCP_TLS_AUTH_ANY_FD || s_state.authTimers[index].fd == fd) {
        s_state.authTimers[index] = TlsAuthTimer{};
    }
}

i32 _tcpLinkTimerLoop(void *arg)
{
    auto *master = static_cast<TcpLinkMaster *>(arg);
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(TCP_TLS_AUTH_TICK_MS);
    const auto stopping = [master] { return master->asyncExec.running.load() != 1; };
    // Ticks stay on one grid from the start, so a timer added between two ticks sees its first
    // tick within one period, as when the loop ticked without pause.
    auto next = Clock::now() + kTick;
    // The executor runs from master creation until the kit is stopped; in service it never stops.
    while (!stopping()) {
        std::unique_lock<std::mutex> lock(s_timerWake.mu);
        if (!AnyTimerBusy()) {
            (void)s_timerWake.cv.wait_for(lock, kTimerIdleWait, [&] { return s_timerWake.kick || stopping(); });
            s_timerWake.kick = false;
            lock.unlock();
            if (const auto now = Clock::now(); next <= now) {
                next += (now - next) / kTick * kTick + kTick;
            }
            continue;
        }
        s_timerWake.kick = false;
        (void)s_timerWake.cv.wait_until(lock, next, stopping);
        lock.unlock();
        if (stopping() || Clock::now() < next) {
            continue;
        }
        next += kTick;
        TimerTick();
    }
    return DF_OK;
}

void tcpTlsTimerWake(void)
{
    {
        std::lock_guard<std::mutex> lock(s_timerWake.mu);
        s_timerWake.kick = true;
    }
    s_timerWake.cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The kit's TLS hooks.

i32 tlsLinkSslNew(i32 role, SSL_CTX **ctx, SSL **ssl)
{
    *ctx = nullptr;
    *ssl = nullptr;
    const bool client = role == TCP_LINK_ROLE_CLIENT;
    SSL_CTX *got = tcpTlsInitCtx(client ? TCP_TLS_ROLE_CLIENT : TCP_TLS_ROLE_SERVER);
    if (got == nullptr) {
        return -1;
    }
    SSL *handle = client ? tcpTlsInitClient(got) : tcpTlsInit(got);
    if (handle == nullptr) {
        tcpTlsExitCtx(got);
        return -2;
    }
    *ctx = got;
    *ssl = handle;
    return 0;
}

void tlsLinkSslFree(SSL_CTX *ctx, SSL *ssl)
{
    tcpTlsExit(ssl);
    tcpTlsExitCtx(ctx);
}

void tlsLinkAuthTimerDel(TcpLink *link)
{
    if (link->authTimer == TCP_TLS_AUTH_TIMER_NONE) {
        return;
    }
    tcpTlsLinkAuthTimerDel(link->authTimer, link->fd.load());
    link->authTimer = TCP_TLS_AUTH_TIMER_NONE;
}

void tlsLinkRelease(TcpLink *link)
{
    SSL *ssl = nullptr;
    {
        std::lock_guard<std::mutex> guard(link->sslLock);
        ssl = link->ssl;
        link->ssl = nullptr;
    }
    tlsLinkSslFree(link->sslCtx, ssl);
    link->sslCtx = nullptr;
    link->authTimer = TCP_TLS_AUTH_TIMER_NONE;
}

void tlsLinkClientStart(TcpLink *link)
{
    const i32 fd = link->fd.load();
    AuthBegin(link, fd);
    const i32 code = HandshakeRun(link, SSL_connect);
    if (code == TCP_TLS_WANT_WRITE) {
        if (WatchWritable(link, fd, tcpTlsLinkConnect)) {
            return;
        }
    } else if (code == TCP_TLS_WANT_READ) {
        if (tcpTlsRateAllow(&s_state.limits.startAuthing)) {
            TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_LINK, "TcpTlsLink(%s:%u %s:%u) fd(%d) is authenticating.",
                    TLS_LINK_ARGS(link, fd));
        }
        if (sockHandleAddRead(&link->master->sockMst, fd, tcpTlsLinkConnect, link) != nullptr) {
            return;
        }
    } else if (code == TCP_TLS_OK) {
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_LINK, "TcpTlsLink(%s:%u %s:%u) fd(%d) is authorized.",
                TLS_LINK_ARGS(link, fd));
        QueueRcvStart(link);
        TCP_LINK_ASYNC_OR_LOG(tcpLinkClntCheckOk, link, TCP_TLS_LOGID_LINK,
                              "TcpLinkServerCheckOk add to Aysnc execute failed.");
        return;
    }
    if (tcpTlsRateAllow(&s_state.limits.startFailed)) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_LINK, "TcpTlsLink(%s:%u %s:%u) fd(%d) authentication failed.",
                TLS_LINK_ARGS(link, fd));
    }
    if (link->intf.linkEvent != nullptr) {
        const TcpLinkEvent event{TCP_LINK_EVENT_TLS_FAIL, link->info};
        link->intf.linkEvent(TCP_LINK_ID_NONE, &event);
    }
    TCP_LINK_ASYNC_OR_LOG(tcpLinkClntCheckFail, link, TCP_TLS_LOGID_LINK,
                          "TcpLinkServerCheckOk add to Aysnc execute failed.");
}

void tlsLinkServerStart(TcpLink *link)
{
    const i32 fd = link->fd.load();
    AuthBegin(link, fd);
    if (sockHandleAddRead(&link->master->sockMst, fd, tlsLinkAccept, link) == nullptr) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_LINK, "TcpTlsLink(%s:%u %s:%u) fd(%d) authentication failed.",
                TLS_LINK_ARGS(link, fd));
        TCP_LINK_ASYNC_OR_LOG(tcpLinkClntCheckFail, link, TCP_TLS_LOGID_LINK,
                              "TcpLinkServerCheckOk add to Aysnc execute failed.");
    }
}

i32 tcpTlsLinkConnect(const SockHandle *handle)
{
    return HandshakeContinue(handle, kClientSide);
}

i32 tlsLinkAccept(const SockHandle *handle)
{
    return HandshakeContinue(handle, kServerSide);
}

// ---------------------------------------------------------------------------------------------
// Record I/O.

i32 tlsLinkRcv(const SockHandle *handle)
{
    auto *link = static_cast<TcpLink *>(handle->context);
    const i32 fd = handle->fd;
    TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
    if (!RcvCurrent(link, handle)) {
        return DF_ERR;
    }
    // A send that waits for the peer's bytes (OpenSSL wanted to read while writing) may go on
    // now that bytes came in.
    if (link->sndWaitWritable.exchange(false)) {
        tcpLinkSndSemPost(link->master);
    }
    // One record may carry several messages, and what OpenSSL has already taken off the socket
    // waits in its buffers where the readiness set cannot see it: the loop goes on while OpenSSL
    // holds bytes. Each round takes at least a header's worth out, so it ends with the buffer.
    for (;;) {
        tcpLinkRcvEventDrv(link, RCV_EV_READABLE);
        if (link->ssl == nullptr) {
            TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "Tls-connection(%u) has null ssl.", link->linkId.load());
            tcpLinkRcvEventDrv(link, RCV_EV_ERROR);
            return DF_ERR;
        }
        if (link->totalBytes < 1) {
            TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "Invalid totalBytes(%d) occur on the fd(%d).",
                    link->totalBytes, fd);
            tcpLinkRcvEventDrv(link, RCV_EV_ERROR);
            return DF_ERR;
        }
        if (link->curRcvPos < 0) {
            TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "Invalid curRcvPos(%d) occur on the fd(%d).",
                    link->curRcvPos, fd);
            tcpLinkRcvEventDrv(link, RCV_EV_ERROR);
            return DF_ERR;
        }
        while (link->curRcvPos < link->totalBytes) {
            i32 code;
            int err;
            {
                std::lock_guard<std::mutex> ssl(link->sslLock);
                code = tcpTlsRead(link->ssl, link->rcvBuf + link->curRcvPos, link->totalBytes - link->curRcvPos);
                err = errno;
            }
            if (code > 0) {
                link->curRcvPos += code;
            } else if (code == TCP_TLS_WANT_READ || code == TCP_TLS_OK) {
                tcpLinkRcvEventDrv(link, RCV_EV_WOULD_BLOCK);
                RcvRewatch(link, fd);
                return DF_OK;
            } else if (code == TCP_TLS_WANT_WRITE) {
                // The socket must take bytes first: the read goes on when it can, and the receive
                // worker serves the other links meanwhile.
                tcpLinkRcvEventDrv(link, RCV_EV_WOULD_BLOCK);
                if (!WatchWritable(link, fd, tlsLinkRcv)) {
                    tcpLinkRcvEventDrv(link, RCV_EV_KILL);
                }
                return DF_OK;
            } else {
                TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO,
                        "Link(%u): fd(%d) localIp(%s) remoteIp(%s) errno(%d) SSL_error(%d).", link->linkId.load(), fd,
                        link->info.local.addr, link->info.remote.addr, err, code);
                tcpLinkRcvEventDrv(link, RCV_EV_ERROR);
                return DF_OK;
            }
        }
        tcpLinkRcvEventDrv(link, RCV_EV_COMPLETE);
        const i32 state = link->rcvState.load();
        if ((state != RCV_STATE_HDR_PENDING && state != RCV_STATE_DATA_PENDING) || !HasBuffered(link)) {
            RcvRewatch(link, fd);
            return DF_OK;
        }
    }
}

bool tlsLinkRcvHeld(TcpLink *link)
{
    return HasBuffered(link);
}

void tlsLinkSnd(TcpLink *link)
{
    // Every record is written before ERROR is raised: from then on the executor may end the
    // link and clear what the record would show.
    const i32 fd = link->fd.load();
    if (link->ssl == nullptr) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "Tls-connection(%u) has null ssl.", link->linkId.load());
        tcpLinkSndEventDrv(link, SND_EV_ERROR);
        return;
    }
    if (link->sndTotalBytes <= 0) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "Invalid totalBytes(%d) occur on the fd(%d).",
                link->sndTotalBytes, fd);
        tcpLinkSndEventDrv(link, SND_EV_ERROR);
        return;
    }
    if (link->curSndPos < 0) {
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "Invalid curSndPos(%d) occur on the fd(%d).", link->curSndPos,
                fd);
        tcpLinkSndEventDrv(link, SND_EV_ERROR);
        return;
    }
    while (link->curSndPos < link->sndTotalBytes) {
        i32 code;
        int err;
        {
            std::lock_guard<std::mutex> ssl(link->sslLock);
            // On a retry after WANT_WRITE the same bytes are offered again, as OpenSSL requires.
            code = tcpTlsWrite(link->ssl, link->sndBuf + link->curSndPos, link->sndTotalBytes - link->curSndPos);
            err = errno;
        }
        if (code > 0) {
            link->curSndPos += code;
        } else if (code == TCP_TLS_OK) {
            continue;
        } else if (code == TCP_TLS_WANT_WRITE) {
            tcpLinkSndEventDrv(link, SND_EV_WOULD_BLOCK);
            tcpLinkSndWaitWritable(link, fd);
            return;
        } else if (code == TCP_TLS_WANT_READ) {
            // Bytes from the peer must come first: the read handler wakes the worker.
            tcpLinkSndEventDrv(link, SND_EV_WOULD_BLOCK);
            link->sndWaitWritable.store(true);
            return;
        } else {
            TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_IO, "Link(%u): fd(%d) localIp(%s) remoteIp(%s) errno(%d).",
                    link->linkId.load(), fd, link->info.local.addr, link->info.remote.addr, err);
            tcpLinkSndEventDrv(link, SND_EV_ERROR);
            return;
        }
    }
    tcpLinkSndEventDrv(link, SND_EV_DONE);
}

// ---------------------------------------------------------------------------------------------
// Certificate events.

i32 tlsCertEventHandle(u32 event, const TcpTlsCertInfo *info)
{
    switch (event) {
    case EVENT_TLS_CERT_REPLACE:
    case EVENT_TLS_CERT_INIT: {
        if (info == nullptr) {
            TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_EVENT, "Event(EVENT_TLS_CERT_REPLACE) but with no cert info.");
            return TCP_TLS_EVENT_FAILED;
        }
        const WipedCertInfo copy{Terminated(*info)};
        return InstallNew(event, copy.info);
    }
    case EVENT_TLS_CERT_INVALID:
        if (info != nullptr) {
            tcpTlsPriCtxSetInvalid(info->type);
        } else {
            // The agent sends no record: whatever slot links could take from is withdrawn.
            for (u32 type = 0; type < TCP_TLS_CTX_SLOT_NUM; ++type) {
                tcpTlsPriCtxSetInvalid(type);
            }
        }
        TLS_LOG(TCP_LINK_LOG_INFO, TCP_TLS_LOGID_EVENT, "Ssl_ctx is set invalid.");
        return DF_OK;
    default:
        TLS_LOG(TCP_LINK_LOG_ERROR, TCP_TLS_LOGID_EVENT, "Unrecognised event(%d).", static_cast<i32>(event));
        return DF_OK;
    }
}

