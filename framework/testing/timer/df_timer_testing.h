// Test hooks of the timer module.
#pragma once

#include "clock/df_clock_testing.h"
#include "df_types.h"

// Tests only: the module's start without the clock task (ticks are driven by TM_TimeEvent);
// forgetting the module; the dump's pause (null restores the 100 ms one); idle node count.
i32 _TM_StartWithoutTaskForTest(void);
void _TM_ResetRelTimerForTest(void);
void _TM_SetDumpPauseForTest(void (*pause)(u32 ms));
u32 _TM_GetIdleNodeNum(void);
