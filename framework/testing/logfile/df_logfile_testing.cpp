// Test hooks of the log task's archiving: they set its state record, which is not file-local.
#include "logfile/df_logfile_testing.h"

#include "logfile/df_logfile_private.h"

void _LOG_SetArchiveClockForTest(i32 (*getTime)(DF_TIME_S *now))
{
    g_stLogArchive.pfnGetTime = getTime != nullptr ? getTime : __LOG_GetArchiveClock;
}

void _LOG_SetArchiveTickForTest(u32 (*getTick)(void))
{
    g_stLogArchive.pfnGetTick = getTick != nullptr ? getTick : __LOG_GetArchiveTick;
}

void _LOG_SetSizeCheckWindowForTest(u32 ticks)
{
    g_stLogArchive.uiSizeWindowTicks = ticks;
}

void _LOG_SetFdUsersWaitForTest(u32 ms)
{
    g_stLogArchive.uiUsersWaitMs = ms;
}

void _LOG_ResetArchiveForTest(void)
{
    g_stLogArchive = LOG_ARCHIVE_STATE_S{__LOG_GetArchiveClock, __LOG_GetArchiveTick, LOG_SIZE_WINDOW_TICKS,
                                         LOG_FD_USERS_WAIT_MS, 0};
}
