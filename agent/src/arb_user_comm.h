// The agent's common runtime: memory pools, context records, task threads, and the callbacks
// that map the link kit's and the management library's needs onto the framework.
//
// Pools. A pool is a framework memory partition over a block taken once from the system heap
// and kept for the life of the process; the agent names it by a small id:
//
//   id 0  ARB_USER_MEM_PARTITION_SHARED      2 MiB  context records and message buffers
//   id 1  ARB_USER_MEM_PARTITION_TCP_LINK    link kit's link pool (size x count it asks for)
//   id 2  ARB_USER_MEM_PARTITION_SOCK_HANDLE link kit's socket handles
//   id 3  ARB_USER_CERT                      1 MiB  certificate work, management library
//
// Every buffer and record on the message path comes from a pool, so a flood of messages
// exhausts a pool (allocations yield null and the work is dropped) instead of the process.
//
// Task threads. A task thread is a framework task with a FIFO of context records:
//
//   scheduleTask (any thread)             taskThreadProc (the thread)
//   spin lock: append at tail             sem_wait (EINTR: wait again)
//   sem_post when the queue was  ------>  stop flag set? leave
//   empty and no handler runs             drain: take the oldest and mark busy, run its handler
//
//   runOrScheduleTask (any thread): queue empty, no handler running, thread running: mark busy
//   and run the handler here; on its end wake the thread if records were queued meanwhile.
//
// One wake-up drains the whole queue, so a later post may find it empty; the thread then waits
// again. The busy mark keeps handlers one at a time and in queue order whichever thread runs
// them: the thread takes no record while a caller runs one, and that caller hands the queue
// back with a wake-up when it ends. The queue has no length of its own: it is bounded by the pool its records come from.
//
// A handler that must wait (a retry's pause) waits on its thread's pause, not in a sleep: the
// thread's stop ends the pause, and so does an event that makes waiting pointless, told through
// wakeTaskThreadPause. A wake counts, so one that comes while the handler is still busy, before
// its pause begins, is not lost: the handler reads the count before the work it may retry and
// hands it to the pause.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <type_traits>

#include "df_types.h"
#include "mem/df_memory.h"
#include "tcp_link.h"

inline constexpr u32 ARB_MEM_PARTITION_NUM = 100;
inline constexpr u32 ARB_MEM_PARTITION_NAME_LEN = 32;
inline constexpr u8 ARB_MEM_PARTITION_NONE = 0xFF;
inline constexpr u32 ARB_MEM_PARTITION_MIN_SIZE = 65536;

inline constexpr u32 ARB_MEM_ID_SHARED = 0;
inline constexpr u32 ARB_MEM_ID_TCP_LINK = 1;
inline constexpr u32 ARB_MEM_ID_SOCK_HANDLE = 2;
inline constexpr u32 ARB_MEM_ID_CERT = 3;
inline constexpr u32 ARB_MEM_SHARED_SIZE = 0x200000;
inline constexpr u32 ARB_MEM_CERT_SIZE = 0x100000;
// Every block of a pool carries the memory debugging layer's MEM_BLOCK_OVERHEAD bytes. Pools 0
// and 3 are budgets of message memory: each is grown so that it still holds as many messages as
// its budget did without the overhead, a message being two blocks (its context record and a
// buffer of at least a bridge header), 32 + 172 bytes at the least.
inline constexpr u32 ARB_MEM_MSG_MIN = 32 + 172;
constexpr u32 arbPoolSizeForBudget(u32 budget)
{
    return budget + budget / ARB_MEM_MSG_MIN * 2 * MEM_BLOCK_OVERHEAD;
}
inline constexpr u32 ARB_MEM_SHARED_POOL_SIZE = arbPoolSizeForBudget(ARB_MEM_SHARED_SIZE);
inline constexpr u32 ARB_MEM_CERT_POOL_SIZE = arbPoolSizeForBudget(ARB_MEM_CERT_SIZE);
static_assert(ARB_MEM_SHARED_POOL_SIZE == 4893312 && ARB_MEM_CERT_POOL_SIZE == 2446656);

