/*
 * Asks the rate limiter whether a log record may be written now and, when it may after refusals,
 * first writes one record giving how many were refused.
 */
#include "arb_log_limiter.h"

#include "arb_user_log.h"
#include "lvos.h"

bool arbLogLimiterAllowAt(RateLimiter *limiter, u32 level, u32 eventNo, u64 now)
{
    u32 suppressed = 0;
    if (!limiter->Allow(now, &suppressed)) {
        return false;
    }
    if (suppressed != 0) {
        ARB_LOG(level, eventNo, "%d messages suppressed.\n", static_cast<i32>(suppressed));
    }
    return true;
}

bool arbLogLimiterAllow(RateLimiter *limiter, u32 level, u32 eventNo)
{
    return arbLogLimiterAllowAt(limiter, level, eventNo, LVOS_GetTime(nullptr));
}
