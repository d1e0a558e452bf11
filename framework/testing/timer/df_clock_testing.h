// Test hooks of the clock's idle sleep.
#pragma once

#include "df_types.h"

// Whether the clock sleeps (readers step it themselves).
bool __TM_ClockIdle(void);
// Puts the clock to sleep as the clock task does when nothing needs it; with the clock hooks of
// df_timer_testing.h a test then drives the readers' steps without a clock task.
void _TM_ClockSleepForTest(void);
