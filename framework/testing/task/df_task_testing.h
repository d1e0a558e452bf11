// Test hooks of the task module.
#pragma once

#include "df_types.h"

// Tests only. Task threads that have been created and have not yet finished (they decrement it
// as their very last step, after the last touch of module state).
u32 _TSK_GetLiveTaskNum(void);
// Tests only. How many 100 ms polls of the kick-off flag the task threads have made.
u32 _TSK_GetKickOffPolls(void);
// Tests only. Ends message task tid, which never ends by itself: its queue is closed, so the task
// handles the messages already waiting, then frees its id (discarding what was sent since and
// deleting its queue) and its thread ends. 0 once closed; -1 when tid has no queue.
i32 _TSK_StopMsgTaskForTest(u32 tid);
// Tests only. Forgets the module so _TSK_ModuleInit can run again: deletes the task lock and
// drops the tables (their static-partition memory goes with the memory module's own reset).
// Refused (-1) while task threads are alive.
i32 _TSK_ResetForTest(void);
