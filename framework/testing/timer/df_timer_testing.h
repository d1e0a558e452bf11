// Test hooks of the timer module.
#pragma once

#include "df_types.h"

// Tests drive the clock step without waiting: `now` replaces TM_GetTimeMillis, `onTicks`
// replaces TM_TickTrigReltimer; null restores the real one. Only while no clock task runs.
using TM_NOW_PF = u32 (*)(void);
using TM_TICKS_PF = void (*)(u32 ticks);
void _TM_SetClockHooksForTest(TM_NOW_PF now, TM_TICKS_PF onTicks);
// Tick, previous reading and carry back to their values at load; hooks back to the real ones.
void _TM_ResetClockForTest(void);

// Tests only: the module's start without the clock task (ticks are driven by TM_TimeEvent);
// forgetting the module; the dump's pause (null restores the 100 ms one); idle node count.
i32 _TM_StartWithoutTaskForTest(void);
void _TM_ResetRelTimerForTest(void);
void _TM_SetDumpPauseForTest(void (*pause)(u32 ms));
u32 _TM_GetIdleNodeNum(void);
