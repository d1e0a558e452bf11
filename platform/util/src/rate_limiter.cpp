#include "rate_limiter.h"

#include <algorithm>

bool RateLimiter::Allow(std::uint64_t nowSec, std::uint32_t *suppressed)
{
    const std::lock_guard<std::mutex> guard(mutex_);
    // Clamped before the sum so that a jump of the clock cannot overflow the count.
    const std::uint64_t elapsed = nowSec >= last_ ? std::min<std::uint64_t>(nowSec - last_, capacity_) : 0;
    tokens_ = std::min(tokens_ + static_cast<std::int64_t>(elapsed), capacity_);
    // A clock that stepped back counts on from its new reading.
    last_ = nowSec;
    if (tokens_ < cost_) {
        if (refused_ != UINT32_MAX) {
            ++refused_;
        }
        return false;
    }
    tokens_ -= cost_;
    if (suppressed != nullptr) {
        *suppressed = refused_;
    }
    refused_ = 0;
    return true;
}

void RateLimiter::Refill()
{
    const std::lock_guard<std::mutex> guard(mutex_);
    tokens_ = capacity_;
    last_ = 0;
    refused_ = 0;
}
