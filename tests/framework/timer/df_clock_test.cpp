#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_util.h"
#include "clock/df_clock_testing.h"
#include "timer/df_timer.h"
#include "timer/df_timer_testing.h"

namespace {

u32 g_fakeNow = 0;
std::vector<u32> g_batches;

u32 FakeNow()
{
    return g_fakeNow;
}

void RecordBatch(u32 ticks)
{
    g_batches.push_back(ticks);
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { Restart(1'000'000); }
    void TearDown() override { _TM_ResetClockForTest(); }

    static void Restart(u32 now)
    {
        _TM_ResetClockForTest();
        g_fakeNow = now;
        g_batches.clear();
        _TM_SetClockHooksForTest(FakeNow, RecordBatch);
        _TM_ClockInit();
    }
};

struct StepCase {
    const char *name;
    u32 start;                      // wall-clock reading when the clock starts
    std::vector<i64> steps;         // wall-clock change before each step (negative: set back)
    std::vector<u32> ticksAfter;    // DF_GetTick after each step
    std::vector<u32> batches;       // what the timers' tick processing was handed
};

TEST_F(ClockTest, StepsTurnWallClockDistanceIntoTicks)
{
    const StepCase cases[] = {
        {"10 ms steps add one tick each", 1'000'000, {10, 10, 10}, {1, 2, 3}, {1, 1, 1}},
        {"15 ms steps carry 5 ms", 1'000'000, {15, 15, 15, 15}, {1, 3, 4, 6}, {1, 2, 1, 2}},
        {"sub-tick steps hand nothing on", 1'000'000, {3, 3, 4}, {0, 0, 1}, {1}},
        {"999 ms is 99 ticks and a carry", 1'000'000, {999, 1}, {99, 100}, {99, 1}},
        {"a 5 s stall counts one tick", 1'000'000, {5000}, {1}, {1}},
        {"exactly one second is a stall", 1'000'000, {1000}, {1}, {1}},
        {"a stall keeps the carry", 1'000'000, {15, 5000, 5}, {1, 2, 3}, {1, 1, 1}},
        {"a backward step counts one tick", 1'000'000, {-3000}, {1}, {1}},
        {"a 1 ms backward step counts one tick", 1'000'000, {-1, 10}, {1, 2}, {1, 1}},
        {"the 32-bit wall clock wraps", 0xFFFFFFFAu, {10, 10}, {1, 2}, {1, 1}},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart(c.start);
        ASSERT_EQ(c.steps.size(), c.ticksAfter.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            g_fakeNow = static_cast<u32>(static_cast<i64>(g_fakeNow) + c.steps[i]);
            TM_TimeEvent();
            EXPECT_EQ(DF_GetTick(), c.ticksAfter[i]) << "after step " << i;
        }
        EXPECT_EQ(g_batches, c.batches);
    }
}

// While the clock sleeps its first reader makes the step: the tick it reads is what a clock
// stepping every 10 ms would show, the clock is awake again, and the ticks reach the timers with
// the clock's next step of its own.
TEST_F(ClockTest, FirstReaderStepsASleepingClock)
{
    struct Case {
        const char *name;
        u32 asleepMs;      // wall-clock time passed while the clock slept
        u32 tickRead;      // what the first reader sees
        u32 nextStepMs;    // before the clock's own next step
        u32 tickAfter;     // DF_GetTick after it
        std::vector<u32> batches;
    } const cases[] = {
        {"250 ms asleep", 250, 25, 10, 26, {26}},
        {"a sub-tick sleep carries", 7, 0, 5, 1, {1}},
        {"999 ms asleep", 999, 99, 1, 100, {100}},
        {"a stall counts one tick", 5000, 1, 10, 2, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Restart(1'000'000);
        _TM_ClockSleepForTest();
        ASSERT_TRUE(__TM_ClockIdle());
        g_fakeNow += c.asleepMs;
        EXPECT_EQ(DF_GetTick(), c.tickRead);
        EXPECT_FALSE(__TM_ClockIdle());
        EXPECT_TRUE(g_batches.empty());
        // A second reader finds the clock awake: no further step.
        g_fakeNow += 3;
        EXPECT_EQ(DF_GetTick(), c.tickRead);
        g_fakeNow += c.nextStepMs - 3;
        TM_TimeEvent();
        EXPECT_EQ(DF_GetTick(), c.tickAfter);
        EXPECT_EQ(g_batches, c.batches);
    }
}

TEST_F(ClockTest, TickIsZeroUntilTheClockRunsAndRestartsAtZero)
{
    _TM_ResetClockForTest();
    EXPECT_EQ(DF_GetTick(), 0u);

    Restart(500);
    for (int i = 0; i < 7; ++i) {
        g_fakeNow += 10;
        TM_TimeEvent();
    }
    EXPECT_EQ(DF_GetTick(), 7u);
    _TM_ClockInit();
    EXPECT_EQ(DF_GetTick(), 0u);
    g_fakeNow += 5; // the carry was dropped with the restart
    TM_TimeEvent();
    EXPECT_EQ(DF_GetTick(), 0u);
}

TEST_F(ClockTest, RealWallClockIsTimeOfDayInMilliseconds)
{
    timeval before{};
    (void)gettimeofday(&before, nullptr);
    const u32 ms = TM_GetTimeMillis();
    timeval after{};
    (void)gettimeofday(&after, nullptr);
    const auto toMs = [](const timeval &tv) {
        return static_cast<u32>(static_cast<u64>(tv.tv_sec) * 1000u + static_cast<u64>(tv.tv_usec) / 1000u);
    };
    EXPECT_LE(ms - toMs(before), toMs(after) - toMs(before));
}

TEST(ClockDelayTest, DelaySplitsMillisecondsIntoSecondsAndMicroseconds)
{
    struct Case {
        u32 ms;
        time_t sec;
        suseconds_t usec;
    };
    const Case cases[] = {
        {0, 0, 0}, {10, 0, 10000}, {999, 0, 999000}, {1000, 1, 0}, {1500, 1, 500000}, {0xFFFFFFFFu, 4294967, 295000},
    };
    for (const Case &c : cases) {
        const timeval tv = __TM_MsToTimeval(c.ms);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
    }
    EXPECT_EQ(TM_Delay(0), 0);
    EXPECT_EQ(TM_Delay(10), 0);
}

void NoteSignal(int)
{
}

// A signal ends the wait early: the delay returns the interrupted wait's result.
TEST(ClockThreadedTest, SignalEndsDelayEarly)
{
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    std::atomic<bool> done{false};
    std::atomic<i32> result{0};
    std::atomic<int> savedErrno{0};
    std::thread sleeper([&] {
        result = TM_Delay(30000);
        savedErrno = errno;
        done = true;
    });
    // The signal may arrive before the wait begins, so it is repeated until the wait ends.
    const bool ended = arbtest::WaitFor(
        [&] {
            if (!done) {
                (void)pthread_kill(sleeper.native_handle(), SIGUSR2);
            }
            return done.load();
        },
        std::chrono::seconds(10));
    sleeper.join();
    (void)sigaction(SIGUSR2, &previous, nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(savedErrno.load(), EINTR);
}

// One writer steps the clock while readers on other threads only ever see it move forward.
TEST(ClockThreadedTest, ReadersSeeTheTickGrowWhileTheClockSteps)
{
    _TM_ResetClockForTest();
    g_fakeNow = 0;
    _TM_SetClockHooksForTest(FakeNow, [](u32) {});
    _TM_ClockInit();

    constexpr u32 kSteps = 5000;
    std::atomic<bool> stop{false};
    std::atomic<u32> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            u32 last = 0;
            for (u32 n = 0; n < 1'000'000 && !stop; ++n) {
                const u32 now = DF_GetTick();
                if (now < last) {
                    ++backwards;
                }
                last = now;
            }
        });
    }
    for (u32 i = 0; i < kSteps; ++i) {
        g_fakeNow += 10;
        TM_TimeEvent();
    }
    stop = true;
    for (auto &t : readers) {
        t.join();
    }
    EXPECT_EQ(backwards.load(), 0u);
    EXPECT_EQ(DF_GetTick(), kSteps);
    _TM_ResetClockForTest();
}

