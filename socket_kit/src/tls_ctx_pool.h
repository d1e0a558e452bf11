// The reference-counted pool of TLS contexts that lets certificates be replaced while links run.
//
//   slot 0                              slot 1
//   +----------+----------+             +----------+----------+
//   | client   | server   |  SSL_CTX *  | client   | server   |
//   | refCount | valid    |             | refCount | valid    |
//   | lock (spin, innermost)            | lock                |
//   +---------------------+             +---------------------+
//
//   refCount = 1 for the pool's own hold while valid + 1 per link holding one of the slot's
//   contexts. New links take from slot 1 when it is valid, else from slot 0 when it is valid.
//   Whoever brings refCount to 0 frees both contexts; a slot that stopped being valid keeps its
//   contexts alive for the links that still hold them.
#pragma once

#include "df_types.h"

struct ssl_ctx_st; // SSL_CTX

// Loads OpenSSL's error strings, ciphers and digests and empties both slots (contexts still
// held are not freed). 0 or -1.
i32 tcpTlsCtxPoolInit(void);
// Empties both slots without freeing their contexts.
void tcpTlsCtxPoolExit(void);

// A context of a valid slot with one reference taken, or null. role: TCP_TLS_ROLE_*.
ssl_ctx_st *tcpTlsInitCtx(u32 role);
// Gives one reference back (null is ignored); the last one frees the slot's contexts.
void tcpTlsExitCtx(ssl_ctx_st *ctx);
// Replaces the slot's contexts: withdraws the old contexts, deletes every TLS link and waits up
// to ten seconds for the links to let go of them. 1 installed, 0 not (the caller keeps both, and
// the slot is then left without contexts: tlsCertEventHandle reports the failure).
i32 tcpTlsPriCtxSet(ssl_ctx_st *client, ssl_ctx_st *server, u32 type);
// Installs without waiting: 1 installed, 0 not (the caller keeps both).
i32 tcpTlsPriCtxSetbyType(ssl_ctx_st *client, ssl_ctx_st *server, u32 type);
// Withdraws the slot's contexts and deletes every TLS link, waiting up to ten seconds for them
// to be released; contexts still held after that are freed by the last tcpTlsExitCtx.
void tcpTlsPriCtxSetInvalid(u32 type);
// Withdraws the slot's contexts and deletes every TLS link, without waiting.
void tcpTlsPriCtxSetInvalidByType(u32 type);
