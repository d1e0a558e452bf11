// The task monitor's work on the task control blocks. Every change is made under the task
// table's lock: the monitor's counting, a task's restart of its count and a start or stop all
// touch the same fields, and an unlocked restart could be undone by the next count.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "config/df_config.h"
#include "lock/df_lock.h"
#include "log/df_log.h"
#include "monitor/df_monitor.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"

namespace {

// The whole-table loops start at this id; a single tid below it is still accepted by the calls
// that take one.
constexpr u32 kAppFirstTid = DF_TID_APP_MODULE;

// The number of blocks; the process ends when the task module has not started, as the monitor
// cannot work without it.
u32 TaskNumOrDie()
{
    // A count of zero means the task module has not started: SIGILL is raised and then the process
    // exits, so no monitor call indexes an absent table.
    const u32 num = _TSK_GetTaskNum();
    if (num == 0) {
        (void)raise(SIGILL);
        std::exit(-1);
    }
    return num;
}

bool Allocated(const TSK_CB_S &cb)
{
    return cb.usState == TSK_STATE_USED;
}

// Starts a task's watch with the current default g_iTaskMonTimeOut, both as the stored limit and
// as the count left; e.g. a default of 30 gives uiMonTimeout 30 and iMonCount 30.
void Arm(TSK_CB_S &cb)
{
    cb.uiMonTimeout = static_cast<u32>(g_iTaskMonTimeOut);
    cb.iMonCount = g_iTaskMonTimeOut;
    cb.uiMonState = TSK_MON_ARMED;
}

} // namespace

i32 _TSK_SetMonStatus(u32 tid, u32 on)
{
    const u32 num = TaskNumOrDie();
    const bool all = tid == MON_ALL_TASKS;
    bool missing = false;
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_MONITOR);
        if (all) {
            // With MON_ALL_TASKS the choice is also stored in g_stStartAllMon, under the same lock
            // as the loop, so it covers tasks created from now on.
            g_stStartAllMon.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
        }
        const u32 first = all ? kAppFirstTid : tid;
        // A single tid gives the range [tid, tid+1) inside the table, or an empty range past it;
        // e.g. with num 64 and tid 70, first and end are both 70, nothing is looped, and the call
        // is reported as missing.
        const u32 end = all ? num : (tid < num ? tid + 1 : tid);
        missing = !all && tid >= num;
        for (u32 id = first; id < end; ++id) {
            TSK_CB_S &cb = g_pstTaskCB[id];
            if (!Allocated(cb)) {
                // An unallocated block makes a single-task call fail; for all tasks it is skipped
                // without a record.
                missing = !all;
                continue;
            }
            if (on != 0) {
                // Only off or stopped tasks are armed again; an armed, counting or timed-out task
                // keeps its count, so a repeated start does not reset a running watch.
                if (cb.uiMonState == TSK_MON_OFF || cb.uiMonState == TSK_MON_STOPPED) {
                    Arm(cb);
                }
            } else {
                // Stop clears the limit and the count in any state, so even a never-monitored
                // allocated task becomes stopped.
                cb.uiMonState = TSK_MON_STOPPED;
                cb.uiMonTimeout = 0;
                cb.iMonCount = 0;
            }
        }
    }
    if (missing) {
        DF_LOG(DF_LOG_WARN, "Task is not exist, please check it.");
        return DF_ERR;
    }
    return DF_OK;
}

i32 _TSK_SetMonTimeout(u32 tid, u32 timeout)
{
    const u32 num = TaskNumOrDie();
    const bool all = tid == MON_ALL_TASKS;
    bool stopped = false;
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_MONITOR);
        const u32 first = all ? kAppFirstTid : tid;
        const u32 end = all ? num : (tid < num ? tid + 1 : tid);
        for (u32 id = first; id < end; ++id) {
            TSK_CB_S &cb = g_pstTaskCB[id];
            // For active states both the limit and the count are replaced. A timed-out task keeps
            // its state, and the counting step only counts counting tasks, so it stays timed out
            // until _TSK_CleanupMonTimeout.
            if (cb.uiMonState == TSK_MON_ARMED || cb.uiMonState == TSK_MON_COUNTING ||
                cb.uiMonState == TSK_MON_TIMED_OUT) {
                cb.uiMonTimeout = timeout;
                cb.iMonCount = static_cast<i32>(timeout);
            } else if (!all && cb.uiMonState == TSK_MON_STOPPED) {
                stopped = true;
            }
        }
        if (all) {
            // For all tasks the new value also becomes the default that Arm uses for later starts.
            g_iTaskMonTimeOut = static_cast<i32>(timeout);
        }
    }
    if (stopped) {
        DF_LOG(DF_LOG_WARN, "Task is not start monitor, please check it.");
        return DF_ERR;
    }
    DF_LOG(DF_LOG_INFO, "Task[%d] monitor timeout have changed to %d.", static_cast<int>(tid),
           static_cast<int>(timeout));
    return DF_OK;
}

