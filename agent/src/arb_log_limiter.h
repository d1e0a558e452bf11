// A token bucket for records that a failing peer could repeat without end: starts full, gains
// one token per second up to cap, and each record written costs cost. Records refused in
// between are counted and announced, at the bucket's level, before the next one written.
#pragma once

#include "df_types.h"

struct ArbLogLimiter {
    i64 tokens;
    u64 last;
    u32 suppressed;
    i64 cap;
    i64 cost;
};
inline constexpr ArbLogLimiter ArbLogLimiterInit(i64 cap, i64 cost)
{
    return ArbLogLimiter{cap, 0, 0, cap, cost};
}
// Whether a record may be written at nowSeconds; when it may and records were refused before,
// the "%d messages suppressed.\n" record is written first at level. Not thread-safe: one limiter
// per call site and thread.
bool arbLogLimiterAllowAt(ArbLogLimiter *limiter, u32 level, u32 eventNo, u64 nowSeconds);
// The same at the system's wall clock.
bool arbLogLimiterAllow(ArbLogLimiter *limiter, u32 level, u32 eventNo);
