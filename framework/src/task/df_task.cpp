/*
 * Keeps one control block per task id in a fixed table and runs each task on a detached thread. A
 * create call checks the request, claims a free id under g_stTaskLock, makes a message queue for
 * message tasks, fills the block, runs the optional init, then starts the thread and publishes its
 * thread facts together with the run flag and the id-to-queue mapping. The new thread checks its
 * block, applies its scheduling, waits for that run flag and then for the process kick-off before
 * running its function or its message loop, and frees its id when done. _TSK_ModuleInit must
 * succeed before any other call; every table access after it goes through the task lock.
 */
#include "task/df_task_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "clock/df_clock.h"
#include "config/df_bootstate.h"
#include "config/df_config.h"
#include "dbgcmd/df_dbgcmd.h"
#include "lock/df_lock.h"
#include "lvos.h"
#include "mem/df_memory.h"
#include "msg/df_msg.h"
#include "msg/df_msgqueue.h"
#include "taskid/df_taskid.h"
#include "task/df_task_testing.h"

// The block table, indexed by tid with s_uiTaskNum entries; published only after every block has
// been reset, and read or written under g_stTaskLock from then on.
TSK_CB_S *g_pstTaskCB = nullptr;
// Tid to queue id, -1 when there is none. It is set only when the thread is published and cleared
// before the queue is released, so a sender finds a queue only while the task owns one.
i32 *g_ptTid2Qid = nullptr;
// Each entry holds its own index; its address is the argument handed to a new thread, so that
// argument outlives the creator's stack frame.
u32 *g_puiTaskIDList = nullptr;
// DF_INVALID_U32 until _TSK_ModuleInit creates the mutex.
u32 g_stTaskLock = DF_INVALID_U32;
// When nonzero, every app task created afterwards starts with its monitor counting from
// g_iTaskMonTimeOut.
constinit std::atomic<u32> g_stStartAllMon{0};

namespace {

// Automatic allocation draws app ids from DF_TID_APP_MODULE upward and framework ids from 1 up to
// DF_TID_FRAMEWORK_NUM - 1, both capped by the table size.
constexpr u32 kAppFirstTid = DF_TID_APP_MODULE;
constexpr u32 kFrameworkFirstTid = 1;
constexpr u32 kFrameworkLastTid = DF_TID_FRAMEWORK_NUM - 1;

// Stored with release only after the tables and the lock exist; Started() loads with acquire, so a
// caller that sees true also sees the tables.
constinit std::atomic<bool> s_bStarted{false};
// The number of blocks the tables were allocated for: ids are checked against it, not against a
// setting that could change afterwards.
constinit u32 s_uiTaskNum = 0;
// Threads between creation and __TSK_LeaveTask. It is raised before pthread_create so a thread
// that ends at once cannot take it below zero; tests reset the module only when it is zero.
constinit std::atomic<u32> s_uiLiveTasks{0};
// How many times a thread has waited for the start flag; read by tests.
constinit std::atomic<u32> s_uiKickOffPolls{0};

constexpr const char *kNotStarted = "Task module has not been initialized.";
constexpr const char *kTaskUsage = "task usage: \n\ttask :print all time infomation\n\ttask -t tid :print task tid "
                                   "infomation\n\ttask -h :print task command help infomation";

// The process exit runs only if SIGILL is handled or ignored and raise returns.
[[noreturn]] void Terminate()
{
    (void)raise(SIGILL);
    std::exit(-1);
}

bool Started()
{
    return s_bStarted.load(std::memory_order_acquire);
}

// What one create call asks for, passed from the public calls to the common creation.
struct TaskRequest {
    const char *name;
    u32 tid;
    u32 type;
    u32 policy;
    i32 priority;
    u32 stackSize;
    const void *cpuMask;
    u32 maskLen;
    TSK_INIT_FUNC_PF init;
    u64 initArg;
    // The self-task function or the message handler, kept untyped; the thread entry casts it back
    // according to type.
    void *func;
    void *arg;
    u32 isApp;
    // The return address of the public create call, kept in the block for diagnostics.
    u64 parentAddr;
};
static_assert(std::is_trivially_copyable_v<TaskRequest>);

struct TidRange {
    u32 first;
    u32 last; // inclusive; last < first means the range is empty
};

// The automatic range for one kind of id. An empty table gives {1, 0}, which no loop enters; when
// the table ends below DF_TID_APP_MODULE the app range becomes {DF_TID_APP_MODULE, 0}, also empty;
// the framework range is capped by both the table top and the last framework id.
TidRange RangeOf(u32 isApp)
{
    if (s_uiTaskNum == 0) {
        return {1, 0};
    }
    const u32 top = s_uiTaskNum - 1;
    if (isApp != 0) {
        return {kAppFirstTid, top >= kAppFirstTid ? top : 0};
    }
    return {kFrameworkFirstTid, top < kFrameworkLastTid ? top : kFrameworkLastTid};
}

// Owns one thread attribute object and destroys it only when pthread_attr_init succeeded.
class AttrGuard {
public:
    AttrGuard() : ok_(pthread_attr_init(&attr_) == 0) {}
    ~AttrGuard()
    {
        if (ok_) {
            (void)pthread_attr_destroy(&attr_);
        }
    }
    AttrGuard(const AttrGuard &) = delete;
    AttrGuard &operator=(const AttrGuard &) = delete;
    bool ok() const { return ok_; }
    pthread_attr_t *get() { return &attr_; }

private:
    pthread_attr_t attr_{};
    bool ok_;
};

// Back to a free block. The booked flag is carried over, so an id booked for explicit use stays
// booked across create and free.
void ResetBlock(TSK_CB_S &cb, u16 booked)
{
    std::memset(&cb, 0, sizeof(cb));
    std::memcpy(cb.szName, TSK_FREE_NAME, std::strlen(TSK_FREE_NAME) + 1);
    cb.usState = TSK_STATE_FREE;
    cb.usBooked = booked;
    cb.iMsgQueue = -1;
}

// Copies the whole block under the lock, so a reader never sees a half-written block; false when
// the lock was not taken.
bool CopyBlock(u32 tid, TSK_CB_S *out)
{
    LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_COPY);
    if (!guard.Held()) {
        return false;
    }
    *out = g_pstTaskCB[tid];
    return true;
}

