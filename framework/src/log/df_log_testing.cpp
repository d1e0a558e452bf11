// Test hooks of the log module's archiving (declared in df_log_testing.h).
#include "log/df_log_testing.h"

#include "log/df_log_private.h"

void _LOG_SetArchiveClockForTest(i32 (*getTime)(DF_TIME_S *now))
{
    // Null restores the production clock, so a test undoes its override with the same call.
    g_stLogArchive.pfnGetTime = getTime != nullptr ? getTime : __LOG_GetArchiveClock;
}

void _LOG_SetArchiveTickForTest(u32 (*getTick)(void))
{
    g_stLogArchive.pfnGetTick = getTick != nullptr ? getTick : __LOG_GetArchiveTick;
}

void _LOG_SetSizeCheckWindowForTest(u32 ticks)
{
    // The value is in 10 ms ticks of the archive tick, not in milliseconds.
    g_stLogArchive.uiSizeWindowTicks = ticks;
}

void _LOG_SetFdUsersWaitForTest(u32 ms)
{
    g_stLogArchive.uiUsersWaitMs = ms;
}

void _LOG_ResetArchiveForTest(void)
{
    // Same values as g_stLogArchive's definition, with the last size-check tick back at 0.
    g_stLogArchive = LOG_ARCHIVE_STATE_S{__LOG_GetArchiveClock, __LOG_GetArchiveTick, LOG_SIZE_WINDOW_TICKS,
                                         LOG_FD_USERS_WAIT_MS, 0};
}
