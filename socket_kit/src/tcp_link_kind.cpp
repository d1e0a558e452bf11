// The plain kind's rows of the plain/TLS table: a plain link needs no session, and its check
// passes at once.
#include "tcp_link_kind.h"

#include "tcp_link_fsm.h"

i32 tcpLinkPlainSessionNew(i32 role, ssl_ctx_st **ctx, ssl_st **ssl)
{
    (void)role;
    *ctx = nullptr;
    *ssl = nullptr;
    return DF_OK;
}

void tcpLinkPlainSessionDrop(ssl_ctx_st *ctx, ssl_st *ssl)
{
    (void)ctx;
    (void)ssl;
}

// The receive start is queued before CHECK_OK so the receive side is armed before the host
// hears TCP_LINK_EVENT_UP.
void tcpLinkPlainClientCheck(TcpLink *link)
{
    TCP_LINK_ASYNC_OR_LOG(rcvSelectIdle2Pending, link, TCP_LINK_LOGID_LINKFSM + 7,
                          "TcpLinkServerCheckOk add to Aysnc execute failed.");
    TCP_LINK_ASYNC_OR_LOG(tcpLinkClntCheckOk, link, TCP_LINK_LOGID_LINKFSM + 8,
                          "TcpLinkServerCheckOk add to Aysnc execute failed.");
}

void tcpLinkPlainServerCheck(TcpLink *link)
{
    TCP_LINK_ASYNC_OR_LOG(rcvSelectIdle2Pending, link, TCP_LINK_LOGID_LINKFSM + 11,
                          "RcvSelectIdle2Pending add to Aysnc execute failed.");
    TCP_LINK_ASYNC_OR_LOG(tcpLinkServerCheckOk, link, TCP_LINK_LOGID_LINKFSM + 12,
                          "TcpLinkServerCheckOk add to Aysnc execute failed.");
}

void tcpLinkPlainNothing(TcpLink *link)
{
    (void)link;
}

bool tcpLinkPlainRcvHeld(TcpLink *link)
{
    return link->rcvStageEnd > link->rcvStageStart;
}