void LogBlock(u32 tid, const TSK_CB_S &cb)
{
    const DF_TIME_S &t = cb.stBirthTime;
    DF_LOG(DF_LOG_DEBUG,
           "\n----Task %u:----\nname(%s) state(0x%x) booked(%d) os-pid(%d) thread-id(0x%llx) type(%d)\n"
           "policy(%d) priority(%d) stack-size(0x%x) stack-top(0x%llx) entry(%p)\n"
           "parent-tid(%d) birth-tick(%d) birth-time(%04d-%02d-%02d %02d:%02d:%02d,%03d)\n"
           "parent-addr(0x%llx) msg-queue(%d)",
           tid, cb.szName, static_cast<unsigned>(cb.usState), static_cast<int>(cb.usBooked), cb.iOsPid,
           static_cast<unsigned long long>(cb.ulThreadId), static_cast<int>(cb.uiType), static_cast<int>(cb.uiPolicy),
           cb.sPriority, cb.uiStackSize, static_cast<unsigned long long>(cb.ulStackTop), cb.pfnFunc,
           static_cast<int>(cb.uiParentTid), static_cast<int>(cb.uiBirthTick), static_cast<int>(t.uiYear),
           static_cast<int>(t.uiMonth), static_cast<int>(t.uiDay), static_cast<int>(t.uiHour),
           static_cast<int>(t.uiMin), static_cast<int>(t.uiSec), static_cast<int>(t.uiMSec),
           static_cast<unsigned long long>(cb.ulParentAddr), cb.iMsgQueue);
}

// The thread library's and the block's numbering of policies differ only in name; anything
// that is not real time counts as normal.
u32 PolicyFromOs(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
        return TSK_POLICY_FIFO;
    case SCHED_RR:
        return TSK_POLICY_RR;
    default:
        return TSK_POLICY_NORMAL;
    }
}

// Called only for real-time policies; anything not FIFO maps to round robin.
int PolicyToOs(u32 policy)
{
    return policy == TSK_POLICY_FIFO ? SCHED_FIFO : SCHED_RR;
}

bool IsRealTime(u32 policy)
{
    return policy == TSK_POLICY_FIFO || policy == TSK_POLICY_RR;
}

u32 ClampU32(u64 value)
{
    return value > UINT32_MAX ? UINT32_MAX : static_cast<u32>(value);
}

// An explicit id needs only a free block, booked or not; id 0 asks for the first free, unbooked id
// of the range. The block is marked USED under the same lock that found it free, so two creators
// never get the same id. Returns DF_ERR when the id is out of range, taken, or the lock could not
// be held.
i32 __TSK_AllocTaskID(u32 uiTID, u32 uiIsApp)
{
    const TidRange range = RangeOf(uiIsApp);
    if (uiTID != 0 && (uiTID < range.first || uiTID > range.last)) {
        DF_LOG(DF_LOG_WARN, "Invalid taskid(%d).", static_cast<int>(uiTID));
        return DF_ERR;
    }
    i32 found = DF_ERR;
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_ALLOC);
        if (guard.Held()) {
            if (uiTID != 0) {
                if (g_pstTaskCB[uiTID].usState == TSK_STATE_FREE) {
                    found = static_cast<i32>(uiTID);
                }
            } else {
                for (u32 tid = range.first; tid <= range.last && tid < s_uiTaskNum; ++tid) {
                    const TSK_CB_S &cb = g_pstTaskCB[tid];
                    if (cb.usState == TSK_STATE_FREE && cb.usBooked == 0) {
                        found = static_cast<i32>(tid);
                        break;
                    }
                }
            }
            if (found != DF_ERR) {
                g_pstTaskCB[found].usState = TSK_STATE_USED;
            }
        }
    }
    if (found == DF_ERR) {
        DF_LOG(DF_LOG_WARN, "No free taskid(%d)!", static_cast<int>(uiTID));
    }
    return found;
}

i32 __TSK_CreateMsgQueue()
{
    return MSGQ_CreateMsgQueue();
}

// Called once the id no longer maps to the queue, so no new sender finds it; what is still
// waiting is freed before the slot goes back.
void __TSK_ReleaseMsgQueue(i32 queue)
{
    _MSG_DiscardMsg(static_cast<u32>(queue));
    (void)MSGQ_DeleteMsgQueue(static_cast<u32>(queue));
}

