// Relative timers and the framework clock.
//
// The clock is a u32 tick counter, 10 ms per tick, advanced only by the clock task "timerTask"
// (task id 1) that the timer module starts. Until then every reader sees 0, so anything stamped
// during the start-up of the earlier modules carries tick 0. The counter wraps after about 497
// days; compare ticks by unsigned difference, never by order.
#pragma once

#include <sys/time.h>

#include "df_types.h"

inline constexpr u32 TM_MS_PER_TICK = 10;
// A step whose wall-clock distance reaches this is a stall or a clock jump: it counts one tick.
inline constexpr u32 TM_STEP_LIMIT_MS = 1000;
inline constexpr u32 TM_CLOCK_STACK_SIZE = 204800;

i32 TIMER_ModuleInit(void);
u32 TM_GetTimesMemSize(void);

// The current tick count: one atomic load, safe from any thread.
u32 DF_GetTick(void);
// Wall-clock time of day in milliseconds (seconds * 1000 + microseconds / 1000), cut to 32 bits.
u32 TM_GetTimeMillis(void);
// Sleeps ms milliseconds in a select() with no descriptors; a signal ends the wait early.
// Returns select()'s result (0 after a full wait, -1 when interrupted).
i32 TM_Delay(u32 ms);
// One clock step: turns the wall-clock time since the previous step into ticks (see df_clock.cpp).
void TM_TimeEvent(void);
// The clock task's body; never returns.
void TM_ClockTask(void);
// Relative timers' processing of newly elapsed ticks; the clock step calls it after each advance
// of at least one tick.
void TM_TickTrigReltimer(u32 ticks);

// Starts the clock: the tick back to 0, the previous reading to the wall clock now, no carry.
// Called by the timer module's start before the clock task exists.
void _TM_ClockInit(void);
// The select() time-out TM_Delay waits for.
timeval __TM_MsToTimeval(u32 ms);

// Tests drive the clock step without waiting: `now` replaces TM_GetTimeMillis, `onTicks`
// replaces TM_TickTrigReltimer; null restores the real one. Only while no clock task runs.
using TM_NOW_PF = u32 (*)(void);
using TM_TICKS_PF = void (*)(u32 ticks);
void _TM_SetClockHooksForTest(TM_NOW_PF now, TM_TICKS_PF onTicks);
// Tick, previous reading and carry back to their values at load; hooks back to the real ones.
void _TM_ResetClockForTest(void);
