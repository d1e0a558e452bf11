// Test support of the kit's TLS layer. Only test binaries link the testing library.
#pragma once

#include "df_types.h"

struct ssl_ctx_st;

// Busy entries of the authentication timer table.
u32 tcpTlsLinkAuthTimerBusyForTest(void);
// Refills every bucket of the TLS layer's rate-limited records.
void tcpTlsRateLimitsRefillForTest(void);
// Frees every context the pool holds and empties both slots.
void tcpTlsCtxPoolResetForTest(void);
// Replaces the one-second pause between the polls of a withdrawal that waits for its links to
// let go of the contexts (null: the real pause).
void tcpTlsCtxPoolSetPauseForTest(void (*pause)(void));
// Takes a client context reference as a new link would, so a test can hold a slot's contexts the
// way a link does: the context, or null while no slot is valid. LetGo gives it back.
ssl_ctx_st *tcpTlsCtxHoldForTest(void);
void tcpTlsCtxLetGoForTest(ssl_ctx_st *ctx);
