// Shared pieces of the task registry's tests: the modules beneath the registry started the way
// the boot starts them, a kick-off gate the test holds and releases, and block reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "harness/log_capture.h"
#include "harness/test_util.h"
#include "lock/df_lock.h"
#include "mem/df_memory.h"
#include "softdbg/df_softdbg.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"
#include "dbgcmd/df_dbgcmd_testing.h"
#include "lock/df_lock_testing.h"
#include "mem/df_memory_testing.h"
#include "task/df_task_testing.h"

namespace tasktest {

using namespace std::chrono_literals;

inline constexpr u32 kStaSize = 1u << 20;
inline constexpr u32 kDlmSize = 4u << 20;
inline constexpr auto kDeadline = 10s;

inline i32 StartUnder(u32 tid, i32 (*start)(void))
{
    const u32 previous = _TSK_SetTaskID(tid);
    const i32 ret = start();
    (void)_TSK_SetTaskID(previous);
    return ret;
}

inline TSK_CB_S Block(u32 tid)
{
    TSK_CB_S cb{};
    EXPECT_EQ(_TSK_GetTCB(tid, &cb), 0) << tid;
    return cb;
}

inline bool IsFree(u32 tid)
{
    TSK_CB_S cb{};
    return _TSK_GetTCB(tid, &cb) == 0 && cb.usState == TSK_STATE_FREE;
}

// Holds every task body at the kick-off gate until the test releases it.
inline void HoldBodies()
{
    g_tProcessKickOFF.store(DF_FLAG_INIT);
}

inline void ReleaseBodies()
{
    g_tProcessKickOFF.store(DF_FLAG_DONE);
}

// Waits until every task thread has finished; bodies held at the gate are released first.
inline bool AllTasksEnded()
{
    ReleaseBodies();
    return arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline);
}

// Lock, memory and task modules started under their own ids, the calling thread acting as the
// main task; the application module's id 32 booked as the boot books it. Bodies are held at the
// gate until a test releases them; at the end every task thread must have finished.
class TaskModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        _DBG_ResetCmdTable();
        HoldBodies();
        ASSERT_EQ(DF_SetUserStaMemSize(kStaSize), 0);
        ASSERT_EQ(DF_SetUserDlmMemSize(kDlmSize), 0);
        _BOOT_SetMemSysStaPtSize();
        prevTid_ = _TSK_SetTaskID(DF_TID_MAIN);
        ASSERT_EQ(StartUnder(DF_TID_LOCK, LCK_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_MEM, MEM_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_TASK, _TSK_ModuleInit), 0);
        ASSERT_EQ(DF_BookTaskID(DF_TID_APP_MODULE, 1), 0);
        (void)log_.Take();
    }

    void TearDown() override
    {
        EXPECT_TRUE(AllTasksEnded()) << "task threads still alive: " << _TSK_GetLiveTaskNum();
        HoldBodies();
        EXPECT_EQ(_TSK_ResetForTest(), 0);
        _MEM_ResetForTest();
        _LCK_ResetForTest();
        _DBG_ResetCmdTable();
        BOOT_ResetConfig();
        (void)_TSK_SetTaskID(prevTid_);
    }

    // Text of a record of the given level, as it appears in the formatted record.
    static std::string Rec(const char *level, const std::string &msg)
    {
        return std::string("[") + level + "][" + msg + "]";
    }

    arbtest::LogCapture log_;
    u32 prevTid_ = DF_TID_NONE;
};

} // namespace tasktest