std::atomic<u32> g_sharedNow{0};

// Readers on several threads race each other and the stepping thread to step a clock that keeps
// falling asleep: the tick never goes back, and no time is counted twice or lost.
TEST(ClockThreadedTest, ReadersSteppingASleepingClockCountEveryTickOnce)
{
    _TM_ResetClockForTest();
    g_sharedNow = 0;
    _TM_SetClockHooksForTest([] { return g_sharedNow.load(); }, [](u32) {});
    _TM_ClockInit();

    constexpr u32 kSteps = 3000;
    std::atomic<bool> stop{false};
    std::atomic<u32> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            u32 last = 0;
            for (u32 n = 0; n < 1'000'000 && !stop; ++n) {
                const u32 now = DF_GetTick();
                if (now < last) {
                    ++backwards;
                }
                last = now;
            }
        });
    }
    for (u32 i = 0; i < kSteps; ++i) {
        if (i % 3 == 0) {
            _TM_ClockSleepForTest();
        }
        g_sharedNow += 7;
        if (i % 2 == 0) {
            TM_TimeEvent();
        }
    }
    stop = true;
    for (auto &t : readers) {
        t.join();
    }
    TM_TimeEvent();
    EXPECT_EQ(backwards.load(), 0u);
    EXPECT_EQ(DF_GetTick(), kSteps * 7 / 10);
    _TM_ResetClockForTest();
}

} // namespace
