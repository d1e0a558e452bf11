// The framework clock.
//
// The clock is a u32 tick counter, 10 ms per tick, advanced only by the clock task "timerTask"
// (task id 1) that the timer module starts. Until then every reader sees 0, so anything stamped
// during the start-up of the earlier modules carries tick 0. The counter wraps after about 497
// days; compare ticks by unsigned difference, never by order.
//
// The clock is a leaf: every module stamps ticks, and the timing wheel that runs on them sits
// above it (timer/df_timer.h) and attaches itself when it starts (clock/df_clock_idle.h).
#pragma once

#include <sys/time.h>

#include "df_types.h"

inline constexpr u32 TM_MS_PER_TICK = 10;
// A step whose wall-clock distance reaches this is a stall or a clock jump: it counts one tick.
inline constexpr u32 TM_STEP_LIMIT_MS = 1000;

// The current tick count, safe from any thread: one atomic load while the clock steps every 10 ms;
// the first reader of a clock asleep for want of work steps it first (df_clock.cpp).
u32 DF_GetTick(void);
// Wall-clock time of day in milliseconds (seconds * 1000 + microseconds / 1000), cut to 32 bits.
u32 TM_GetTimeMillis(void);
// Sleeps ms milliseconds in a select() with no descriptors; a signal ends the wait early.
// Returns select()'s result (0 after a full wait, -1 when interrupted).
i32 TM_Delay(u32 ms);
// One clock step: turns the wall-clock time since the previous step into ticks (see df_clock.cpp).
void TM_TimeEvent(void);
// The clock task's body; never returns. Steps every 10 ms while a timer is in use or the tick is
// read, and sleeps up to half a second otherwise.
void TM_ClockTask(void);

// Starts the clock: the tick back to 0, the previous reading to the wall clock now, no carry.
// Called by the timer module's start before the clock task exists.
void _TM_ClockInit(void);
// The select() time-out TM_Delay waits for.
timeval __TM_MsToTimeval(u32 ms);
