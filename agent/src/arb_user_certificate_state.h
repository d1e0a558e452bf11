// The certificate handling's module state. Private to the agent: the module and its test hooks
// use it; other modules see only the design's globals (g_arbCertTaskThread, g_arbCertType),
// which name members of it.
#pragma once

#include <atomic>

#include "arb_log_limiter.h"
#include "arb_user_certificate.h"
#include "arb_user_comm.h"
#include "df_types.h"
#include "tls_link.h"

struct ArbCertState {
    ArbUserThread taskThread{};
    std::atomic<u32> certType{0};

    // Touched by the certificate thread only: the material as fetched, then as handed to the kit
    // (the password wiped as soon as the kit has its copy).
    TcpTlsCertInfo fetched{};
    TcpTlsCertInfo installed{};
    u8 isInitialized = 0; // one update has completed (loaded, or refused as invalid)
    RateLimiter retryLimiter{240, 120};

    // Settings: the pauses between fetch attempts before and after the first completed update.
    std::atomic<u32> retryFirstMs{ARB_CERT_RETRY_FIRST_MS};
    std::atomic<u32> retryLaterMs{ARB_CERT_RETRY_LATER_MS};

    // Tests: everything as at load, the kit told type 0. The certificate thread must not run.
    // Defined in the testing library.
    void Reset();
};

ArbCertState &arbCertState(void);
