// Test hooks of the log task: stopping LogTask, and the clock and the size check's window of
// archiving, so tests need not wait for real periods. Never included by production code.
#pragma once

#include "log/df_log.h"

// A non-zero value makes LogTask close its file and end after its current pass.
void _LOG_SetLogTaskStopForTest(u32 stop);

// The local time used for archive names and the archive period; null restores the real clock.
void _LOG_SetArchiveClockForTest(i32 (*getTime)(DF_TIME_S *now));
// The 10 ms tick the size check's window is measured in; null restores the monotonic clock.
void _LOG_SetArchiveTickForTest(u32 (*getTick)(void));
// Ticks (10 ms) that must pass between two reads of the log file's size.
void _LOG_SetSizeCheckWindowForTest(u32 ticks);
// How long the archive step waits for the descriptor's users before it tries again later.
void _LOG_SetFdUsersWaitForTest(u32 ms);
// Everything above back to its default, and the size check's and period's state cleared.
void _LOG_ResetArchiveForTest(void);