// Logs the block before resetting it, so the record shows the task's last state. A block not in
// USED is reported as freed twice and left alone. The queue is released after the lock is dropped
// and after the mapping is cleared.
void __TSK_FreeTaskID(u32 tid)
{
    if (tid >= s_uiTaskNum) {
        DF_LOG(DF_LOG_WARN, "Freeing an invalid taskid.");
        return;
    }
    DF_LOG(DF_LOG_DEBUG, "Freeing taskcb(%d).", static_cast<int>(tid));
    DF_ShowTaskInfo(tid);
    bool refree = false;
    i32 queue = -1;
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_FREE);
        if (!guard.Held()) {
            return;
        }
        TSK_CB_S &cb = g_pstTaskCB[tid];
        if (cb.usState != TSK_STATE_USED) {
            refree = true;
        } else {
            queue = cb.iMsgQueue;
            ResetBlock(cb, cb.usBooked);
            if (queue != -1) {
                g_ptTid2Qid[tid] = -1;
            }
        }
    }
    if (refree) {
        DF_LOG(DF_LOG_WARN, "Refreeing an taskcb.");
        return;
    }
    if (queue != -1) {
        __TSK_ReleaseMsgQueue(queue);
    }
}

// Applied by the task's thread to itself. A failure is reported and the thread keeps what it
// has; the block then records what the system reports.
void __TSK_SetSchedParam(u32 tid)
{
    // Reads the requested policy and priority under the lock but makes the system calls outside
    // it, then stores back what the system actually applied.
    u32 policy = 0;
    i32 priority = 0;
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_SCHED);
        if (!guard.Held()) {
            return;
        }
        policy = g_pstTaskCB[tid].uiPolicy;
        priority = g_pstTaskCB[tid].sPriority;
    }
    if (priority < TSK_PRIORITY_MIN || priority > TSK_PRIORITY_MAX || policy > TSK_POLICY_RR) {
        DF_LOG(DF_LOG_WARN, "Found invalid scheduling parameters(%d, %d) for task(%d).", static_cast<int>(policy),
               priority, static_cast<int>(tid));
        return;
    }
    // With PRIO_PROCESS the kernel thread id addresses this one thread, so the nice value applies
    // only to this thread.
    const pid_t osTid = gettid();
    if (IsRealTime(policy)) {
        sched_param sp{};
        // Framework priorities run opposite to real-time ones: priority 5 becomes sched_priority
        // 15, and the read-back below turns 15 into 5 again.
        sp.sched_priority = 20 - priority;
        if (pthread_setschedparam(pthread_self(), PolicyToOs(policy), &sp) != 0) {
            DF_LOG(DF_LOG_WARN, "Can not set scheduling parameters(%d, %d) for task(%d)!", static_cast<int>(policy),
                   priority, static_cast<int>(tid));
        }
    } else {
        sched_param sp{};
        if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp) != 0) {
            DF_LOG(DF_LOG_WARN, "Can not set scheduling parameters(%d, %d) for task(%d)!", static_cast<int>(policy),
                   priority, static_cast<int>(tid));
        }
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(osTid), priority) != 0) {
            DF_LOG(DF_LOG_WARN, "Can not set nice value(%d) for task(%d).", priority, static_cast<int>(tid));
        }
    }
    int osPolicy = 0;
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &osPolicy, &sp) != 0) {
        DF_LOG(DF_LOG_WARN, "Can not read scheduling policy for task(%d).", static_cast<int>(tid));
        return;
    }
    const u32 actualPolicy = PolicyFromOs(osPolicy);
    i32 actualPriority;
    if (IsRealTime(actualPolicy)) {
        actualPriority = 20 - sp.sched_priority;
    } else {
        // getpriority may legitimately return -1, so errno is cleared first to tell a failure from
        // a nice value of -1.
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(osTid));
        if (nice == -1 && errno != 0) {
            DF_LOG(DF_LOG_WARN, "Can not read priority for task(%d)!", static_cast<int>(tid));
            return;
        }
        actualPriority = nice;
    }
    LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_SCHED);
    if (guard.Held()) {
        g_pstTaskCB[tid].uiPolicy = actualPolicy;
        g_pstTaskCB[tid].sPriority = actualPriority;
    }
}

// The creator fills the block after the thread exists; the thread must not look at it before.
void __TSK_WaitToRun(u32 tid)
{
    // Polls the block every TSK_RUN_POLL_MS until the creator's run flag is 1. A block that is no
    // longer USED ends the process through Terminate instead of running a task nobody owns.
    for (;;) {
        bool ready = false;
        bool gone = false;
        {
            LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_WAIT_RUN);
            if (guard.Held()) {
                const TSK_CB_S &cb = g_pstTaskCB[tid];
                gone = cb.usState != TSK_STATE_USED;
                ready = cb.uiRunFlag == 1;
            }
        }
        if (gone) {
            Terminate();
        }
        if (ready) {
            return;
        }
        LVOS_msleep(TSK_RUN_POLL_MS);
    }
}

// Returns once the process start flag is done; a thread created after the kick-off passes straight
// through.
void __TSK_WaitKickOff()
{
    while (BOOT_GetProcStartFlag() != DF_FLAG_DONE) {
        s_uiKickOffPolls.fetch_add(1, std::memory_order_relaxed);
        // Woken by the boot's kick-off; the poll period only bounds the wait.
        BOOT_WaitProcStartFlag(TSK_KICKOFF_POLL_MS);
    }
}

// What a starting thread takes from its block once it has checked it.
struct EntryFacts {
    void *func;
    void *arg;
    i32 queue;
};

