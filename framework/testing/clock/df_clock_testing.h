// Test hooks of the framework clock.
#pragma once

#include "df_types.h"

// Tests drive the clock step without waiting: `now` replaces TM_GetTimeMillis, `onTicks`
// replaces the wheel's tick processing; null restores the real one. Only while no clock task runs.
using TM_NOW_PF = u32 (*)(void);
using TM_TICKS_PF = void (*)(u32 ticks);
void _TM_SetClockHooksForTest(TM_NOW_PF now, TM_TICKS_PF onTicks);
// Tick, previous reading and carry back to their values at load; hooks back to the real ones.
void _TM_ResetClockForTest(void);

// Whether the clock sleeps (readers step it themselves).
bool __TM_ClockIdle(void);
// Puts the clock to sleep as the clock task does when nothing needs it; with the clock hooks
// above a test then drives the readers' steps without a clock task.
void _TM_ClockSleepForTest(void);
