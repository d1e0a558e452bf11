// The task registry between the framework's modules: the control blocks, the start and the
// monitor's view. The registry holds one control block per id, taken once from the static
// partition:
//
//   g_pstTaskCB[0 .. g_uiMaxTaskNum-1]   control blocks (TSK_CB_S, 176 bytes each)
//   g_ptTid2Qid[0 .. g_uiMaxTaskNum-1]   task id -> message queue id, -1 for none
//   g_puiTaskIDList[i] == i              &g_puiTaskIDList[i] is task i's thread argument
//
// Life of a block: free (0x0A0A) -> allocated (0x0B0B) by the creator -> run flag 1 once the
// creator has filled it -> the thread waits for the process kick-off -> runs its function
// (uiRunning 1) -> returns (uiRunning 2) -> freed. The booked flag survives freeing: a booked id
// is only given to a caller that names it, and every framework id (1..31) is booked from the
// start, so a framework task always names its id.
//
// Thread start, in the new thread:
//
//   set own task id -> check block -> apply scheduling -> wait run flag (20 ms polls)
//     -> wait kick-off flag 0x02020202 (100 ms polls) -> body -> free id
//
// A message task's body never returns: it takes the next message of its own queue (waiting for
// one), runs the handler with uiRunning 1, restarts a counting monitor, sets uiRunning 2 and
// hands the message to the message module's post-processing, which frees it unless the handler
// sent or reserved it. The queue is made before the block is filled and published in
// g_ptTid2Qid only once the thread exists, so no sender finds a task whose creation can still
// fail; every failure after the queue was made deletes it with the id.
//
// The table is guarded by the checked mutex g_stTaskLock; each call site passes its own
// position (TSK_LOCK_POS_*). All calls return an id, 0, or -1 after writing a WARN record.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "df_types.h"
#include "log/df_log.h"
#include "task/df_task.h"

inline constexpr u32 TSK_NAME_LEN = 16;
inline constexpr u32 TSK_CPU_MASK_LEN = 32; // up to 256 CPUs
inline constexpr u16 TSK_STATE_FREE = 0x0A0A;
inline constexpr u16 TSK_STATE_USED = 0x0B0B;
inline constexpr u32 TSK_TYPE_MSG = 0;
inline constexpr u32 TSK_TYPE_SELF = 1;
inline constexpr u32 TSK_RUNNING_NOT_STARTED = 0;
inline constexpr u32 TSK_RUNNING_INSIDE = 1;
inline constexpr u32 TSK_RUNNING_RETURNED = 2;
// Monitor states of a block (uiMonState): off, armed, counting, timed out, stopped.
inline constexpr u32 TSK_MON_OFF = 0;
inline constexpr u32 TSK_MON_ARMED = 1;
inline constexpr u32 TSK_MON_COUNTING = 2;
inline constexpr u32 TSK_MON_TIMED_OUT = 3;
inline constexpr u32 TSK_MON_STOPPED = 4;
inline constexpr const char *TSK_FREE_NAME = "No_NAME";
inline constexpr u32 TSK_RUN_POLL_MS = 20;
inline constexpr u32 TSK_KICKOFF_POLL_MS = 100;

// Call-site positions of g_stTaskLock (0..9).
enum : u32 {
    TSK_LOCK_POS_ALLOC = 0,
    TSK_LOCK_POS_FREE = 1,
    TSK_LOCK_POS_BOOK = 2,
    TSK_LOCK_POS_FILL = 3,
    TSK_LOCK_POS_PUBLISH = 4,
    TSK_LOCK_POS_ENTRY = 5,
    TSK_LOCK_POS_WAIT_RUN = 6,
    TSK_LOCK_POS_COPY = 7,
    TSK_LOCK_POS_SCHED = 8,
    TSK_LOCK_POS_RUNNING = 9,
    TSK_LOCK_POS_MONITOR = 10, // the task monitor's state changes
};

