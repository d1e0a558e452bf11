// Inside of the TLS link layer: the thin wrappers around OpenSSL's handshake, read and write
// calls, the authentication timers that cut off peers which never finish a handshake, the
// start-up of the layer, and the hooks the link records call.
//
// A TLS link is a TCP link whose start-up runs a non-blocking handshake, one readable
// notification at a time on the receive worker:
//
//   client: CONNECTING --CONNECTED--> CLIENT_CHECK --handshake ok--> READY
//   server: ALLOCATED  --CONNECTED--> SERVER_CHECK --handshake ok--> READY
//                                          |
//                                          +--fails / timer fires--> FINAL (slot released)
//
// The authentication timer table: 64 entries of (fd, count), -1/-1 when free, one spin lock.
// TLS_TIMER takes one from every busy count each second; at 0 the descriptor is shut down,
// which wakes the pending handshake step and makes it fail.
#pragma once

#include "df_types.h"

struct ssl_st;
struct ssl_ctx_st;
struct SockHandle;
struct TcpLink;

// Kit result codes of the TLS wrappers.
inline constexpr i32 TCP_TLS_OK = 0;           // handshake complete; read/write: nothing done
inline constexpr i32 TCP_TLS_WANT_READ = -1;   // SSL_ERROR_WANT_READ
inline constexpr i32 TCP_TLS_WANT_WRITE = -2;  // SSL_ERROR_WANT_WRITE
inline constexpr i32 TCP_TLS_ERR_SSL = -3;     // any other OpenSSL error
inline constexpr i32 TCP_TLS_ERR_SYSCALL = -4; // socket failure, or the peer's descriptor is gone
inline constexpr i32 TCP_TLS_ERR_RETRY = -5;   // EINTR/EAGAIN without an OpenSSL error

// Authentication timers.
inline constexpr u32 TCP_TLS_AUTH_TIMER_NUM = 64;
// Seconds (ticks of TLS_TIMER) a handshake may take; the first tick may come at once, so a
// handshake has between two and three seconds.
inline constexpr i32 TCP_TLS_AUTH_TIMER_COUNT = 3;
inline constexpr u32 TCP_TLS_AUTH_TICK_MS = 1000;
// A link's timer field when it holds no entry.
inline constexpr u32 TCP_TLS_AUTH_TIMER_NONE = 0xFFFFFFFFu;
// tcpTlsLinkAuthTimerDel without a descriptor to compare.
inline constexpr i32 TCP_TLS_AUTH_ANY_FD = -2;

// ---- Start-up ----

// OpenSSL, the context pool, the timer table and the TLS_TIMER thread: 0 or -1. Run once per
// master. TLS_TIMER leaves when the master's executor stops (only tests ever stop it).
i32 tcpTlsLinkCommInit(void);
// Empties both pool slots without freeing their contexts.
void tcpTlsLinkCommExit(void);

// ---- Thin wrappers ----

ssl_st *tcpTlsInit(ssl_ctx_st *ctx);
// A client handle; carries the server name when the certificate type asks for it.
ssl_st *tcpTlsInitClient(ssl_ctx_st *ctx);
void tcpTlsExit(ssl_st *ssl);
void tcpTlsAtachFd(ssl_st *ssl, i32 fd);
// Decrypted bytes OpenSSL holds for the next read.
i32 tcpTlsPending(ssl_st *ssl);
// One handshake step: TCP_TLS_OK when the handshake is complete, else a negative code.
i32 tcpTlsClntAuth(ssl_st *ssl);
i32 tcpTlsSvrAuth(ssl_st *ssl);
// Bytes read (> 0) or a negative code; TCP_TLS_ERR_RETRY is retried inside, while
// TCP_TLS_WANT_WRITE is handed back (the read waits for writability) so that a peer that stops
// reading cannot hold the receive worker.
i32 tcpTlsRead(ssl_st *ssl, void *buf, i32 len);
// Bytes written (> 0) or a negative code; TCP_TLS_ERR_RETRY is retried inside, while
// TCP_TLS_WANT_WRITE is handed back so that a peer that stops reading cannot hold the send
// worker.
i32 tcpTlsWrite(ssl_st *ssl, const void *buf, i32 len);

// ---- Authentication timers ----

// Takes the first free entry for fd: its index, or TCP_TLS_AUTH_TIMER_NUM when all are busy
// (the handshake then has no time-out).
u32 tcpTlsLinkAuthTimerAdd(i32 fd);
// Frees the entry. An index above 63 is logged. With a descriptor, the entry is freed only while
// it still belongs to that descriptor: after a time-out another link may have taken it.
void tcpTlsLinkAuthTimerDel(u32 index, i32 fd = TCP_TLS_AUTH_ANY_FD);
// Body of TLS_TIMER.
i32 _tcpLinkTimerLoop(void *arg);
// Wakes TLS_TIMER so that it sees the kit stopping without waiting out its idle pause.
void tcpTlsTimerWake(void);

// ---- Handshake read handlers (receive worker) ----

i32 tcpTlsLinkConnect(const SockHandle *handle);
i32 tlsLinkAccept(const SockHandle *handle);

// ---- What the link records call ----

// TLS set-up of a new link: 0 with a context reference and an SSL handle for the role,
// -1 without a context, -2 without an SSL handle (the reference already given back).
i32 tlsLinkSslNew(i32 role, ssl_ctx_st **ctx, ssl_st **ssl);
// Frees an SSL handle and gives a context reference back; either may be null.
void tlsLinkSslFree(ssl_ctx_st *ctx, ssl_st *ssl);
// Begins the TLS handshake of a client link that just connected, or of an accepted server link.
void tlsLinkClientStart(TcpLink *link);
void tlsLinkServerStart(TcpLink *link);
// Deletes the link's authentication timer.
void tlsLinkAuthTimerDel(TcpLink *link);
// Frees the link's SSL handle and gives its TLS context reference back.
void tlsLinkRelease(TcpLink *link);
// TLS receive and send paths.
i32 tlsLinkRcv(const SockHandle *handle);
// The session holds bytes taken off the socket that no read has asked for yet.
bool tlsLinkRcvHeld(TcpLink *link);
void tlsLinkSnd(TcpLink *link);
