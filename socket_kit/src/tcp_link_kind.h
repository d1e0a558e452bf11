// Plain and TLS links: the one table of everything the two kinds of link do differently. Every
// other path of the kit is the same for both and calls through the link's row, so no code outside
// this table asks which kind a link is (only the host's "delete every TLS link" picks by kind).
#pragma once

#include "sock_handle.h"
#include "tcp_link_internal.h"
#include "tcp_link_io.h"
#include "tls_link_internal.h"

struct ssl_st;
struct ssl_ctx_st;

struct TcpLinkOps {
    TcpLinkKind kind;
    // Read handler registered for a receiving link.
    SockHandleFn rcv;
    // Bytes of the link were already taken off the socket and wait in the link (a TLS session
    // reads ahead): registering for readability would never hear of them. Receive lock held.
    bool (*rcvHeld)(TcpLink *link);
    // Write routine, called by the send worker under the send lock.
    void (*snd)(TcpLink *link);
    // The session a new link needs for its role (TCP_LINK_ROLE_*), made before the link takes a
    // slot: 0 with the handles (none for a plain link), -1 without a context, -2 without a
    // session handle (the context reference already given back).
    i32 (*sessionNew)(i32 role, ssl_ctx_st **ctx, ssl_st **ssl);
    // A session made by sessionNew that no link took (the pool was full) goes again.
    void (*sessionDrop)(ssl_ctx_st *ctx, ssl_st *ssl);
    // The check a link runs before it is usable, begun when it enters CLIENT_CHECK (client) or
    // SERVER_CHECK (server, after both sides were queued for IDLE); link lock held. The check ends
    // with CHECK_OK (receive side queued first) or CHECK_FAIL on the executor.
    void (*clientCheck)(TcpLink *link);
    void (*serverCheck)(TcpLink *link);
    // The check is over (the link became usable, or its slot is being released while it still
    // holds the descriptor): whatever watched the check lets go. Link lock held.
    void (*checkEnd)(TcpLink *link);
    // The slot is released and its descriptor closed: the session goes. Link lock held.
    void (*sessionFree)(TcpLink *link);
};

// The plain kind's own rows.
i32 tcpLinkPlainSessionNew(i32 role, ssl_ctx_st **ctx, ssl_st **ssl);
void tcpLinkPlainSessionDrop(ssl_ctx_st *ctx, ssl_st *ssl);
void tcpLinkPlainClientCheck(TcpLink *link);
void tcpLinkPlainServerCheck(TcpLink *link);
void tcpLinkPlainNothing(TcpLink *link);
bool tcpLinkPlainRcvHeld(TcpLink *link);

inline constexpr TcpLinkOps TCP_LINK_OPS[] = {
    {TcpLinkKind::Plain, tcpLinkRcv, tcpLinkPlainRcvHeld, tcpLinkSnd, tcpLinkPlainSessionNew, tcpLinkPlainSessionDrop,
     tcpLinkPlainClientCheck, tcpLinkPlainServerCheck, tcpLinkPlainNothing, tcpLinkPlainNothing},
    {TcpLinkKind::Tls, tlsLinkRcv, tlsLinkRcvHeld, tlsLinkSnd, tlsLinkSslNew, tlsLinkSslFree, tlsLinkClientStart, tlsLinkServerStart,
     tlsLinkAuthTimerDel, tlsLinkRelease},
};

// One row per kind, in kind order (a row that leaves an entry out fails the build on
// -Wmissing-field-initializers).
constexpr bool TcpLinkOpsInKindOrder()
{
    u32 index = 0;
    for (const TcpLinkOps &ops : TCP_LINK_OPS) {
        if (static_cast<u32>(ops.kind) != index++) {
            return false;
        }
    }
    return index == static_cast<u32>(TcpLinkKind::Num);
}
static_assert(TcpLinkOpsInKindOrder());

inline const TcpLinkOps *tcpLinkOpsFor(TcpLinkKind kind)
{
    return &TCP_LINK_OPS[static_cast<u32>(kind)];
}

inline const TcpLinkOps *tcpLinkOpsOf(const TcpLink *link)
{
    return tcpLinkOpsFor(link->kind);
}
