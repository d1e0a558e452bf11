// Task busy-time monitor: a software watchdog for application tasks (ids 32 and up).
//
// A monitored task has a time-out in seconds. While it is inside its function (a self task) or
// inside the handling of one message (a message task), the monitor task counts the seconds down
// once a second; a task busy longer than its time-out is marked timed out and found by
// DF_QueryMonStatus. Nothing is stopped or restarted: the monitor only marks and reports.
//
//   0 never monitored -> 1 armed -> 2 counting <-> 3 timed out -> 4 stopped -> 1 armed ...
//        start             seen busy    count < 0 / restarted       stop         start
//
// The counters live in the task control blocks (uiMonState, uiRunning, uiMonTimeout, iMonCount);
// every change of them is made under the task table's lock, so a restart of the count by a task
// and the monitor's counting never undo each other. Seconds come from a timer descriptor on the
// monotonic clock: a step of the wall clock neither fires nor swallows seconds, and the count of
// expirations read at once covers seconds the monitor task missed.
//
// The module runs its task only when the registry value g_iTaskMonFlag is set (the agent keeps it
// off); otherwise every public call is refused.
#pragma once

#include "df_types.h"

inline constexpr u32 MON_ALL_TASKS = 0xFFFFFFFFu;
inline constexpr u32 MON_TASK_STACK = 204800;

// Public calls: 0 or -1 (monitoring off or not started, bad arguments: a WARN record).
// tid MON_ALL_TASKS: every application task, and those created from now on.
i32 DF_StartMonTask(u32 tid);
i32 DF_StopMonTask(u32 tid);
i32 DF_SetMonTimeout(u32 tid, i32 timeout);
// Restarts the calling task's count.
i32 DF_CleanupMonTimeout(void);
// -1 when some application task is timed out (the first is reported), else 0.
i32 DF_QueryMonStatus(void);

// Module start (the "monitor" row of the start table, task id 12).
i32 _MON_ModuleInit(void);
// The monitor task's body.
i32 __MON_MonSelfTask(void *arg);

// Between the monitor and the task module, on the task control blocks. Each ends the process
// (SIGILL) when the task module has not started.
i32 _TSK_SetMonStatus(u32 tid, u32 on);
i32 _TSK_SetMonTimeout(u32 tid, u32 timeout);
void _TSK_CleanupMonTimeout(void);
i32 _TSK_CheckMonTmeout(void);
void _TSK_FlushMonCount(u32 seconds);
