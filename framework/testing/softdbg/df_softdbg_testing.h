// Test hooks of the debug channel.
#pragma once

#include "df_types.h"

// Tests only. Prepares what the module start prepares except the task, so a test can run
// __DBG_SoftdbgSelfTask on a thread of its own; answers go to resultDir/softdbg instead of /tmp.
i32 _DBG_PrepareForTest(const char *resultDir);
// Tests only. Makes a running __DBG_SoftdbgSelfTask return (closing an open channel silently).
void _DBG_StopTaskForTest(void);
// Tests only. Restores the previous SIGUSR1 action and forgets the module's state.
void _DBG_ResetForTest(void);
// Tests only. Seconds without a datagram after which an open channel closes itself.
void _DBG_SetIdleLimitForTest(u32 seconds);
