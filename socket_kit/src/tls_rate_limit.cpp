// Rate limits of the TLS layer's records.
#include "tls_rate_limit.h"

#include <algorithm>

#include "lvos.h"

bool TcpTlsRateLimit::Allow(u64 now)
{
    const u64 last = last_.load(std::memory_order_relaxed);
    // Adds one token per elapsed second and caps at bucket_: with bucket 960 and cost 480, two
    // records pass in one second (960, 480, 0), then the next waits 480 seconds.
    i64 count = count_.load(std::memory_order_relaxed) + static_cast<i64>(now - last);
    count = std::min(count, bucket_);
    last_.store(now, std::memory_order_relaxed);
    const bool allowed = count >= cost_;
    count_.store(allowed ? count - cost_ : count, std::memory_order_relaxed);
    return allowed;
}

bool tcpTlsRateAllow(TcpTlsRateLimit *limit)
{
    return limit->Allow(LVOS_GetTime(nullptr));
}

void TcpTlsRateLimit::Refill()
{
    count_.store(bucket_, std::memory_order_relaxed);
    // With last_ at zero, the next Allow adds the whole clock value, which the cap brings back to
    // bucket_.
    last_.store(0, std::memory_order_relaxed);
}
