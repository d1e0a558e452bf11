// The agent's records that a failing peer could repeat without end go through a rate limiter
// (the platform's token bucket); records refused in between are announced before the next one
// written.
#pragma once

#include "df_types.h"
#include "rate_limiter.h"

// Whether a record may be written at nowSeconds; when it may and records were refused before,
// the "%d messages suppressed.\n" record is written first at level.
bool arbLogLimiterAllowAt(RateLimiter *limiter, u32 level, u32 eventNo, u64 nowSeconds);
// The same at the system's wall clock.
bool arbLogLimiterAllow(RateLimiter *limiter, u32 level, u32 eventNo);
