// Task registry and creation.
#pragma once

#include "df_types.h"

i32 _TSK_ModuleInit(void);
// Books an application task id; 0 or -1.
i32 DF_BookTaskID(u32 tid, u32 isBook);
// Static memory the task registry needs for the configured limits.
u32 _TSK_GetTaskMemSize(void);
