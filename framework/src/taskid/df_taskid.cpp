/*
 * Keeps each thread's own task id; setting it returns the previous id so the caller can restore
 * it.
 */
#include "taskid/df_taskid.h"

namespace {
thread_local constinit u32 g_uiCurTaskID = DF_TID_NONE;
}

u32 DF_GetTaskID(void)
{
    return g_uiCurTaskID;
}

u32 _TSK_SetTaskID(u32 tid)
{
    u32 previous = g_uiCurTaskID;
    g_uiCurTaskID = tid;
    return previous;
}
