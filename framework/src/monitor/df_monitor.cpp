// Task monitor: module start, the monitor task and the public calls.
#include "monitor/df_monitor.h"

#include <atomic>
#include <cerrno>
#include <sys/timerfd.h>
#include <unistd.h>

#include "lvos_fd.h"
#include "config/df_config.h"
#include "log/df_log.h"
#include "monitor/df_monitor_state.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"

// The module's one state record: bStarted gates every public call and is set once by
// _MON_ModuleInit, uiPeriodMs gives the monitor task's timer period, and bStopTask ends the
// monitor task's loop.
constinit MON_STATE_S g_stMon;

namespace {

constexpr u32 kMsPerSecond = 1000;

// Passes only when the module has started and g_iTaskMonFlag is nonzero; otherwise it logs which
// of the two is missing, and the caller returns DF_ERR.
bool Allowed()
{
    const bool started = g_stMon.bStarted.load(std::memory_order_acquire);
    if (started && g_iTaskMonFlag != 0) {
        return true;
    }
    DF_LOG(DF_LOG_WARN, "uninitialized(%u) or monitor is not allowed(%d)", started ? 1u : 0u, g_iTaskMonFlag);
    return false;
}

bool ValidTid(u32 tid)
{
    // MON_ALL_TASKS passes as the whole-table selector; any other id must index the task table, so
    // it must be below g_uiMaxTaskNum.
    return tid == MON_ALL_TASKS || tid < g_uiMaxTaskNum;
}

timespec Period(u32 ms)
{
    // Splits milliseconds into seconds and nanoseconds, e.g. 1500 ms gives 1 s and 500000000 ns,
    // and 1000 ms gives exactly 1 s. A period of 0 gives an all-zero value, which leaves a timerfd
    // disarmed.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / kMsPerSecond);
    ts.tv_nsec = static_cast<long>(ms % kMsPerSecond) * 1000000L;
    return ts;
}


} // namespace

i32 DF_StartMonTask(u32 tid)
{
    if (!Allowed()) {
        return DF_ERR;
    }
    if (!ValidTid(tid)) {
        DF_LOG(DF_LOG_WARN, "DF_StartMonTask invalid TID(%u)", tid);
        return DF_ERR;
    }
    return _TSK_SetMonStatus(tid, 1);
}

i32 DF_StopMonTask(u32 tid)
{
    if (!Allowed()) {
        return DF_ERR;
    }
    if (!ValidTid(tid)) {
        DF_LOG(DF_LOG_WARN, "DF_StopMonTask invalid TID(%u)", tid);
        return DF_ERR;
    }
    return _TSK_SetMonStatus(tid, 0);
}

i32 DF_SetMonTimeout(u32 tid, i32 timeout)
{
    if (!Allowed()) {
        return DF_ERR;
    }
    // A timeout of zero or below is refused; the cast in the log shows a negative value as a large
    // unsigned number.
    if (!ValidTid(tid) || timeout <= 0) {
        DF_LOG(DF_LOG_WARN, "DF_SetMonTimeout invalid TID(%u), uiTimeout(%u)", tid, static_cast<u32>(timeout));
        return DF_ERR;
    }
    return _TSK_SetMonTimeout(tid, static_cast<u32>(timeout));
}

i32 DF_CleanupMonTimeout(void)
{
    if (!Allowed()) {
        return DF_ERR;
    }
    // The count restarted is the calling task's own, found by its task id inside
    // _TSK_CleanupMonTimeout.
    _TSK_CleanupMonTimeout();
    return DF_OK;
}

i32 DF_QueryMonStatus(void)
{
    if (!Allowed()) {
        return DF_ERR;
    }
    return _TSK_CheckMonTmeout();
}

i32 __MON_MonSelfTask(void *arg)
{
    (void)arg;
    // Refuses to run when monitoring is off, before any descriptor is made.
    if (g_iTaskMonFlag == 0) {
        DF_LOG(DF_LOG_WARN, "monitor is not allowed(%d)", g_iTaskMonFlag);
        return DF_ERR;
    }
    // The monotonic clock: a wall-clock step would otherwise fire a burst of seconds or none.
    LvosFd fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    if (fd.get() < 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to create timer fd, errno = %d", errno);
        return DF_ERR;
    }
    itimerspec tick{};
    // The first expiration and the interval are both one period, so the timer fires every
    // uiPeriodMs from the start. The period is read once here, so a later change does not reach a
    // running task.
    tick.it_value = Period(g_stMon.uiPeriodMs.load(std::memory_order_relaxed));
    tick.it_interval = tick.it_value;
    if (timerfd_settime(fd.get(), 0, &tick, nullptr) != 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to set timer fd, errno = %d", errno);
        return DF_ERR;
    }
    // bStopTask is checked only between reads, so a stop takes effect only after the next
    // expiration wakes the read.
    while (!g_stMon.bStopTask.load(std::memory_order_acquire)) {
        u64 expirations = 0;
        const ssize_t n = read(fd.get(), &expirations, sizeof(expirations));
        // A signal interrupting the read retries it; any other failed or short read ends the task.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof(expirations))) {
            DF_LOG(DF_LOG_ERROR, "Failed to read timerfd, iRet = %d, errno = %d", static_cast<int>(n), errno);
            return DF_ERR;
        }
        // expirations counts the periods since the last read, so a task that was delayed for three
        // periods passes 3, and each counting task loses three seconds at once. A count above the
        // u32 range is clamped to DF_INVALID_U32.
        _TSK_FlushMonCount(expirations > DF_INVALID_U32 ? DF_INVALID_U32 : static_cast<u32>(expirations));
    }
    return DF_OK;
}

i32 _MON_ModuleInit(void)
{
    bool expected = false;
    // Only the first caller gets through the compare-exchange. bStarted turns true before the task
    // exists, so a concurrent second call fails at once.
    if (!g_stMon.bStarted.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        DF_LOG(DF_LOG_WARN, "Task monitor module can not be reinitialized!");
        return DF_ERR;
    }
    if (g_iTaskMonFlag != 0) {
        // The monitor task is created only when monitoring is on; otherwise the module counts as
        // started, but every public call still fails in Allowed.
        const i32 tid = DF_CreateSelfTask("monitor_task", DF_TID_MONITOR, TSK_POLICY_NORMAL, 0, MON_TASK_STACK, nullptr,
                                          0, nullptr, 0, __MON_MonSelfTask, nullptr, 0);
        // Creation must return the fixed id DF_TID_MONITOR; any other result counts as failure and
        // clears bStarted, so a later init may try again.
        if (tid != static_cast<i32>(DF_TID_MONITOR)) {
            DF_LOG(DF_LOG_ERROR, "Failed to create monitor task.");
            g_stMon.bStarted.store(false, std::memory_order_release);
            return DF_ERR;
        }
    }
    return DF_OK;
}
