// The state of the kit's TLS layer, in one record: the context pool, the authentication timers,
// the host's certificate type and the buckets of the rate-limited records. Every part needs no
// set-up (the record is constant-initialised), so the layer works whichever start-up order the
// kit's modules run in; tcpTlsLinkCommInit clears the timers and tcpTlsCtxPoolInit the pool when
// a master is created.
#pragma once

#include <atomic>
#include <mutex>

#include "df_types.h"
#include "rate_limiter.h"
#include "tls_link.h"
#include "tls_link_internal.h"

// Held only for a few field updates; innermost.
class TlsSpinLock {
public:
    void lock()
    {
        while (flag_.test_and_set(std::memory_order_acquire)) {
            while (flag_.test(std::memory_order_relaxed)) {
            }
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_;
};

using TlsSpinGuard = std::lock_guard<TlsSpinLock>;

// One slot of the context pool (tls_ctx_pool.h).
struct TlsCtxSlot {
    ssl_ctx_st *client = nullptr;
    ssl_ctx_st *server = nullptr;
    i32 refCount = 0;
    i32 valid = 0;
    TlsSpinLock lock;
};

// One entry of the authentication timer table: -1/-1 when free.
struct TlsAuthTimer {
    i32 fd = -1;
    i32 count = -1;
};

// One bucket per rate-limited record: the count starts full, grows by one per second up to the
// capacity, and each record written costs the cost.
struct TlsRateLimits {
    // Handshake records and the result mapping of the link layer.
    RateLimiter closed{960, 480}; // "connection closed in fd(%d) errno(%d)."
    RateLimiter internal{960, 480}; // "Tls internal error: %d."
    RateLimiter startAuthing{960, 480};
    RateLimiter startFailed{960, 480};
    RateLimiter connAuthing{960, 480};
    RateLimiter connFailed{960, 480};
    // Verification and handshake progress records of the contexts.
    RateLimiter commonName{960, 480};
    RateLimiter loop{7200, 600};
    RateLimiter start{960, 480};
    RateLimiter done{960, 480};
    RateLimiter alert{960, 480};
    RateLimiter failed{960, 480};
    RateLimiter readMore{960, 480};
    RateLimiter error{960, 480};
};

struct TlsLinkState {
    TlsCtxSlot ctxPool[TCP_TLS_CTX_SLOT_NUM];
    // Pause between the polls of a withdrawal that waits for its links; null: one second.
    std::atomic<void (*)(void)> ctxPoolPause{nullptr};
    TlsSpinLock timerLock;
    TlsAuthTimer authTimers[TCP_TLS_AUTH_TIMER_NUM];
    std::atomic<u32> certType{0};
    TlsRateLimits limits;
};

extern TlsLinkState g_tlsLinkState;