void _TSK_FlushMonCount(u32 seconds)
{
    const u32 num = TaskNumOrDie();
    LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_MONITOR);
    for (u32 id = kAppFirstTid; id < num; ++id) {
        TSK_CB_S &cb = g_pstTaskCB[id];
        // Only tasks currently inside their function or their message handling are counted; an
        // idle task keeps its count unchanged.
        if (!Allocated(cb) || cb.uiRunning != TSK_RUNNING_INSIDE) {
            continue;
        }
        if (cb.uiMonState == TSK_MON_ARMED) {
            cb.uiMonState = TSK_MON_COUNTING; // seen busy: counted from the next second on
        } else if (cb.uiMonState == TSK_MON_COUNTING) {
            // The arithmetic is in 64 bits so that a large seconds value cannot wrap. E.g. count 2
            // with 3 seconds gives -1, which is stored and marks the task timed out; results below
            // INT32_MIN are clamped.
            const i64 left = static_cast<i64>(cb.iMonCount) - seconds;
            cb.iMonCount = left < INT32_MIN ? INT32_MIN : static_cast<i32>(left);
            if (left < 0) {
                cb.uiMonState = TSK_MON_TIMED_OUT;
            }
        }
    }
}

void _TSK_CleanupMonTimeout(void)
{
    const u32 num = TaskNumOrDie();
    const u32 tid = DF_GetTaskID();
    bool resumed = false;
    bool counting = false;
    // A caller outside the table changes nothing and gets only the debug record.
    if (tid < num) {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_MONITOR);
        TSK_CB_S &cb = g_pstTaskCB[tid];
        // Refills the count from the stored limit and turns a timed-out task back to counting;
        // armed, stopped or off tasks are left alone.
        if (cb.uiMonState == TSK_MON_COUNTING || cb.uiMonState == TSK_MON_TIMED_OUT) {
            resumed = cb.uiMonState == TSK_MON_TIMED_OUT;
            counting = true;
            cb.iMonCount = static_cast<i32>(cb.uiMonTimeout);
            cb.uiMonState = TSK_MON_COUNTING;
        }
    }
    if (resumed) {
        DF_LOG(DF_LOG_WARN, "Task have time out, but it is resume now.");
    } else if (!counting) {
        DF_LOG(DF_LOG_DEBUG, "Task is have not start monitor, please check it.");
    }
}

i32 _TSK_CheckMonTmeout(void)
{
    const u32 num = TaskNumOrDie();
    // When the table holds no application ids, there is nothing to scan.
    if (num <= kAppFirstTid) {
        return DF_OK;
    }
    char name[TSK_NAME_LEN] = {};
    u32 found = DF_INVALID_U32;
    {
        LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_MONITOR);
        for (u32 id = kAppFirstTid; id < num; ++id) {
            const TSK_CB_S &cb = g_pstTaskCB[id];
            if (Allocated(cb) && cb.uiMonState == TSK_MON_TIMED_OUT) {
                // The name is copied under the lock so the record written after unlocking reads a
                // stable copy; the last byte stays zero from the initializer, so name is always
                // terminated.
                std::memcpy(name, cb.szName, sizeof(name) - 1);
                found = id;
                // Stops at the lowest timed-out id, so one call reports only one task.
                break;
            }
        }
    }
    if (found == DF_INVALID_U32) {
        return DF_OK;
    }
    DF_LOG(DF_LOG_NOTICE, "Find Task(%s[%u]) Timeout.", name, found);
    return DF_ERR;
}
