// Task registry and creation.
#pragma once

#include "df_types.h"

i32 _TSK_ModuleInit(void);
// Books an application task id; 0 or -1.
i32 DF_BookTaskID(u32 tid, u32 isBook);
// Static memory the task registry needs for the configured limits.
u32 _TSK_GetTaskMemSize(void);

// Creates a self task and returns its id, or -1. uiTID 0 asks for any free id of the caller's
// range (application ids when uiIsApp is 1). The body waits for the process kick-off.
i32 DF_CreateSelfTask(const char *name, u32 uiTID, u32 uiPolicy, i32 sPriority, u32 uiStackSize,
                      const void *pCpuMask, u32 uiMasklen, i32 (*pfnInit)(u64), u64 initArg,
                      i32 (*pfnFunc)(void *), void *pArg, u32 uiIsApp);
