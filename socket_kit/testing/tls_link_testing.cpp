// Test support of the kit's TLS layer, over the layer's state record.
#include "tls_link_testing.h"

#include <openssl/ssl.h>

#include "tls_ctx.h"
#include "tls_ctx_pool.h"
#include "tls_link_state.h"

u32 tcpTlsLinkAuthTimerBusyForTest(void)
{
    // The lock makes the count one snapshot of the table; an entry counts as busy while its fd is
    // non-negative.
    TlsSpinGuard guard(g_tlsLinkState.timerLock);
    u32 busy = 0;
    for (const TlsAuthTimer &timer : g_tlsLinkState.authTimers) {
        busy += timer.fd >= 0 ? 1 : 0;
    }
    return busy;
}

void tcpTlsRateLimitsRefillForTest(void)
{
    TlsRateLimits &l = g_tlsLinkState.limits;
    for (RateLimiter *limit : {&l.closed, &l.internal, &l.startAuthing, &l.startFailed, &l.connAuthing, &l.connFailed,
                               &l.commonName, &l.loop, &l.start, &l.done, &l.alert, &l.failed, &l.readMore, &l.error}) {
        limit->Refill();
    }
}

void tcpTlsCtxPoolResetForTest(void)
{
    // Each slot is emptied whatever links still hold: both contexts are taken out, and refCount
    // and valid are zeroed, before the contexts are freed.
    for (TlsCtxSlot &slot : g_tlsLinkState.ctxPool) {
        SSL_CTX *client = nullptr;
        SSL_CTX *server = nullptr;
        {
            TlsSpinGuard guard(slot.lock);
            client = slot.client;
            server = slot.server;
            slot.client = nullptr;
            slot.server = nullptr;
            slot.refCount = 0;
            slot.valid = 0;
        }
        // Freed outside the slot lock, as the pool itself does.
        SSL_CTX_free(client);
        SSL_CTX_free(server);
    }
    // The withdrawal pause goes back to the real one, so the next test starts with default timing.
    g_tlsLinkState.ctxPoolPause.store(nullptr);
}

void tcpTlsCtxPoolSetPauseForTest(void (*pause)(void))
{
    g_tlsLinkState.ctxPoolPause.store(pause);
}

SSL_CTX *tcpTlsCtxHoldForTest(void)
{
    // Takes the reference through the same pool call as a new client link, so it counts in
    // refCount like a link's.
    return tcpTlsInitCtx(TCP_TLS_ROLE_CLIENT);
}

void tcpTlsCtxLetGoForTest(SSL_CTX *ctx)
{
    tcpTlsExitCtx(ctx);
}
