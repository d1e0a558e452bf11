// The framework clock: a tick counter advanced by one writer at a time, normally the clock task.
//
// Each step measures the wall-clock distance to the previous step. Distances under a second are
// turned into ticks with the sub-tick remainder carried to the next step, so 15 ms steps give
// 1, 2, 1, 2 ... ticks and no time is lost to rounding. A distance of a second or more means the
// task was stalled or the wall clock was set (a backward step shows as a huge unsigned distance);
// either way it counts as exactly one tick, so that a clock change never fires a burst of
// time-outs.
//
// A wake-up costs far more than the step it makes, so the clock does not wake every 10 ms when
// nothing needs it. After a step it falls asleep for up to kIdleStepMs when no relative timer is
// in use and nobody but the clock itself read the tick since the step before. The first reader
// that finds it asleep makes the step itself (the same arithmetic, under the same lock) before
// it reads, and wakes the clock, so no reader ever sees a tick older than its own 10 ms: the
// counter stays what a clock stepping every 10 ms would have made it. Ticks counted that way
// are handed to the timer wheel by the clock task later (pending ticks); a timer started
// meanwhile counts them in, so it is due its full length after its start. The idle pause stays
// well under the one-second stall limit, so idling never turns real time into a stall.
#include "clock/df_clock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/select.h>

#include "clock/df_clock_idle.h"
#include "clock/df_clock_testing.h"

// Read from any thread; written under s_stepLock.
constinit std::atomic<u32> g_uiTick{0};
// Wall-clock milliseconds of the previous step; under s_stepLock.
constinit u32 g_uiPrevTick = 0;

namespace {

// The longest pause of an idle clock: far enough below TM_STEP_LIMIT_MS that a late wake-up is
// still counted as the time it was.
constexpr u32 kIdleStepMs = 500;

// Milliseconds (0..9) measured but not yet turned into a tick; under s_stepLock.
constinit u32 s_uiTickRemainder = 0;
constinit TM_NOW_PF s_pfnNow = nullptr;
constinit TM_TICKS_PF s_pfnOnTicks = nullptr;
// The timer wheel's calls, attached by the wheel's start (before the clock task exists, and kept
// since: the wheel's calls do nothing while it is stopped).
constinit std::atomic<TM_WHEEL_TICKS_PF> s_pfnWheelTicks{nullptr};
constinit std::atomic<TM_WHEEL_BUSY_PF> s_pfnWheelBusy{nullptr};

// Guards the step's state (previous reading, remainder) and the idle flag's changes.
constinit std::mutex s_stepLock;
std::condition_variable s_stepWake;
// The clock task sleeps for up to kIdleStepMs; a reader steps the clock itself.
constinit std::atomic<bool> s_bIdle{false};
// Somebody read the tick since the clock task last looked.
constinit std::atomic<bool> s_bRead{false};
// Ticks counted by readers' steps that the timer wheel has not yet been handed.
constinit std::atomic<u32> s_uiPendingTicks{0};

u32 ClockNow()
{
    return s_pfnNow != nullptr ? s_pfnNow() : TM_GetTimeMillis();
}

// One step of the counter: the new ticks, already added. Caller holds s_stepLock.
u32 StepLocked()
{
    const u32 now = ClockNow();
    const u32 elapsed = now - g_uiPrevTick; // modulo 2^32: a backward step is huge
    u32 newTicks = 1;
    if (elapsed < TM_STEP_LIMIT_MS) {
        const u32 sum = elapsed + s_uiTickRemainder;
        newTicks = sum / TM_MS_PER_TICK;
        s_uiTickRemainder = sum % TM_MS_PER_TICK;
    }
    g_uiPrevTick = now;
    if (newTicks != 0) {
        (void)g_uiTick.fetch_add(newTicks, std::memory_order_relaxed);
    }
    return newTicks;
}

// A reader found the clock asleep: the step is made here, the clock task woken.
void CatchUp()
{
    {
        std::lock_guard<std::mutex> lock(s_stepLock);
        if (!s_bIdle.load(std::memory_order_relaxed)) {
            return; // the clock task or another reader was first
        }
        (void)s_uiPendingTicks.fetch_add(StepLocked(), std::memory_order_relaxed);
        s_bRead.store(true, std::memory_order_relaxed);
        s_bIdle.store(false, std::memory_order_release);
    }
    s_stepWake.notify_one();
}

// Between two steps: 10 ms while the clock is needed; asleep otherwise, until a reader or a timer
// start wakes it or kIdleStepMs have passed.
void ClockWait()
{
    if (!s_bIdle.load(std::memory_order_acquire)) {
        (void)TM_Delay(TM_MS_PER_TICK);
        return;
    }
    std::unique_lock<std::mutex> lock(s_stepLock);
    (void)s_stepWake.wait_for(lock, std::chrono::milliseconds(kIdleStepMs),
                              [] { return !s_bIdle.load(std::memory_order_relaxed); });
    if (s_bIdle.load(std::memory_order_relaxed)) {
        // Woken by the time: stepped here, so that a reader who waited for the lock meanwhile
        // finds the tick current.
        (void)s_uiPendingTicks.fetch_add(StepLocked(), std::memory_order_relaxed);
        s_bIdle.store(false, std::memory_order_release);
    }
}

// After a step: asleep when no timer is in use and nobody read the tick meanwhile.
void ClockSettle(bool read)
{
    std::lock_guard<std::mutex> lock(s_stepLock);
    const TM_WHEEL_BUSY_PF busy = s_pfnWheelBusy.load(std::memory_order_acquire);
    if (!read && (busy == nullptr || !busy())) {
        s_bIdle.store(true, std::memory_order_release);
    }
}

} // namespace