// One task control block. Field names follow the labels of the task dump.
//
//   0 szName[16]   16 usState  18 usBooked  20 iOsPid   24 ulThreadId   32 uiType
//  36 uiPolicy     40 sPriority 44 uiStackSize          48 ulStackTop   56 aucCpuMask[32]
//  88 pfnFunc      96 pArg     104 uiParentTid          108 uiBirthTick 112 stBirthTime (32)
// 144 ulParentAddr 152 iMsgQueue 156 uiRunFlag 160 uiMonState 164 uiRunning
// 168 uiMonTimeout 172 iMonCount                        176 end
struct TSK_CB_S {
    char szName[TSK_NAME_LEN];
    u16 usState;
    u16 usBooked;
    i32 iOsPid;
    u64 ulThreadId;
    u32 uiType;
    u32 uiPolicy;
    i32 sPriority;
    u32 uiStackSize;
    u64 ulStackTop;
    u8 aucCpuMask[TSK_CPU_MASK_LEN];
    void *pfnFunc; // TSK_SELF_FUNC_PF for a self task, TSK_MSG_FUNC_PF for a message task
    void *pArg;
    u32 uiParentTid;
    u32 uiBirthTick;
    DF_TIME_S stBirthTime;
    u64 ulParentAddr;
    i32 iMsgQueue;
    u32 uiRunFlag;
    u32 uiMonState;
    u32 uiRunning;
    u32 uiMonTimeout;
    i32 iMonCount;
};
static_assert(std::is_trivially_copyable_v<TSK_CB_S>);
static_assert(sizeof(TSK_CB_S) == 176);
static_assert(offsetof(TSK_CB_S, usState) == 16);
static_assert(offsetof(TSK_CB_S, usBooked) == 18);
static_assert(offsetof(TSK_CB_S, iOsPid) == 20);
static_assert(offsetof(TSK_CB_S, ulThreadId) == 24);
static_assert(offsetof(TSK_CB_S, uiType) == 32);
static_assert(offsetof(TSK_CB_S, uiPolicy) == 36);
static_assert(offsetof(TSK_CB_S, sPriority) == 40);
static_assert(offsetof(TSK_CB_S, uiStackSize) == 44);
static_assert(offsetof(TSK_CB_S, ulStackTop) == 48);
static_assert(offsetof(TSK_CB_S, aucCpuMask) == 56);
static_assert(offsetof(TSK_CB_S, pfnFunc) == 88);
static_assert(offsetof(TSK_CB_S, pArg) == 96);
static_assert(offsetof(TSK_CB_S, uiParentTid) == 104);
static_assert(offsetof(TSK_CB_S, uiBirthTick) == 108);
static_assert(offsetof(TSK_CB_S, stBirthTime) == 112);
static_assert(offsetof(TSK_CB_S, ulParentAddr) == 144);
static_assert(offsetof(TSK_CB_S, iMsgQueue) == 152);
static_assert(offsetof(TSK_CB_S, uiRunFlag) == 156);
static_assert(offsetof(TSK_CB_S, uiMonState) == 160);
static_assert(offsetof(TSK_CB_S, uiRunning) == 164);
static_assert(offsetof(TSK_CB_S, uiMonTimeout) == 168);
static_assert(offsetof(TSK_CB_S, iMonCount) == 172);

// Static memory per task id: the block, the queue map entry and the id list entry.
inline constexpr u32 TSK_MEM_PER_TASK = sizeof(TSK_CB_S) + sizeof(i32) + sizeof(u32);
static_assert(TSK_MEM_PER_TASK == 184);

extern TSK_CB_S *g_pstTaskCB;
extern i32 *g_ptTid2Qid;
extern u32 *g_puiTaskIDList;
extern u32 g_stTaskLock;
// Whether application tasks created from now on are armed by the task monitor (0 or 1).
extern std::atomic<u32> g_stStartAllMon;

// Module start (the "task" row of the start table, task id 4).
i32 _TSK_ModuleInit(void);
// The number of blocks of the started module (ids below it exist), or 0 before it starts.
u32 _TSK_GetTaskNum(void);
// Bytes the module takes from partition 0 for the configured task-id limit.
u32 _TSK_GetTaskMemSize(void);

// Copies block tid under the lock; -1 if the module is not started, tid is out of range or copy
// is null.
i32 _TSK_GetTCB(u32 tid, void *copy);
// The task's message queue id, or -1 (module not started, id out of range, no queue).
i32 _TSK_GetMsgQID(u32 tid);
// The "task" debug command.
i32 _TSK_TaskSoftdbg(u32 argc, char **argv);

// 0 when the first len characters are all decimal digits (or len is 0), else -1. Stops at a NUL.
i32 __TSK_StringIsDigit(const char *s, u32 len);

