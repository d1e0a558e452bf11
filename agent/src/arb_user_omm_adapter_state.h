// The management-plane adapter's module state. Private to the agent: the module and its test
// hooks use it; other modules see only the design's global g_arbCipherSuitesMap, which names a
// member of it, and the node information through the module's calls.
#pragma once

#include <atomic>

#include "arb_log_limiter.h"
#include "arb_user_omm_adapter.h"
#include "df_types.h"

inline constexpr u32 ARB_OMM_LIMITER_CAP = 240;
inline constexpr u32 ARB_OMM_LIMITER_COST = 120;

struct ArbOmmState {
    // Node information: written by the bridge task thread, read by the library thread and the
    // certificate thread.
    atomic_t localNodeId{};
    atomic_t nodesBmp{};
    atomic_t isRegisterOmm{};
    atomic_t isUpdated{};
    // Written by the library thread when a report carries a map, read by the certificate thread.
    std::atomic<u32> cipherSuitesMap{ARB_CIPHER_MAP_ALL};
    std::atomic<ArbCertEventSink> certEventSink{nullptr};
    std::atomic<ArbOmmRegisteredSink> registeredSink{nullptr};

    // The certificate thread's failure records (that thread only).
    RateLimiter objLimiter{ARB_OMM_LIMITER_CAP, ARB_OMM_LIMITER_COST};
    RateLimiter sendLimiter{ARB_OMM_LIMITER_CAP, ARB_OMM_LIMITER_COST};

    // Setting: the pause between two looks at the update flag.
    std::atomic<u32> nidsWaitStepMs{ARB_NIDS_WAIT_STEP_MS};

    // Tests: everything as at load but the sinks (the certificate handling sets them once).
    // Defined in the testing library.
    void Reset();
};

ArbOmmState &arbOmmState(void);