// First steps of every task thread, up to the kick-off: its id, a check of the block it was
// started for (anything else is a broken invariant), scheduling, the creator's run flag and the
// process start flag.
EntryFacts __TSK_EnterTask(const void *arg, u32 type)
{
    // arg points into g_puiTaskIDList, so it is still valid here.
    const u32 tid = *static_cast<const u32 *>(arg);
    (void)_TSK_SetTaskID(tid);
    EntryFacts facts{nullptr, nullptr, -1};
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_ENTRY);
        TSK_CB_S &cb = g_pstTaskCB[tid];
        // The block must still be USED, of the entry's type, hold a function, and for a message
        // task hold a queue; otherwise facts keeps a null function and the thread terminates.
        if (guard.Held() && cb.usState == TSK_STATE_USED && cb.uiType == type && cb.pfnFunc != nullptr &&
            (type != TSK_TYPE_MSG || cb.iMsgQueue >= 0)) {
            cb.iOsPid = static_cast<i32>(gettid());
            facts = EntryFacts{cb.pfnFunc, cb.pArg, cb.iMsgQueue};
        }
    }
    if (facts.func == nullptr) {
        Terminate();
    }
    // Scheduling comes before the run-flag wait; its fields were written by the creator before
    // pthread_create, so they can be read now.
    __TSK_SetSchedParam(tid);
    __TSK_WaitToRun(tid);
    DF_LOG(DF_LOG_DEBUG, "Creating taskcb(%d).", static_cast<int>(tid));
    DF_ShowTaskInfo(tid);
    __TSK_WaitKickOff();
    return facts;
}

void __TSK_SetRunning(u32 tid, u32 running)
{
    LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_RUNNING);
    g_pstTaskCB[tid].uiRunning = running;
}

// Last steps of every task thread. The live count goes last: after it the thread touches no
// module state.
void __TSK_LeaveTask(u32 tid)
{
    // Freeing resets the block and releases the message queue; the live count is dropped only
    // after that.
    __TSK_FreeTaskID(tid);
    s_uiLiveTasks.fetch_sub(1, std::memory_order_acq_rel);
}

// The block's uiRunning goes from not started to inside before the call and to returned after it.
void *__TSK_SelfTaskEntry(void *arg)
{
    const EntryFacts facts = __TSK_EnterTask(arg, TSK_TYPE_SELF);
    const u32 tid = DF_GetTaskID();
    const auto func = reinterpret_cast<TSK_SELF_FUNC_PF>(facts.func);
    __TSK_SetRunning(tid, TSK_RUNNING_INSIDE);
    const i32 code = func(facts.arg);
    __TSK_SetRunning(tid, TSK_RUNNING_RETURNED);
    DF_LOG(DF_LOG_DEBUG, "A self-processing task exited(%d, %p) with code %d.", static_cast<int>(tid),
           reinterpret_cast<void *>(func), code);
    __TSK_LeaveTask(tid);
    return nullptr;
}

// After each message: a task the monitor counts, or found timed out, starts a fresh count, since
// the time-out covers one message at a time; then the task is out of its handler.
void __TSK_FinishMsg(u32 tid)
{
    // Example: a task with uiMonTimeout 30 found timed out gets its count set back to 30, goes
    // back to counting, and a resume warning is logged outside the lock. Other monitor states are
    // left untouched; uiRunning is set to returned in every case.
    bool resumed = false;
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_RUNNING);
        TSK_CB_S &cb = g_pstTaskCB[tid];
        if (cb.uiMonState == TSK_MON_COUNTING || cb.uiMonState == TSK_MON_TIMED_OUT) {
            resumed = cb.uiMonState == TSK_MON_TIMED_OUT;
            cb.iMonCount = static_cast<i32>(cb.uiMonTimeout);
            cb.uiMonState = TSK_MON_COUNTING;
        }
        cb.uiRunning = TSK_RUNNING_RETURNED;
    }
    if (resumed) {
        DF_LOG(DF_LOG_WARN, "Task have time out, but it is resume now.");
    }
}

// The loop ends when _MSG_ReceiveMsg returns null; each message goes through handler, monitor
// reset, then _MSG_PostProc in that order.
void *__TSK_MsgTaskEntry(void *arg)
{
    const EntryFacts facts = __TSK_EnterTask(arg, TSK_TYPE_MSG);
    const u32 tid = DF_GetTaskID();
    const auto handler = reinterpret_cast<TSK_MSG_FUNC_PF>(facts.func);
    const u32 queue = static_cast<u32>(facts.queue);
    // A message task runs until its queue is closed (the process never closes one; tests do, so
    // that no thread outlives them).
    DF_MSG_HEAD_S head{};
    while (void *msg = _MSG_ReceiveMsg(queue, &head)) {
        __TSK_SetRunning(tid, TSK_RUNNING_INSIDE);
        handler(&head, msg);
        __TSK_FinishMsg(tid);
        _MSG_PostProc(msg);
    }
    __TSK_LeaveTask(tid);
    return nullptr;
}

// Reads back what the thread library made of the request; values it does not report stay as
// they were filled from the request.
void ReadThreadFacts(pthread_t thread, TSK_CB_S *facts)
{
    // The stack address reported is the lowest address, so the top is address plus size:
    // 0x7f0000000000 with 0x20000 bytes gives 0x7f0000020000.
    pthread_attr_t attr;
    if (pthread_getattr_np(thread, &attr) != 0) {
        return;
    }
    void *stackAddr = nullptr;
    size_t stackSize = 0;
    if (pthread_attr_getstack(&attr, &stackAddr, &stackSize) == 0) {
        facts->uiStackSize = ClampU32(stackSize);
        facts->ulStackTop = reinterpret_cast<uintptr_t>(stackAddr) + stackSize;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_attr_getaffinity_np(&attr, TSK_CPU_MASK_LEN, &set) == 0) {
        std::memcpy(facts->aucCpuMask, &set, TSK_CPU_MASK_LEN);
    }
    (void)pthread_attr_destroy(&attr);
}