u32 DF_GetTick(void)
{
    if (s_bIdle.load(std::memory_order_acquire)) [[unlikely]] {
        CatchUp();
    } else if (!s_bRead.load(std::memory_order_relaxed)) {
        s_bRead.store(true, std::memory_order_relaxed);
    }
    return g_uiTick.load(std::memory_order_relaxed);
}

u32 TM_GetTimeMillis(void)
{
    timeval tv{};
    (void)gettimeofday(&tv, nullptr);
    const u64 ms = static_cast<u64>(tv.tv_sec) * 1000u + static_cast<u64>(tv.tv_usec) / 1000u;
    return static_cast<u32>(ms);
}

timeval __TM_MsToTimeval(u32 ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000u);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
    return tv;
}

i32 TM_Delay(u32 ms)
{
    timeval tv = __TM_MsToTimeval(ms);
    return select(0, nullptr, nullptr, nullptr, &tv);
}

void TM_TimeEvent(void)
{
    u32 newTicks = 0;
    {
        std::lock_guard<std::mutex> lock(s_stepLock);
        newTicks = StepLocked();
    }
    if (s_pfnOnTicks != nullptr) {
        const u32 all = newTicks + s_uiPendingTicks.exchange(0, std::memory_order_relaxed);
        if (all != 0) {
            s_pfnOnTicks(all);
        }
    } else if (newTicks != 0 || s_uiPendingTicks.load(std::memory_order_relaxed) != 0) {
        // The wheel takes the pending ticks itself, under its own lock.
        const TM_WHEEL_TICKS_PF wheel = s_pfnWheelTicks.load(std::memory_order_acquire);
        if (wheel != nullptr) {
            wheel(newTicks);
        }
    }
}

void TM_ClockTask(void)
{
    for (;;) {
        ClockWait();
        const bool read = s_bRead.exchange(false, std::memory_order_relaxed);
        TM_TimeEvent();
        // The step's own reads (the wheel's lock stamps a tick) are no sign that anyone needs it.
        s_bRead.store(false, std::memory_order_relaxed);
        ClockSettle(read);
    }
}

u32 __TM_ClockPendingTicks(void)
{
    return s_uiPendingTicks.load(std::memory_order_relaxed);
}

u32 __TM_ClockTakePendingTicks(void)
{
    return s_uiPendingTicks.exchange(0, std::memory_order_relaxed);
}

void __TM_ClockKick(void)
{
    CatchUp();
}

void __TM_ClockAttachWheel(TM_WHEEL_TICKS_PF onTicks, TM_WHEEL_BUSY_PF busy)
{
    s_pfnWheelTicks.store(onTicks, std::memory_order_release);
    s_pfnWheelBusy.store(busy, std::memory_order_release);
}

bool __TM_ClockIdle(void)
{
    return s_bIdle.load(std::memory_order_acquire);
}

void _TM_ClockInit(void)
{
    std::lock_guard<std::mutex> lock(s_stepLock);
    g_uiPrevTick = ClockNow();
    s_uiTickRemainder = 0;
    s_uiPendingTicks.store(0, std::memory_order_relaxed);
    s_bIdle.store(false, std::memory_order_release);
    g_uiTick.store(0, std::memory_order_relaxed);
}

void _TM_SetClockHooksForTest(TM_NOW_PF now, TM_TICKS_PF onTicks)
{
    s_pfnNow = now;
    s_pfnOnTicks = onTicks;
}

void _TM_ResetClockForTest(void)
{
    std::lock_guard<std::mutex> lock(s_stepLock);
    s_pfnNow = nullptr;
    s_pfnOnTicks = nullptr;
    g_uiPrevTick = 0;
    s_uiTickRemainder = 0;
    s_uiPendingTicks.store(0, std::memory_order_relaxed);
    s_bIdle.store(false, std::memory_order_release);
    s_bRead.store(false, std::memory_order_relaxed);
    g_uiTick.store(0, std::memory_order_relaxed);
}

void _TM_ClockSleepForTest(void)
{
    std::lock_guard<std::mutex> lock(s_stepLock);
    s_bIdle.store(true, std::memory_order_release);
}
