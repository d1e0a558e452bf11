// A token bucket for records that a failing peer could make the process repeat without end.
//
// The bucket starts full with capacity tokens, gains one token per second of the caller's clock up
// to capacity, and every allowed record costs cost tokens. A clock that steps back adds nothing
// (and never takes tokens away). The records refused since the last allowed one are counted, so
// the caller can announce them before it writes the next one.
//
// Every call is thread-safe: a bucket shared by several threads never allows more than its tokens
// pay for. The constructor is constexpr, so a bucket per call site can be constinit and needs no
// start-up call.
#pragma once

#include <cstdint>
#include <mutex>

class RateLimiter {
public:
    constexpr RateLimiter(std::uint32_t capacity, std::uint32_t cost) noexcept
        : tokens_(capacity), capacity_(capacity), cost_(cost)
    {
    }
    RateLimiter(const RateLimiter &) = delete;
    RateLimiter &operator=(const RateLimiter &) = delete;

    // Whether one record may be written at nowSec (seconds of any clock that counts up); takes its
    // cost when it may. When it may and suppressed is not null, *suppressed is the number of
    // records refused since the last allowed one (the count then starts again from 0); *suppressed
    // is left untouched when the record is refused.
    bool Allow(std::uint64_t nowSec, std::uint32_t *suppressed = nullptr);

    // Back to full, with nothing refused, as at start.
    void Refill();

private:
    std::mutex mutex_;
    std::int64_t tokens_;
    std::uint64_t last_ = 0;
    std::uint32_t refused_ = 0;
    const std::int64_t capacity_;
    const std::int64_t cost_;
};
