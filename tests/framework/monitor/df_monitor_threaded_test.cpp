// The real monitor task on its timer descriptor, with a short period, finds a busy task timed
// out and keeps counting after the task restarts its count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "framework/msg/msg_test_util.h"
#include "harness/test_util.h"
#include "monitor/df_monitor.h"
#include "monitor/df_monitor_testing.h"
#include "task/df_task_testing.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
constexpr u32 kPeriodMs = 20; // each expiration counts as one second

std::atomic<bool> g_release{false};
std::atomic<u32> g_restarts{0};

// Busy until released; restarts its count once asked to, as a well-behaved task does.
i32 BusyBody(void *)
{
    (void)arbtest::WaitFor([] { return g_release.load() || g_restarts.load() == 1; }, kDeadline);
    if (g_restarts.load() == 1) {
        (void)DF_CleanupMonTimeout();
        g_restarts.store(2);
        (void)arbtest::WaitFor([] { return g_release.load(); }, kDeadline);
    }
    return 0;
}

u32 State(u32 tid)
{
    TSK_CB_S cb{};
    return _TSK_GetTCB(tid, &cb) == 0 ? cb.uiMonState : DF_INVALID_U32;
}

class MonitorTaskTest : public msgtest::MsgModuleTest {
protected:
    void SetUp() override
    {
        msgtest::MsgModuleTest::SetUp();
        ASSERT_EQ(DF_BookTaskID(DF_TID_APP_MODULE, 1), 0);
        g_release.store(false);
        g_restarts.store(0);
        g_tProcessKickOFF.store(DF_FLAG_DONE);
        g_iTaskMonFlag = 1;
        _MON_SetPeriodForTest(kPeriodMs);
        ASSERT_EQ(msgtest::StartUnder(DF_TID_MONITOR, _MON_ModuleInit), 0);
        (void)log_.Take();
    }

    void TearDown() override
    {
        g_release.store(true);
        _MON_StopTaskForTest();
        EXPECT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline))
            << "task threads still alive: " << _TSK_GetLiveTaskNum();
        _MON_ResetForTest();
        msgtest::MsgModuleTest::TearDown();
        g_tProcessKickOFF.store(DF_FLAG_INIT);
    }
};

TEST_F(MonitorTaskTest, TheMonitorTaskFindsABusyTaskAndCountsAgainAfterItsRestart)
{
    TSK_CB_S mon{};
    ASSERT_EQ(_TSK_GetTCB(DF_TID_MONITOR, &mon), 0);
    EXPECT_STREQ(mon.szName, "monitor_task");
    ASSERT_EQ(DF_SetMonTimeout(MON_ALL_TASKS, 2), 0);
    ASSERT_EQ(DF_StartMonTask(MON_ALL_TASKS), 0);
    const i32 tid = DF_CreateSelfTask("slow", 0, 0, 0, TSK_STACK_DEFAULT, nullptr, 0, nullptr, 0, BusyBody, nullptr, 1);
    ASSERT_EQ(tid, 33);
    EXPECT_TRUE(arbtest::WaitFor([] { return DF_QueryMonStatus() == -1; }, kDeadline));
    EXPECT_TRUE(log_.Contains("[NOTICE][Find Task(slow[33]) Timeout.]"));
    g_restarts.store(1);
    EXPECT_TRUE(arbtest::WaitFor([] { return g_restarts.load() == 2; }, kDeadline));
    EXPECT_TRUE(log_.Contains("[WARN][Task have time out, but it is resume now.]"));
    // Still busy: the monitor counts it down to a time-out again.
    EXPECT_TRUE(arbtest::WaitFor([] { return State(33) == TSK_MON_TIMED_OUT; }, kDeadline));
    EXPECT_FALSE(log_.Contains("[ERROR]"));
}

} // namespace
