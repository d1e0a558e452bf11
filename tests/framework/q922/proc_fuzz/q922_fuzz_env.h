// The framework modules beneath the message pool, started once for a fuzzing process the way the
// boot starts them.
#pragma once

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "lock/df_lock.h"
#include "mem/df_memory.h"
#include "msg/df_msg.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"

namespace q922fuzz {

inline i32 StartUnder(u32 tid, i32 (*start)(void))
{
    const u32 previous = _TSK_SetTaskID(tid);
    const i32 ret = start();
    (void)_TSK_SetTaskID(previous);
    return ret;
}

inline void StartFramework()
{
    BOOT_ResetConfig();
    if (DF_SetUserStaMemSize(1u << 20) != 0 || DF_SetUserDlmMemSize(4u << 20) != 0) {
        __builtin_trap();
    }
    _BOOT_SetMemSysStaPtSize();
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    if (StartUnder(DF_TID_LOCK, LCK_ModuleInit) != 0 || StartUnder(DF_TID_MEM, MEM_ModuleInit) != 0 ||
        StartUnder(DF_TID_TASK, _TSK_ModuleInit) != 0 || StartUnder(DF_TID_MSG, _MSG_ModuleInit) != 0) {
        __builtin_trap();
    }
}

} // namespace q922fuzz
