// Between the clock and the timer wheel: what lets the clock sleep while no timer is in use (see
// df_clock.cpp), and what a timer start needs from a clock that may be asleep.
#pragma once

#include "df_types.h"

// Ticks already on the counter that the wheel has not been handed yet.
u32 __TM_ClockPendingTicks(void);
// The same, taken: the wheel processes them now. Under the timer mutex.
u32 __TM_ClockTakePendingTicks(void);
// A timer is about to be placed: a sleeping clock steps now (its ticks become pending) and
// resumes its 10 ms steps. Call after the start is counted by __TM_RelTimerBusy.
void __TM_ClockKick(void);
// Whether a timer is in use or being started: the clock does not sleep then.
bool __TM_RelTimerBusy(void);
