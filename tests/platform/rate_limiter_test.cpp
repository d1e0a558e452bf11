// The rate limiter: tokens, refusals, the clock and many threads sharing one bucket.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "rate_limiter.h"

namespace {

// Built at compile time, as the buckets of the call sites are.
constinit RateLimiter g_constBucket{4, 2};

TEST(RateLimiterTest, StartsFullAndRefusesWhenTheTokensDoNotPay)
{
    g_constBucket.Refill(); // as at start, also when the test repeats
    EXPECT_TRUE(g_constBucket.Allow(1000));
    EXPECT_TRUE(g_constBucket.Allow(1000));
    EXPECT_FALSE(g_constBucket.Allow(1000));
    g_constBucket.Refill();
    EXPECT_TRUE(g_constBucket.Allow(1000));
}

TEST(RateLimiterTest, GainsOneTokenPerSecondUpToTheCapacity)
{
    RateLimiter bucket(10, 5);
    ASSERT_TRUE(bucket.Allow(100));
    ASSERT_TRUE(bucket.Allow(100));
    EXPECT_FALSE(bucket.Allow(104)) << "4 tokens after 4 seconds";
    EXPECT_TRUE(bucket.Allow(105));
    // A long quiet period fills the bucket, but no further than its capacity.
    EXPECT_TRUE(bucket.Allow(1000000));
    EXPECT_TRUE(bucket.Allow(1000000));
    EXPECT_FALSE(bucket.Allow(1000000));
}

TEST(RateLimiterTest, ReportsTheRecordsRefusedSinceTheLastAllowedOne)
{
    RateLimiter bucket(2, 2);
    std::uint32_t suppressed = 99;
    ASSERT_TRUE(bucket.Allow(10, &suppressed));
    EXPECT_EQ(suppressed, 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(bucket.Allow(10, &suppressed));
    }
    EXPECT_EQ(suppressed, 0u) << "untouched while refused";
    ASSERT_TRUE(bucket.Allow(12, &suppressed));
    EXPECT_EQ(suppressed, 3u);
    ASSERT_FALSE(bucket.Allow(12));
    ASSERT_TRUE(bucket.Allow(14, &suppressed));
    EXPECT_EQ(suppressed, 1u) << "the count starts again after an allowed record";
}

TEST(RateLimiterTest, AClockThatStepsBackNeitherAddsNorTakesTokens)
{
    RateLimiter bucket(4, 2);
    ASSERT_TRUE(bucket.Allow(5000));
    EXPECT_TRUE(bucket.Allow(10)) << "the token left stays after the step back";
    EXPECT_FALSE(bucket.Allow(11));
    EXPECT_TRUE(bucket.Allow(12)) << "tokens accrue from the new reading on";
}

// Threads that share one bucket never get more records through than its tokens pay for.
TEST(RateLimiterTest, ThreadsSharingABucketGetExactlyWhatItsTokensPayFor)
{
    constexpr std::uint32_t kCapacity = 2000;
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 2000;
    RateLimiter bucket(kCapacity, 1);
    std::atomic<std::uint32_t> allowed{0};
    std::atomic<std::uint64_t> suppressedSeen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                std::uint32_t suppressed = 0;
                if (bucket.Allow(7, &suppressed)) {
                    allowed.fetch_add(1, std::memory_order_relaxed);
                    suppressedSeen.fetch_add(suppressed, std::memory_order_relaxed);
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(allowed.load(), kCapacity);
    EXPECT_EQ(suppressedSeen.load(), 0u) << "nothing is refused before the last token is spent";
    std::uint32_t suppressed = 0;
    ASSERT_TRUE(bucket.Allow(8, &suppressed));
    EXPECT_EQ(suppressed, kThreads * kCallsPerThread - kCapacity);
}

} // namespace
