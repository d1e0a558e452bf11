// Test hooks of the task monitor.
#pragma once

#include "df_types.h"

// The monitor task's period in milliseconds for tasks started from now on (each expiration
// counts as one second); 0 restores one second.
void _MON_SetPeriodForTest(u32 ms);
// Asks a running monitor task to end after its next expiration; the module stays started.
void _MON_StopTaskForTest(void);
// Forgets the module's start so _MON_ModuleInit can run again (no monitor task may be alive).
void _MON_ResetForTest(void);