inline constexpr u32 ARB_TASK_STACK_SIZE = 204800;
// The agent's identity towards the link kit and the management plane.
inline constexpr u32 ARB_LOG_MODULE_ID = 640;
inline constexpr u32 ARB_CONTEXT_OPCODE_NONE = 0xFFFFFFFFu;
// Written into the list links of a record that is in no queue, so a stray use shows in a dump.
inline constexpr uintptr_t ARB_LIST_POISON_NEXT = 0x100100;
inline constexpr uintptr_t ARB_LIST_POISON_PREV = 0x200200;

struct ArbMemPartition {
    u8 memNo; // framework partition number; ARB_MEM_PARTITION_NONE until created
    char name[ARB_MEM_PARTITION_NAME_LEN];
};

// Written only while the agent starts (pools 1 and 2 while the bridge starts the link kit),
// read afterwards; a member of the module's state (arb_user_comm_state.h).
extern std::array<ArbMemPartition, ARB_MEM_PARTITION_NUM> &g_repMemPartition;

struct ArbListNode {
    ArbListNode *next;
    ArbListNode *prev;
};

// The unit of work. It owns reqMsg (msgLen bytes, may be null); releaseArbContext frees both.
//
//  0 listNode.next   8 listNode.prev   16 opCode   20 msgLen   24 reqMsg   32
struct ArbUserContext {
    ArbListNode listNode;
    u32 opCode;
    u32 msgLen;
    u8 *reqMsg;
};
static_assert(std::is_standard_layout_v<ArbUserContext> && std::is_trivially_copyable_v<ArbUserContext>);
static_assert(offsetof(ArbUserContext, listNode) == 0); // a queue link is the record's address
static_assert(offsetof(ArbUserContext, opCode) == 16);
static_assert(offsetof(ArbUserContext, msgLen) == 20);
static_assert(offsetof(ArbUserContext, reqMsg) == 24);
static_assert(sizeof(ArbUserContext) == 32);

// Consumes one record and owns it from then on.
using ArbTaskHandler = void (*)(ArbUserContext *context);

// One static instance per thread. Fields are set by initTaskThread; the queue by the calls below.
struct ArbUserThread {
    const char *name;         // also the framework task name
    ArbListNode queue;        // circular, oldest first; guarded by lock
    pthread_spinlock_t lock;  // process-private; held only for the pointer updates
    sem_t semaphore;          // posted when a record needs the thread awake
    std::atomic<u8> stopFlag; // the thread leaves at its next wake-up once set
    std::atomic<u8> finished; // set as the thread's body returns
    ArbTaskHandler handler;
    std::mutex pauseLock;               // guards pauseWakes; the stop flag is set under it
    std::condition_variable pauseWake;  // a handler's pause
    u64 pauseWakes = 0;                 // wakeTaskThreadPause calls so far
    // Guarded by lock. busy: a record's handler runs, on the thread or in a caller of
    // runOrScheduleTask; no other record's handler starts meanwhile. running: the thread's body
    // is between its start and its return.
    bool busy = false;
    bool running = false;
};

// Takes a spin lock of the agent's (task queues, the bridge link's record): a short spin, then a
// yield between tries, so that a holder preempted on a busy machine is not waited for by spinning
// through a whole time slice.
void arbSpinLock(pthread_spinlock_t *lock);

// Pools. createRepMemPartition: 0 or -1. allocRepMem: memory or null. freeRepMem: the result of
// DF_MemFree, whatever pool the memory came from.
i32 createRepMemPartition(const char *name, u32 id, u32 size);
void *allocRepMem(u32 id, u32 size);
i32 freeRepMem(void *p);
// The heap block behind a pool asked for with size: at least 64 KiB, plus a tenth. 0 and the
// size in *blockSize, or -1 when that does not fit in 32 bits.
i32 arbRepMemBlockSize(u32 size, u32 *blockSize);

// Context records from pool 0: fields set to "in no queue, no opcode, no buffer"; null when the
// pool is exhausted.
ArbUserContext *allocArbContext(void);
void releaseArbContext(ArbUserContext *context);