// The C library refuses a stack below the platform's minimum, which is 16 KiB on x86-64 but 128 KiB
// on 64-bit Arm (whose pages may be 64 KiB): a smaller accepted request gets that minimum.
size_t StackSizeFor(u32 requested)
{
    // Example: a 64 KiB request where the minimum is 128 KiB is raised to 128 KiB; larger
    // requests, or a failed sysconf returning -1, pass through unchanged.
    const long platformMin = sysconf(_SC_THREAD_STACK_MIN);
    return platformMin > 0 && requested < static_cast<unsigned long>(platformMin) ? static_cast<size_t>(platformMin)
                                                                                 : requested;
}

// Threads are detached, so nobody joins them; the caller's mask bytes were already bounded by
// TSK_CPU_MASK_LEN in ParamsValid.
bool PrepareAttr(pthread_attr_t *attr, const TaskRequest &req)
{
    if (pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED) != 0 ||
        pthread_attr_setstacksize(attr, StackSizeFor(req.stackSize)) != 0) {
        return false;
    }
    if (req.cpuMask != nullptr) {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::memcpy(&set, req.cpuMask, req.maskLen);
        // The whole set, not the caller's few bytes: the rest is zero either way, and qemu-user
        // takes a mask only in whole 8-byte words.
        if (pthread_attr_setaffinity_np(attr, sizeof(set), &set) != 0) {
            return false;
        }
    }
    return true;
}

// Every failure after the id is claimed frees the id again; a queue is released by that free only
// once it has been recorded in the block. Returns the tid or DF_ERR.
i32 __TSK_CreateTask(const TaskRequest &req)
{
    const i32 allocated = __TSK_AllocTaskID(req.tid, req.isApp);
    if (allocated < 0) {
        return DF_ERR;
    }
    const u32 tid = static_cast<u32>(allocated);
    i32 queue = -1;
    if (req.type == TSK_TYPE_MSG) {
        queue = __TSK_CreateMsgQueue();
        if (queue < 0) {
            __TSK_FreeTaskID(tid);
            DF_LOG(DF_LOG_WARN, "Can not create msg queue for task(%d).", static_cast<int>(tid));
            return DF_ERR;
        }
    }

    DF_TIME_S now{};
    (void)DF_GetCurrentTime(&now);
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_FILL);
        TSK_CB_S &cb = g_pstTaskCB[tid];
        if (req.name != nullptr) {
            // A name longer than TSK_NAME_LEN - 1 characters is cut; a null name keeps the free
            // name set by ResetBlock.
            const size_t len = strnlen(req.name, TSK_NAME_LEN - 1);
            std::memcpy(cb.szName, req.name, len);
            cb.szName[len] = '\0';
        }
        cb.uiType = req.type;
        cb.uiPolicy = req.policy;
        cb.sPriority = req.priority;
        cb.uiStackSize = req.stackSize;
        if (req.cpuMask != nullptr) {
            std::memcpy(cb.aucCpuMask, req.cpuMask, req.maskLen);
        }
        cb.pfnFunc = req.func;
        cb.pArg = req.arg;
        cb.uiParentTid = DF_GetTaskID();
        cb.uiBirthTick = DF_GetTick();
        cb.stBirthTime = now;
        cb.ulParentAddr = req.parentAddr;
        cb.iMsgQueue = queue;
        cb.uiRunFlag = 0;
        cb.uiMonState = 0;
        cb.uiRunning = TSK_RUNNING_NOT_STARTED;
        cb.uiMonTimeout = 0;
        cb.iMonCount = 0;
        // Monitoring is switched on only for app ids and only when g_stStartAllMon is set.
        if (tid >= kAppFirstTid && g_stStartAllMon.load(std::memory_order_relaxed) != 0) {
            cb.uiMonTimeout = static_cast<u32>(g_iTaskMonTimeOut);
            cb.iMonCount = g_iTaskMonTimeOut;
            cb.uiMonState = 1;
        }
    }

    if (req.init != nullptr) {
        // The init runs on the creator's thread with the task id set to the new tid, so what it
        // logs or creates is attributed to the new task; the creator's id is restored before the
        // code is checked.
        const u32 previous = _TSK_SetTaskID(tid);
        const i32 code = req.init(req.initArg);
        (void)_TSK_SetTaskID(previous);
        if (code != 0) {
            // A nonzero init code undoes the creation: the freed block drops its queue as well.
            __TSK_FreeTaskID(tid);
            DF_LOG(DF_LOG_WARN, "Task(%d) init func returned code(%d).", static_cast<int>(tid), code);
            return DF_ERR;
        }
    }

    AttrGuard attr;
    if (!attr.ok() || !PrepareAttr(attr.get(), req)) {
        __TSK_FreeTaskID(tid);
        DF_LOG(DF_LOG_WARN, "Failed to do pthread attribute operations.");
        return DF_ERR;
    }
    s_uiLiveTasks.fetch_add(1, std::memory_order_acq_rel);
    pthread_t thread;
    void *(*entry)(void *) = req.type == TSK_TYPE_MSG ? __TSK_MsgTaskEntry : __TSK_SelfTaskEntry;
    // The thread gets the address of its id in g_puiTaskIDList rather than a value, since it reads
    // it after this call returns.
    if (pthread_create(&thread, attr.get(), entry, &g_puiTaskIDList[tid]) != 0) {
        s_uiLiveTasks.fetch_sub(1, std::memory_order_acq_rel);
        __TSK_FreeTaskID(tid);
        DF_LOG(DF_LOG_WARN, "Failed to create pthread for task(%d).", static_cast<int>(tid));
        return DF_ERR;
    }

    // The thread cannot end before the run flag is set, so its handle is still good here.
    TSK_CB_S facts{};
    {
        // A copy is taken so that the thread attributes can be read outside the lock and the
        // results written back in a second locked step.
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_PUBLISH);
        facts = g_pstTaskCB[tid];
    }
    ReadThreadFacts(thread, &facts);
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_PUBLISH);
        TSK_CB_S &cb = g_pstTaskCB[tid];
        cb.ulThreadId = static_cast<u64>(thread);
        cb.uiStackSize = facts.uiStackSize;
        cb.ulStackTop = facts.ulStackTop;
        std::memcpy(cb.aucCpuMask, facts.aucCpuMask, TSK_CPU_MASK_LEN);
        // Setting the run flag releases the thread from __TSK_WaitToRun; the queue mapping is
        // published in the same locked step, so a sender finds the queue only once the task is
        // about to run.
        cb.uiRunFlag = 1;
        g_ptTid2Qid[tid] = queue;
    }
    return static_cast<i32>(tid);
}

