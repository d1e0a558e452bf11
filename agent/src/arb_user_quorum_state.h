// The quorum links' module state. Private to the agent: the module and its test hooks use it.
#pragma once

#include <atomic>

#include "arb_log_limiter.h"
#include "df_types.h"

inline constexpr u32 ARB_QUORUM_LOG_TOKENS_MAX = 960;
inline constexpr u32 ARB_QUORUM_LOG_TOKENS_PER_RECORD = 480;

// The wall clock of the connect log's limiter, in seconds.
u64 arbQuorumWallClock(void);

struct ArbQuorumState {
    // Close requests in a row for links the kit no longer has (bridge task thread only).
    u32 disconnNotFoundCnt = 0;
    // The connect log's limiter (bridge task thread only).
    RateLimiter connectLog{ARB_QUORUM_LOG_TOKENS_MAX, ARB_QUORUM_LOG_TOKENS_PER_RECORD};
    std::atomic<u64 (*)(void)> clock{arbQuorumWallClock};

    // Tests: everything as at load. Defined in the testing library.
    void Reset();
};

ArbQuorumState &arbQuorumState(void);
