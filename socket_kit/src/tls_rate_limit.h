// Rate limits of the TLS layer's records.
#pragma once

#include <atomic>

#include "df_types.h"

// A token bucket per call site: the count starts full, grows by one per second up to bucket,
// and each record written costs cost. Unlocked on purpose: a lost update only changes which
// record is suppressed.
class TcpTlsRateLimit {
public:
    constexpr TcpTlsRateLimit(u32 bucket, u32 cost) : count_(bucket), last_(0), bucket_(bucket), cost_(cost) {}
    // Whether a record may be written at now (seconds); takes its cost when it may.
    bool Allow(u64 now);
    // Back to full, as at start.
    void Refill();

private:
    std::atomic<i64> count_;
    std::atomic<u64> last_;
    const i64 bucket_;
    const i64 cost_;
};

// Allow() at the current wall-clock second.
bool tcpTlsRateAllow(TcpTlsRateLimit *limit);
