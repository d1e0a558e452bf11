// The framework clock: a tick counter advanced by one writer, the clock task.
//
// Each step measures the wall-clock distance to the previous step. Distances under a second are
// turned into ticks with the sub-tick remainder carried to the next step, so 15 ms steps give
// 1, 2, 1, 2 ... ticks and no time is lost to rounding. A distance of a second or more means the
// task was stalled or the wall clock was set (a backward step shows as a huge unsigned distance);
// either way it counts as exactly one tick, so that a clock change never fires a burst of
// time-outs.
#include <atomic>
#include <cerrno>
#include <sys/select.h>

#include "timer/df_timer.h"
#include "timer/df_timer_testing.h"

// Read from any thread; written by the clock task alone.
constinit std::atomic<u32> g_uiTick{0};
// Wall-clock milliseconds of the previous step; clock task only.
constinit u32 g_uiPrevTick = 0;

namespace {

// Milliseconds (0..9) measured but not yet turned into a tick; clock task only.
constinit u32 s_uiTickRemainder = 0;
constinit TM_NOW_PF s_pfnNow = nullptr;
constinit TM_TICKS_PF s_pfnOnTicks = nullptr;

u32 ClockNow()
{
    return s_pfnNow != nullptr ? s_pfnNow() : TM_GetTimeMillis();
}

} // namespace

u32 DF_GetTick(void)
{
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
    const u32 now = ClockNow();
    const u32 elapsed = now - g_uiPrevTick; // modulo 2^32: a backward step is huge
    u32 newTicks = 1;
    if (elapsed < TM_STEP_LIMIT_MS) {
        const u32 sum = elapsed + s_uiTickRemainder;
        newTicks = sum / TM_MS_PER_TICK;
        s_uiTickRemainder = sum % TM_MS_PER_TICK;
    }
    g_uiPrevTick = now;
    if (newTicks == 0) {
        return;
    }
    (void)g_uiTick.fetch_add(newTicks, std::memory_order_relaxed);
    if (s_pfnOnTicks != nullptr) {
        s_pfnOnTicks(newTicks);
    } else {
        TM_TickTrigReltimer(newTicks);
    }
}

void TM_ClockTask(void)
{
    for (;;) {
        (void)TM_Delay(TM_MS_PER_TICK);
        TM_TimeEvent();
    }
}

void _TM_ClockInit(void)
{
    g_uiPrevTick = ClockNow();
    s_uiTickRemainder = 0;
    g_uiTick.store(0, std::memory_order_relaxed);
}

void _TM_SetClockHooksForTest(TM_NOW_PF now, TM_TICKS_PF onTicks)
{
    s_pfnNow = now;
    s_pfnOnTicks = onTicks;
}

void _TM_ResetClockForTest(void)
{
    s_pfnNow = nullptr;
    s_pfnOnTicks = nullptr;
    g_uiPrevTick = 0;
    s_uiTickRemainder = 0;
    g_uiTick.store(0, std::memory_order_relaxed);
}
