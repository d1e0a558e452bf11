// Provisional stand-ins for the TLS side of links: the handshake, TLS record I/O and the
// authentication timer arrive with the TLS link work. Until then a TLS link cannot come up: its
// set-up reports that no context is available, its reads fail and its writes fail their entry,
// so every TLS link ends through the ordinary failure paths and every entry is answered.
#include "tcp_link_internal.h"

i32 tcpTlsLinkCommInit(void)
{
    return DF_OK;
}

void tlsLinkClientStart(TcpLink *link)
{
    (void)link;
}

void tlsLinkServerStart(TcpLink *link)
{
    (void)link;
}

void tlsLinkAuthTimerDel(TcpLink *link)
{
    (void)link;
}

void tlsLinkRelease(TcpLink *link)
{
    link->ssl = nullptr;
    link->sslCtx = nullptr;
}

i32 tlsLinkSslNew(i32 role, ssl_ctx_st **ctx, ssl_st **ssl)
{
    (void)role;
    *ctx = nullptr;
    *ssl = nullptr;
    return -1;
}

void tlsLinkSslFree(ssl_ctx_st *ctx, ssl_st *ssl)
{
    (void)ctx;
    (void)ssl;
}

i32 tlsLinkRcv(const SockHandle *handle)
{
    auto *link = static_cast<TcpLink *>(handle->context);
    TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
    if (link->fd.load() != handle->fd || link->rcvState.load() == RCV_STATE_ERROR) {
        return DF_ERR;
    }
    tcpLinkRcvEventDrv(link, RCV_EV_READABLE);
    tcpLinkRcvEventDrv(link, RCV_EV_ERROR);
    return DF_ERR;
}

void tlsLinkSnd(TcpLink *link)
{
    tcpLinkSndEventDrv(link, SND_EV_ERROR);
}
