// Shared pieces of the message tests: the modules beneath the message pool started the way the
// boot starts them, queues bound to task ids, and a driven clock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "harness/log_capture.h"
#include "lock/df_lock.h"
#include "mem/df_memory.h"
#include "msg/df_msg.h"
#include "msg/df_msgqueue.h"
#include "softdbg/df_softdbg.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"
#include "dbgcmd/df_dbgcmd_testing.h"
#include "lock/df_lock_testing.h"
#include "mem/df_memory_testing.h"
#include "task/df_task_testing.h"
#include "timer/df_timer_testing.h"
#include "msg/df_msg_testing.h"

namespace msgtest {

inline constexpr u32 kStaSize = 1u << 20;
inline constexpr u32 kDlmSize = 4u << 20;
inline constexpr u32 kTaskA = 40;
inline constexpr u32 kTaskB = 41;

inline i32 StartUnder(u32 tid, i32 (*start)(void))
{
    const u32 previous = _TSK_SetTaskID(tid);
    const i32 ret = start();
    (void)_TSK_SetTaskID(previous);
    return ret;
}

// Sets the calling thread's task id for a scope.
class AsTask {
public:
    explicit AsTask(u32 tid) : prev_(_TSK_SetTaskID(tid)) {}
    ~AsTask() { (void)_TSK_SetTaskID(prev_); }
    AsTask(const AsTask &) = delete;
    AsTask &operator=(const AsTask &) = delete;

private:
    u32 prev_;
};

// Wall clock the test moves; each Advance step is exactly one tick.
inline u32 g_fakeMs = 1000;
inline u32 FakeNow()
{
    return g_fakeMs;
}
inline void AdvanceTicks(u32 ticks)
{
    for (u32 i = 0; i < ticks; ++i) {
        g_fakeMs += TM_MS_PER_TICK;
        TM_TimeEvent();
    }
}

class MsgModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        _DBG_ResetCmdTable();
        _TM_ResetClockForTest();
        g_fakeMs = 1000;
        _TM_SetClockHooksForTest(FakeNow, nullptr);
        _TM_ClockInit();
        ASSERT_EQ(DF_SetUserStaMemSize(kStaSize), 0);
        ASSERT_EQ(DF_SetUserDlmMemSize(kDlmSize), 0);
        _BOOT_SetMemSysStaPtSize();
        prevTid_ = _TSK_SetTaskID(DF_TID_MAIN);
        ASSERT_EQ(StartUnder(DF_TID_LOCK, LCK_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_MEM, MEM_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_TASK, _TSK_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_MSG, _MSG_ModuleInit), 0);
        freeAtStart_ = _MSG_GetFreeUnitNum();
        (void)log_.Take();
    }

    void TearDown() override
    {
        for (u32 tid : bound_) {
            g_ptTid2Qid[tid] = -1;
        }
        _MSG_ResetForTest();
        EXPECT_EQ(_TSK_ResetForTest(), 0);
        _MEM_ResetForTest();
        _LCK_ResetForTest();
        _DBG_ResetCmdTable();
        _TM_ResetClockForTest();
        BOOT_ResetConfig();
        (void)_TSK_SetTaskID(prevTid_);
    }

    // Gives task tid a queue, as message-task creation does; returns the queue id.
    i32 BindQueue(u32 tid)
    {
        const i32 qid = MSGQ_CreateMsgQueue();
        EXPECT_GE(qid, 0);
        g_ptTid2Qid[tid] = qid;
        bound_.push_back(tid);
        return qid;
    }

    // A message of len bytes from the calling task to receiver.
    static void *Make(u32 len, u32 receiver)
    {
        void *m = DF_AllocMsg(len);
        EXPECT_NE(m, nullptr);
        DF_MSG_HEAD_S h{};
        EXPECT_EQ(DF_GetMsgHeader(m, &h), 0);
        h.ReceiverTid = receiver;
        EXPECT_EQ(DF_SetMsgHeader(m, &h), 0);
        return m;
    }

    static u32 Count(const std::string &all, const std::string &needle)
    {
        u32 n = 0;
        for (size_t p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) {
            ++n;
        }
        return n;
    }

    arbtest::LogCapture log_;
    u32 prevTid_ = DF_TID_NONE;
    u32 freeAtStart_ = 0;
    std::vector<u32> bound_;
};

} // namespace msgtest
