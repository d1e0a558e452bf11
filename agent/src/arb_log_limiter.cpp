#include "arb_log_limiter.h"

#include <algorithm>

#include "arb_user_log.h"
#include "lvos.h"

bool arbLogLimiterAllowAt(ArbLogLimiter *limiter, u32 level, u32 eventNo, u64 now)
{
    // A clock that steps back adds nothing rather than wrapping into a flood of tokens.
    const i64 elapsed =
        now >= limiter->last ? static_cast<i64>(std::min<u64>(now - limiter->last, static_cast<u64>(limiter->cap))) : 0;
    limiter->tokens = std::min(limiter->tokens + elapsed, limiter->cap);
    limiter->last = now;
    if (limiter->tokens < limiter->cost) {
        ++limiter->suppressed;
        return false;
    }
    if (limiter->suppressed != 0) {
        ARB_LOG(level, eventNo, "%d messages suppressed.\n", static_cast<i32>(limiter->suppressed));
    }
    limiter->tokens -= limiter->cost;
    limiter->suppressed = 0;
    return true;
}

bool arbLogLimiterAllow(ArbLogLimiter *limiter, u32 level, u32 eventNo)
{
    return arbLogLimiterAllowAt(limiter, level, eventNo, LVOS_GetTime(nullptr));
}