// Policy must be normal, FIFO or RR, and app tasks may use only normal; priority, stack size and
// mask length must lie within the module's bounds, and a function is required. Name and id are
// checked later, at allocation.
bool ParamsValid(const TaskRequest &req)
{
    if (req.policy > TSK_POLICY_RR) {
        return false;
    }
    if (req.isApp != 0 && req.policy != TSK_POLICY_NORMAL) {
        return false;
    }
    if (req.priority < TSK_PRIORITY_MIN || req.priority > TSK_PRIORITY_MAX) {
        return false;
    }
    if (req.stackSize < TSK_STACK_MIN || req.stackSize > TSK_STACK_MAX) {
        return false;
    }
    if (req.cpuMask != nullptr && req.maskLen > TSK_CPU_MASK_LEN) {
        return false;
    }
    return req.func != nullptr;
}

// Registers the thread running module init in the DF_TID_MAIN slot, booked, with the same priority
// scale as created tasks; it does nothing if that slot is already in use.
void __TSK_RegMainTask()
{
    TSK_CB_S &cb = g_pstTaskCB[DF_TID_MAIN];
    if (cb.usState != TSK_STATE_FREE) {
        return;
    }
    std::memcpy(cb.szName, "MainTask", sizeof("MainTask"));
    cb.usState = TSK_STATE_USED;
    cb.usBooked = 1;
    cb.iOsPid = static_cast<i32>(gettid());
    cb.ulThreadId = static_cast<u64>(pthread_self());
    cb.uiType = TSK_TYPE_SELF;
    const int osPolicy = sched_getscheduler(0);
    cb.uiPolicy = osPolicy < 0 ? TSK_POLICY_NORMAL : PolicyFromOs(osPolicy);
    cb.sPriority = 0;
    if (IsRealTime(cb.uiPolicy)) {
        sched_param sp{};
        if (sched_getparam(0, &sp) == 0) {
            cb.sPriority = 20 - sp.sched_priority;
        }
    } else {
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, 0);
        if (!(nice == -1 && errno != 0)) {
            cb.sPriority = nice;
        }
    }
    rlimit limit{};
    // The soft stack limit, clamped to 32 bits, so an unlimited stack reads as UINT32_MAX.
    cb.uiStackSize = getrlimit(RLIMIT_STACK, &limit) == 0 ? ClampU32(limit.rlim_cur) : 0;
    const long page = sysconf(_SC_PAGESIZE);
    const u64 env = reinterpret_cast<uintptr_t>(environ);
    // The stack top is estimated as the address of environ rounded up to a page: with 4096-byte
    // pages, 0x7ffd1234 gives 0x7ffd2000.
    cb.ulStackTop = page > 0 ? (env + static_cast<u64>(page) - 1) / static_cast<u64>(page) * static_cast<u64>(page)
                             : env;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        std::memcpy(cb.aucCpuMask, &set, TSK_CPU_MASK_LEN);
    }
    cb.uiBirthTick = DF_GetTick();
    (void)DF_GetCurrentTime(&cb.stBirthTime);
    cb.iMsgQueue = -1;
    cb.uiRunFlag = 1;
}

// A byte count above 32 bits makes it return null without calling the allocator.
template <typename T>
T *AllocTable(u32 count)
{
    const u64 size = static_cast<u64>(count) * sizeof(T);
    void *p = size <= UINT32_MAX
                  ? DF_MemAlloc_F(MEM_PT_SYS_STA, static_cast<u32>(size), __FILE_NAME__, __LINE__, __func__)
                  : nullptr;
    if (p == nullptr) {
        DF_LOG(DF_LOG_ERROR, "malloc failed!, size %u", ClampU32(size));
    }
    return static_cast<T *>(p);
}

} // namespace

i32 _TSK_ModuleInit(void)
{
    if (Started()) {
        DF_LOG(DF_LOG_WARN, "Task module can not be reinitialized.");
        return DF_ERR;
    }
    // The lookup answers -1 until the table is published below.
    _MSG_SetQueueLookup(_TSK_GetMsgQID);
    const u32 num = DF_GetMaxTaskNum();
    auto *blocks = AllocTable<TSK_CB_S>(num);
    if (blocks == nullptr) {
        return DF_ERR;
    }
    auto *queues = AllocTable<i32>(num);
    if (queues == nullptr) {
        return DF_ERR;
    }
    auto *ids = AllocTable<u32>(num);
    if (ids == nullptr) {
        return DF_ERR;
    }
    for (u32 i = 0; i < num; ++i) {
        // Framework ids, those below DF_TID_FRAMEWORK_NUM, start booked, so automatic allocation
        // passes over them and they are taken only by explicit id.
        ResetBlock(blocks[i], i < DF_TID_FRAMEWORK_NUM ? 1 : 0);
        queues[i] = -1;
        ids[i] = i;
    }
    g_pstTaskCB = blocks;
    g_ptTid2Qid = queues;
    g_puiTaskIDList = ids;
    s_uiTaskNum = num;
    // The main task is registered only when the table has a slot for it.
    if (num > DF_TID_MAIN) {
        __TSK_RegMainTask();
    }
    // If the lock cannot be created, the published pointers and the size are cleared again and the
    // module stays not started.
    if (DF_CreateMutex(&g_stTaskLock) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "Failed to create task lock.");
        g_pstTaskCB = nullptr;
        g_ptTid2Qid = nullptr;
        g_puiTaskIDList = nullptr;
        s_uiTaskNum = 0;
        return DF_ERR;
    }
    (void)DF_RegDbgCallBack(DF_TID_TASK, "task", _TSK_TaskSoftdbg);
    s_bStarted.store(true, std::memory_order_release);
    return DF_OK;
}

