// System functions that the host process lends to the management-plane library.
//
// The library has no memory, threads, clock or log of its own: the host registers them here,
// one function per slot, before it starts the message client. Every slot is optional; without
// a registration the library falls back to the C heap, a plain thread, no log and node id 0.
//
//   slot  function                          used for
//   0     sleep (hundredths of a second)    kept for the host's benefit; the library never
//                                           sleeps, it waits on descriptors with deadlines
//   1     allocate                          message objects, their strings, messages
//   2     free                              (both 1 and 2 must be set to be used)
//   3     create thread                     one receive thread per registered process id
//   4     log                               transport failures and refused messages
//   5     local time (seconds)              kept for the host's benefit
//   6     time (seconds)                    kept for the host's benefit
//   7     local node id                     the node this process's sockets belong to
//
// Each slot takes exactly one function type; the typed overloads below pick the slot's type, and
// a function whose type does not belong to the slot is refused. Registration is thread-safe, but
// a host changes the allocator only before it creates any object or message: every block
// remembers the free function it must go back to, so a late change never frees a block into the
// wrong allocator.
#pragma once

#include "df_types.h"

enum OmmSysSlot : u32 {
    OMM_SYS_SLEEP = 0,
    OMM_SYS_ALLOC = 1,
    OMM_SYS_FREE = 2,
    OMM_SYS_CREATE_THREAD = 3,
    OMM_SYS_LOG = 4,
    OMM_SYS_LOCAL_TIME = 5,
    OMM_SYS_TIME = 6,
    OMM_SYS_LOCAL_NID = 7,
    OMM_SYS_SLOT_NUM = 8,
};

// Record types handed to the log function: 1 and 2 errors, 3 warnings, 4 information, 5 debug.
enum OmmLogType : u32 {
    OMM_LOG_FATAL = 1,
    OMM_LOG_ERROR = 2,
    OMM_LOG_WARN = 3,
    OMM_LOG_INFO = 4,
    OMM_LOG_DEBUG = 5,
};

using OmmSleepFunc = void (*)(u32 hundredths);
using OmmAllocFunc = void *(*)(u32 size);
using OmmFreeFunc = void (*)(void *p);
using OmmThreadEntry = i32 (*)(void *argument);
// 0 when a thread running entry(argument) was started (its id stored through taskIdOut when not
// null), anything else when it was not.
using OmmCreateThreadFunc = i32 (*)(OmmThreadEntry entry, void *argument, u32 *taskIdOut);
using OmmLogFunc = void (*)(u32 id, u32 type, const char *function, u32 line, u32 logId, const char *format, ...);
using OmmTimeFunc = u64 (*)(u64 *out);
using OmmNidFunc16 = u16 (*)(void);
using OmmNidFunc32 = u32 (*)(void);
using OmmNidFuncI32 = i32 (*)(void);

// Each returns 0 when slot takes the function's type (a null function clears the slot), -1 for
// an unknown slot or a function of another slot's type.
i32 OMM_AgentRegSysInfo(u32 slot, OmmSleepFunc function);
i32 OMM_AgentRegSysInfo(u32 slot, OmmAllocFunc function);
i32 OMM_AgentRegSysInfo(u32 slot, OmmFreeFunc function);
i32 OMM_AgentRegSysInfo(u32 slot, OmmCreateThreadFunc function);
i32 OMM_AgentRegSysInfo(u32 slot, OmmLogFunc function);
i32 OMM_AgentRegSysInfo(u32 slot, OmmTimeFunc function); // slots 5 and 6
i32 OMM_AgentRegSysInfo(u32 slot, OmmNidFunc16 function);
i32 OMM_AgentRegSysInfo(u32 slot, OmmNidFunc32 function);
i32 OMM_AgentRegSysInfo(u32 slot, OmmNidFuncI32 function);
