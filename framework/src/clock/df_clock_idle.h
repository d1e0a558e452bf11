// Between the clock and the timer wheel: what lets the clock sleep while no timer is in use (see
// df_clock.cpp), and what a timer start needs from a clock that may be asleep.
#pragma once

#include "df_types.h"

// Ticks already on the counter that the wheel has not been handed yet.
u32 __TM_ClockPendingTicks(void);
// The same, taken: the wheel processes them now. Under the timer mutex.
u32 __TM_ClockTakePendingTicks(void);
// A timer is about to be placed: a sleeping clock steps now (its ticks become pending) and
// resumes its 10 ms steps. Call after the start is counted by the wheel's busy call.
void __TM_ClockKick(void);

// The wheel sits above the clock, so it hands the clock its two calls when it starts: onTicks
// gets the newly elapsed ticks after a clock step (and takes the pending ones itself, under its
// own lock); busy says whether a timer is in use or being started, and the clock does not sleep
// then. Until a wheel is attached a step hands its ticks to nobody and the clock may sleep.
using TM_WHEEL_TICKS_PF = void (*)(u32 ticks);
using TM_WHEEL_BUSY_PF = bool (*)(void);
void __TM_ClockAttachWheel(TM_WHEEL_TICKS_PF onTicks, TM_WHEEL_BUSY_PF busy);
