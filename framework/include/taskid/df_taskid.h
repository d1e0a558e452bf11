// Task identity: every thread knows which framework task it is.
//
//   0                     main thread
//   1 .. 31               framework modules (timer 1, log 2, mem 3, task 4, msg 5, lock 6,
//                         softdbg 8, q922 9 and 10, ctlserver 11, monitor 12)
//   32                    the application module
//   33 .. max - 1         application tasks
//   0xFFFFFFFF            a thread the framework did not create
#pragma once

#include "df_types.h"

inline constexpr u32 DF_TID_MAIN = 0;
inline constexpr u32 DF_TID_TIMER = 1;
inline constexpr u32 DF_TID_LOG = 2;
inline constexpr u32 DF_TID_MEM = 3;
inline constexpr u32 DF_TID_TASK = 4;
inline constexpr u32 DF_TID_MSG = 5;
inline constexpr u32 DF_TID_LOCK = 6;
inline constexpr u32 DF_TID_SOFTDBG = 8;
inline constexpr u32 DF_TID_LCMAIN = 9;
inline constexpr u32 DF_TID_LCSOCK = 10;
inline constexpr u32 DF_TID_CTLSERVER = 11;
inline constexpr u32 DF_TID_MONITOR = 12;
inline constexpr u32 DF_TID_FRAMEWORK_NUM = 32;
inline constexpr u32 DF_TID_APP_MODULE = 32;
inline constexpr u32 DF_TID_NONE = 0xFFFFFFFFu;

u32 DF_GetTaskID(void);
// Sets the calling thread's task id; returns the previous one.
u32 _TSK_SetTaskID(u32 tid);
