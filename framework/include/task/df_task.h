// Tasks: framework threads known by a small id (see taskid/df_taskid.h for the ranges), made by
// the calls below. A task's body runs only after the process kick-off. The registry, its control
// blocks and the module's start are the framework's own (task/df_task_internal.h).
//
// All calls return an id, 0, or -1 after writing a WARN record.
#pragma once

#include "df_types.h"

struct DF_MSG_HEAD_S;

inline constexpr u32 TSK_POLICY_NORMAL = 0;
inline constexpr u32 TSK_POLICY_FIFO = 1;
inline constexpr u32 TSK_POLICY_RR = 2;
inline constexpr i32 TSK_PRIORITY_MIN = -20;
inline constexpr i32 TSK_PRIORITY_MAX = 19;
inline constexpr u32 TSK_STACK_MIN = 32768;
inline constexpr u32 TSK_STACK_MAX = 8388608;
inline constexpr u32 TSK_STACK_DEFAULT = 204800;

using TSK_SELF_FUNC_PF = i32 (*)(void *);
using TSK_MSG_FUNC_PF = void (*)(DF_MSG_HEAD_S *msgHead, void *msg);
using TSK_INIT_FUNC_PF = i32 (*)(u64);

// Reserves an id so that only a caller naming it gets it: application ids 32..max-1 with
// uiIsApp 1, framework ids 0..31 with uiIsApp 0. 0, or -1 (module not started, bad id, busy).
i32 DF_BookTaskID(u32 uiTID, u32 uiIsApp);

// Creates a self task and returns its id, or -1.
//   name        cut to 15 characters; null keeps "No_NAME"
//   uiTID       the id wanted, 0 for the lowest free unbooked id of the caller's range
//   uiPolicy    0 normal (sPriority is the nice value), 1 FIFO / 2 round-robin real time
//               (real-time priority 20 - sPriority); application tasks use 0 only
//   sPriority   -20..19
//   uiStackSize 32768..8388608 bytes
//   pCpuMask    optional CPU set of uiMasklen (at most 32) bytes
//   pfnInit     optional; called once with initArg in the creating thread under the new task's
//               id before the thread starts; a non-zero result cancels the creation
//   pfnFunc     the body; runs only after the process kick-off; its result is the exit code
//   uiIsApp     1 application task (ids 32 and above), 0 framework task (1..31)
i32 DF_CreateSelfTask(const char *name, u32 uiTID, u32 uiPolicy, i32 sPriority, u32 uiStackSize,
                      const void *pCpuMask, u32 uiMasklen, i32 (*pfnInit)(u64), u64 initArg,
                      i32 (*pfnFunc)(void *), void *pArg, u32 uiIsApp);

// Creates a message task: the same rules, with a handler called for each message of the task's
// own queue, given the message's header (a copy the receive filled) and its body. The queue is
// claimed from the message module; without a free slot (or before that module has started) the
// creation fails with "Can not create msg queue for task(%d)." and the id is freed again.
i32 DF_CreateMsgTask(const char *name, u32 uiTID, u32 uiPolicy, i32 sPriority, u32 uiStackSize,
                     const void *pCpuMask, u32 uiMasklen, i32 (*pfnInit)(u64), u64 initArg,
                     void (*pfnFunc)(DF_MSG_HEAD_S *msgHead, void *msg), u32 uiIsApp);

// One DEBUG record per allocated block: block tid, or every block when tid >= g_uiMaxTaskNum.
void DF_ShowTaskInfo(u32 tid);