u32 _TSK_GetTaskNum(void)
{
    return Started() ? s_uiTaskNum : 0;
}

// Saturates at UINT32_MAX rather than wrapping when the product is too large.
u32 _TSK_GetTaskMemSize(void)
{
    return ClampU32(static_cast<u64>(g_uiMaxTaskNum) * TSK_MEM_PER_TASK);
}

// Marks a free block as booked so that automatic allocation skips it. App ids must lie from
// DF_TID_APP_MODULE to the table end; framework ids, 0 included, up to the last framework id. A
// block already in use cannot be booked.
i32 DF_BookTaskID(u32 uiTID, u32 uiIsApp)
{
    if (!Started()) {
        DF_LOG(DF_LOG_WARN, "%s", kNotStarted);
        return DF_ERR;
    }
    const bool valid = uiIsApp != 0 ? uiTID >= kAppFirstTid && uiTID < s_uiTaskNum
                                    : uiTID <= kFrameworkLastTid && uiTID < s_uiTaskNum;
    if (!valid) {
        DF_LOG(DF_LOG_WARN, "Invalid taskid(%d), app(%d)!", static_cast<int>(uiTID), static_cast<int>(uiIsApp));
        return DF_ERR;
    }
    bool busy = false;
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_BOOK);
        if (!guard.Held()) {
            return DF_ERR;
        }
        TSK_CB_S &cb = g_pstTaskCB[uiTID];
        if (cb.usState == TSK_STATE_FREE) {
            cb.usBooked = 1;
        } else {
            busy = true;
        }
    }
    if (busy) {
        DF_LOG(DF_LOG_WARN, "Can not book a busy taskcb(%d).", static_cast<int>(uiTID));
        return DF_ERR;
    }
    return DF_OK;
}

i32 DF_CreateSelfTask(const char *name, u32 uiTID, u32 uiPolicy, i32 sPriority, u32 uiStackSize,
                      const void *pCpuMask, u32 uiMasklen, i32 (*pfnInit)(u64), u64 initArg,
                      i32 (*pfnFunc)(void *), void *pArg, u32 uiIsApp)
{
    if (!Started()) {
        DF_LOG(DF_LOG_WARN, "%s", kNotStarted);
        return DF_ERR;
    }
    const TaskRequest req{name,      uiTID,     TSK_TYPE_SELF, uiPolicy, sPriority, uiStackSize,
                          pCpuMask,  uiMasklen, pfnInit,       initArg,  reinterpret_cast<void *>(pfnFunc),
                          pArg,      uiIsApp,   reinterpret_cast<uintptr_t>(__builtin_return_address(0))};
    if (!ParamsValid(req)) {
        DF_LOG(DF_LOG_WARN,
               "Invalid task parameters - uiTID %u, uiPolicy %u, sPriority %d, uiStackSize %u, uiMasklen %u, "
               "pfnFunc 0x%p, uiIsApp %u",
               uiTID, uiPolicy, sPriority, uiStackSize, uiMasklen, req.func, uiIsApp);
        return DF_ERR;
    }
    return __TSK_CreateTask(req);
}

i32 DF_CreateMsgTask(const char *name, u32 uiTID, u32 uiPolicy, i32 sPriority, u32 uiStackSize,
                     const void *pCpuMask, u32 uiMasklen, i32 (*pfnInit)(u64), u64 initArg,
                     void (*pfnFunc)(DF_MSG_HEAD_S *msgHead, void *msg), u32 uiIsApp)
{
    if (!Started()) {
        DF_LOG(DF_LOG_WARN, "%s", kNotStarted);
        return DF_ERR;
    }
    const TaskRequest req{name,     uiTID,     TSK_TYPE_MSG, uiPolicy, sPriority, uiStackSize,
                          pCpuMask, uiMasklen, pfnInit,      initArg,  reinterpret_cast<void *>(pfnFunc),
                          nullptr,  uiIsApp,   reinterpret_cast<uintptr_t>(__builtin_return_address(0))};
    if (!ParamsValid(req)) {
        DF_LOG(DF_LOG_WARN,
               "Invalid task parameters - uiTID %d, uPolicy %d, sPriority %d, uiStackSize %d, uMasklen %d, "
               "pfnFunc 0x%p, uiIsApp %d",
               static_cast<int>(uiTID), static_cast<int>(uiPolicy), sPriority, static_cast<int>(uiStackSize),
               static_cast<int>(uiMasklen), req.func, static_cast<int>(uiIsApp));
        return DF_ERR;
    }
    return __TSK_CreateTask(req);
}