// Task threads.
// Creates a framework application task with the parameters of every agent thread: the new task
// id, or a negative value.
i32 CreateAgentTask(const char *name, i32 (*body)(void *), void *arg);
void initTaskThread(ArbUserThread *thread, const char *name, ArbTaskHandler handler);
i32 createTaskThread(ArbUserThread *thread);
void scheduleTask(ArbUserContext *task, ArbUserThread *thread);
// The record's handler runs here, on the calling thread, when the thread is running, nothing is
// queued and no handler runs (the order is then the same as through the queue, one hop less);
// else the record is scheduled as by scheduleTask. Only for handlers that never wait: the
// caller's thread is held while it runs.
void runOrScheduleTask(ArbUserContext *task, ArbUserThread *thread);
ArbUserContext *getThreadTask(ArbUserThread *thread);
i32 taskThreadProc(ArbUserThread *thread);
// Sets the stop flag and wakes the thread; records still queued stay queued. The agent itself
// never stops its threads; tests do.
void stopTaskThread(ArbUserThread *thread);
// Waits up to waitMs for the thread's body to have returned; true when it has.
bool waitTaskThreadFinished(ArbUserThread *thread, u32 waitMs);
// A handler's pause of up to ms, on its own thread: it ends early when the thread is told to stop
// or when wakeTaskThreadPause has been called since taskThreadPauseWakes returned wakesSeen.
// False when the thread is to stop.
u64 taskThreadPauseWakes(ArbUserThread *thread);
bool pauseTaskThread(ArbUserThread *thread, u32 ms, u64 wakesSeen);
// Ends the thread's pause now, or the next one whose handler read the count before this call.
void wakeTaskThreadPause(ArbUserThread *thread);

// The "comm" sub-module start: SIGPIPE ignored, pool 0 created. 0 or -1.
i32 commModuleInit(void);

// Link-kit callbacks (pools 1 and 2, logging) and the table that carries them. crlCheck is left
// null here; the bridge fills it in its own copy.
void logLinkIntf(u32 logModuleId, u32 level, const char *function, u32 line, u32 logId, const char *format, ...)
    DF_PRINTF_FMT(6, 7);
void *allocSockHandleMemIntf(u32 size);
void freeSockHandleMemIntf(void *p);
i32 createSockHandleMemIntf(u32 size, u32 count);
void destorySockHandleMemIntf(void);
void *alloclinkPoolMemIntf(u32 size);
void freeLinkPoolMemIntf(void *p);
i32 createLinkPoolMemIntf(u32 size, u32 count);
void destoryLinkPoolMemIntf(void);
const TcpLinkMasterIntf *getTcpLinkMasterIntf(void);

// Management-library callbacks: memory from pool 3, logging, threads.
using ArbOmmThreadEntry = i32 (*)(void *argument);
// A period of the agent read from the environment variable name, in whole milliseconds between
// minMs and maxMs; unset gives currentMs, anything else gives currentMs with an ERROR record. The
// daemon's long waits (bridge check, certificate retries, node-id wait) are such settings so that
// tests of the process can shorten them; a daemon started without them behaves as before.
u32 arbReadPeriodSetting(const char *name, u32 currentMs, u32 minMs, u32 maxMs);

void *ommMallocIntf(u32 size);
void ommFreeIntf(void *p);
void ommLogLinkIntf(u32 id, u32 type, const char *function, u32 line, u32 logId, const char *format, ...)
    DF_PRINTF_FMT(6, 7);
// 0 (the new task id stored through taskIdOut when not null) or -1.
i32 ommCreateThreadIntf(ArbOmmThreadEntry entry, void *argument, u32 *taskIdOut);
void ommAdapterLogErr(const char *file, const char *function, u32 line, u32 eventNo, const char *format, ...)
    DF_PRINTF_FMT(5, 6);
void ommAdapterLogInfo(const char *file, const char *function, u32 line, u32 eventNo, const char *format, ...)
    DF_PRINTF_FMT(5, 6);