// Hands out a snapshot copy; the caller's buffer must hold a whole TSK_CB_S.
i32 _TSK_GetTCB(u32 tid, void *copy)
{
    if (!Started() || tid >= s_uiTaskNum || copy == nullptr) {
        return DF_ERR;
    }
    TSK_CB_S block;
    if (!CopyBlock(tid, &block)) {
        return DF_ERR;
    }
    std::memcpy(copy, &block, sizeof(block));
    return DF_OK;
}

// Also the message module's lookup. Returns DF_ERR when the module is not started, the id is out
// of range, or the task has no published queue.
i32 _TSK_GetMsgQID(u32 tid)
{
    if (!Started() || tid >= s_uiTaskNum) {
        return DF_ERR;
    }
    LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_COPY);
    if (!guard.Held()) {
        return DF_ERR;
    }
    return g_ptTid2Qid[tid] < 0 ? DF_ERR : g_ptTid2Qid[tid];
}

// Blocks are copied under the lock and logged outside it, so a slow log never holds up the table.
void DF_ShowTaskInfo(u32 tid)
{
    // An id outside the table, such as DF_INVALID_U32, shows every block; only blocks in USED are
    // logged.
    if (!Started()) {
        return;
    }
    const u32 first = tid < s_uiTaskNum ? tid : 0;
    const u32 end = tid < s_uiTaskNum ? tid + 1 : s_uiTaskNum;
    for (u32 i = first; i < end; ++i) {
        TSK_CB_S block;
        if (CopyBlock(i, &block) && block.usState == TSK_STATE_USED) {
            LogBlock(i, block);
        }
    }
}

// A zero length counts as digits, so an empty -t argument passes and strtoull then reads it as tid
// 0.
i32 __TSK_StringIsDigit(const char *s, u32 len)
{
    if (len == 0) {
        return DF_OK;
    }
    if (s == nullptr) {
        return DF_ERR;
    }
    for (u32 i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return DF_ERR; // also at a NUL before len characters
        }
    }
    return DF_OK;
}

// With no options it shows all tasks; otherwise exactly one of -t or -h and no extra words.
// Example: "task -t 5" shows tid 5, while "task -t 5 -h" counts two options and is refused.
i32 _TSK_TaskSoftdbg(u32 argc, char **argv)
{
    if (argv == nullptr || argc == 0) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is invalid.");
        return DF_ERR;
    }
    if (argc == 1) {
        DF_ShowTaskInfo(DF_INVALID_U32);
        return DF_OK;
    }
    // Commands run one at a time on the softdbg task, so the parser's globals are ours here.
    opterr = 0;
    // Setting optind to 0 makes the GNU getopt start a fresh scan for each command.
    optind = 0;
    u32 options = 0;
    bool help = false;
    u32 tid = 0;
    for (int opt = 0; (opt = getopt(static_cast<int>(argc), argv, "t:h")) != -1;) {
        ++options;
        if (opt == 'h') {
            help = true;
        } else if (opt == 't') {
            if (__TSK_StringIsDigit(optarg, static_cast<u32>(std::strlen(optarg))) != DF_OK) {
                DF_LOG(DF_LOG_WARN, "Command ERROR.\n-t parameter is invalid.");
                return DF_ERR;
            }
            const unsigned long long value = std::strtoull(optarg, nullptr, 10);
            // Bounded by the configured maximum; _TSK_GetTCB then checks against the table size as
            // well.
            if (value >= DF_GetMaxTaskNum()) {
                DF_LOG(DF_LOG_WARN, "Command ERROR.\n-t parameter is bigger then max tid.");
                return DF_ERR;
            }
            tid = static_cast<u32>(value);
        } else {
            DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is invalid.");
            return DF_ERR;
        }
    }
    if (options != 1 || optind < static_cast<int>(argc)) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is invalid!");
        return DF_ERR;
    }
    if (help) {
        DF_LOG(DF_LOG_INFO, "%s", kTaskUsage);
        return DF_OK;
    }
    TSK_CB_S block;
    // A free or unreadable block is reported as idle, and the command still succeeds.
    if (_TSK_GetTCB(tid, &block) != DF_OK || block.usState != TSK_STATE_USED) {
        DF_LOG(DF_LOG_INFO, "Command failed.\ntask %u is idle!", tid);
        return DF_OK;
    }
    DF_ShowTaskInfo(tid);
    return DF_OK;
}

u32 _TSK_GetLiveTaskNum(void)
{
    return s_uiLiveTasks.load(std::memory_order_acquire);
}

u32 _TSK_GetKickOffPolls(void)
{
    return s_uiKickOffPolls.load(std::memory_order_relaxed);
}

// Refuses while any task thread is still live; the lock is deleted only if the module had started.
i32 _TSK_ResetForTest(void)
{
    if (_TSK_GetLiveTaskNum() != 0) {
        return DF_ERR;
    }
    if (Started()) {
        (void)DF_DeleteMutex(&g_stTaskLock);
    }
    s_bStarted.store(false, std::memory_order_release);
    g_stTaskLock = DF_INVALID_U32;
    g_pstTaskCB = nullptr;
    g_ptTid2Qid = nullptr;
    g_puiTaskIDList = nullptr;
    s_uiTaskNum = 0;
    g_stStartAllMon.store(0);
    s_uiKickOffPolls.store(0);
    return DF_OK;
}

// Closing the queue makes _MSG_ReceiveMsg return null, so the task leaves its loop and frees its
// id.
i32 _TSK_StopMsgTaskForTest(u32 tid)
{
    const i32 qid = _TSK_GetMsgQID(tid);
    return qid < 0 ? DF_ERR : MSGQ_CloseMsgQueue(static_cast<u32>(qid));
}
