// The task monitor driven by hand: its life cycle on a busy task, the refusals, all-task arming,
// and a busy message task timed out and resumed by its next message. The monitor task's own
// seconds are replaced by direct calls of the counting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/msg/msg_test_util.h"
#include "harness/test_util.h"
#include "monitor/df_monitor.h"
#include "monitor/df_monitor_testing.h"
#include "task/df_task_testing.h"

namespace {

using namespace std::chrono_literals;
using msgtest::AsTask;

// Upper bound for every wait on a task thread, so a stuck task fails the test instead of hanging
// it.
constexpr auto kDeadline = 10s;
// The records below name this task by the number 33.
constexpr u32 kApp = DF_TID_APP_MODULE + 1; // the first task a test creates

// Shared by the test thread and every busy task. SetUp clears it, and TearDown sets it so each
// busy body and handler returns before the task threads are counted.
std::atomic<bool> g_release{false};

// Busy until the test releases it, at most the deadline.
void WaitForRelease()
{
    (void)arbtest::WaitFor([] { return g_release.load(); }, kDeadline);
}

i32 BusyBody(void *)
{
    WaitForRelease();
    return 0;
}

void BusyHandler(DF_MSG_HEAD_S *, void *)
{
    WaitForRelease();
}

// Copies the task's control block. The check does not stop the test, so an unknown id yields a
// zeroed block.
TSK_CB_S Block(u32 tid)
{
    TSK_CB_S cb{};
    EXPECT_EQ(_TSK_GetTCB(tid, &cb), 0) << tid;
    return cb;
}

// The modules beneath the monitor, the process kicked off, and the monitor module started
// without its task (the flag is set after the start), so a test counts the seconds itself.
class MonitorTest : public msgtest::MsgModuleTest {
protected:
    void SetUp() override
    {
        msgtest::MsgModuleTest::SetUp();
        ASSERT_EQ(DF_BookTaskID(DF_TID_APP_MODULE, 1), 0);
        g_release.store(false);
        // The monitor flag is 0 during init, so the module starts without its own task. Setting it
        // to 1 afterwards is what lets the public calls through; with 0 they are refused, as a
        // test below shows.
        g_tProcessKickOFF.store(DF_FLAG_DONE);
        g_iTaskMonFlag = 0;
        ASSERT_EQ(msgtest::StartUnder(DF_TID_MONITOR, _MON_ModuleInit), 0);
        g_iTaskMonFlag = 1;
        (void)log_.Take();
    }

    void TearDown() override
    {
        // Releasing comes first so that busy handlers return. Message tasks still in use need an
        // explicit stop, and every task thread must be gone before the monitor and message modules
        // are reset.
        g_release.store(true);
        for (u32 tid : msgTasks_) {
            TSK_CB_S cb{};
            if (_TSK_GetTCB(tid, &cb) == 0 && cb.usState == TSK_STATE_USED) {
                EXPECT_EQ(_TSK_StopMsgTaskForTest(tid), 0) << tid;
            }
        }
        EXPECT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline))
            << "task threads still alive: " << _TSK_GetLiveTaskNum();
        _MON_ResetForTest();
        msgtest::MsgModuleTest::TearDown();
        // Restored only after the base teardown, so that teardown still sees the process as kicked
        // off.
        g_tProcessKickOFF.store(DF_FLAG_INIT);
    }

    u32 CreateBusySelf(const char *name)
    {
        const i32 tid = DF_CreateSelfTask(name, 0, 0, 0, TSK_STACK_DEFAULT, nullptr, 0, nullptr, 0, BusyBody, nullptr, 1);
        EXPECT_GT(tid, 0);
        return static_cast<u32>(tid);
    }

    static bool Running(u32 tid)
    {
        // Counting only advances on a task that is inside its function, so tests wait for this
        // before arming.
        return arbtest::WaitFor([tid] { return Block(tid).uiRunning == TSK_RUNNING_INSIDE; }, kDeadline);
    }

    std::vector<u32> msgTasks_;
};

// One step of a scripted run: an action, then the expected return value, the monitor state and
// count it leaves, and optionally a text that must appear in that step's records.
struct Step {
    const char *name;
    std::function<i32()> act;
    i32 result;
    u32 state;
    i32 count;
    const char *record; // a record the step writes, or null
};

void RunSteps(arbtest::LogCapture &log, u32 tid, const std::vector<Step> &steps)
{
    // The log is drained before each step, so a record search only sees what that step wrote.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        (void)log.Take();
        EXPECT_EQ(s.act(), s.result);
        const TSK_CB_S cb = Block(tid);
        EXPECT_EQ(cb.uiMonState, s.state);
        EXPECT_EQ(cb.iMonCount, s.count);
        if (s.record != nullptr) {
            const std::string recs = log.Take();
            EXPECT_NE(recs.find(s.record), std::string::npos) << recs;
        }
    }
}

// Wraps the void flush so that it fits the i32-returning action of a step.
i32 Flush(u32 seconds)
{
    _TSK_FlushMonCount(seconds);
    return 0;
}

// 0 -> 1 -> 2 <-> 3 -> 4 -> 1 on a task that stays inside its function.
TEST_F(MonitorTest, LifeCycleOfABusyTask)
{
    const u32 tid = CreateBusySelf("busy");
    ASSERT_EQ(tid, kApp);
    ASSERT_TRUE(Running(tid));
    // The all-tasks time-out of 3 is what start gives each task, here and again after the stop
    // further down.
    ASSERT_EQ(DF_SetMonTimeout(MON_ALL_TASKS, 3), 0);
    // Trace: the first flush after start only moves armed to counting, with the count kept at 3.
    // Then 3 -> 2, a flush of 2 gives 0, and one more gives -1, timed out. A restart by the task
    // resets the count to 3. Setting 7 takes effect on the count at once, but stop clears it, and
    // the next start returns to the all-tasks 3.
    const std::vector<Step> steps = {
        {"not monitored: not counted", [] { return Flush(5); }, 0, TSK_MON_OFF, 0, nullptr},
        {"start", [tid] { return DF_StartMonTask(tid); }, 0, TSK_MON_ARMED, 3, nullptr},
        {"first second: seen busy", [] { return Flush(1); }, 0, TSK_MON_COUNTING, 3, nullptr},
        {"a second", [] { return Flush(1); }, 0, TSK_MON_COUNTING, 2, nullptr},
        {"two missed seconds at once", [] { return Flush(2); }, 0, TSK_MON_COUNTING, 0, nullptr},
        {"below 0", [] { return Flush(1); }, 0, TSK_MON_TIMED_OUT, -1, nullptr},
        {"query names it", [] { return DF_QueryMonStatus(); }, -1, TSK_MON_TIMED_OUT, -1,
         "[NOTICE][Find Task(busy[33]) Timeout.]"},
        {"start again keeps the state", [tid] { return DF_StartMonTask(tid); }, 0, TSK_MON_TIMED_OUT, -1, nullptr},
        {"restart by the task",
         [tid] {
             AsTask as(tid);
             return DF_CleanupMonTimeout();
         },
         0, TSK_MON_COUNTING, 3, "[WARN][Task have time out, but it is resume now.]"},
        {"restart while counting",
         [tid] {
             // One flush drops the count to 2 first, so the restart visibly sets it back to 3.
             _TSK_FlushMonCount(1);
             AsTask as(tid);
             return DF_CleanupMonTimeout();
         },
         0, TSK_MON_COUNTING, 3, nullptr},
        {"new time-out", [tid] { return DF_SetMonTimeout(tid, 7); }, 0, TSK_MON_COUNTING, 7,
         "[INFO][Task[33] monitor timeout have changed to 7.]"},
        {"query: none", [] { return DF_QueryMonStatus(); }, 0, TSK_MON_COUNTING, 7, nullptr},
        {"stop", [tid] { return DF_StopMonTask(tid); }, 0, TSK_MON_STOPPED, 0, nullptr},
        {"stopped: not counted", [] { return Flush(9); }, 0, TSK_MON_STOPPED, 0, nullptr},
        {"start again", [tid] { return DF_StartMonTask(tid); }, 0, TSK_MON_ARMED, 3, nullptr},
        {"restart while armed",
         [tid] {
             AsTask as(tid);
             return DF_CleanupMonTimeout();
         },
         0, TSK_MON_ARMED, 3, "[DEBUG][Task is have not start monitor, please check it.]"},
    };
    RunSteps(log_, tid, steps);
}

TEST_F(MonitorTest, EveryPublicCallIsRefusedWhileMonitoringIsOffOrNotStarted)
{
    // Every public monitor entry, each expected to return -1 with the same warning in both
    // settings.
    const std::vector<std::function<i32()>> calls = {
        [] { return DF_StartMonTask(kApp); },     [] { return DF_StopMonTask(MON_ALL_TASKS); },
        [] { return DF_SetMonTimeout(kApp, 5); }, [] { return DF_CleanupMonTimeout(); },
        [] { return DF_QueryMonStatus(); },
    };
    struct Setting {
        bool started;
        i32 flag;
        const char *record;
    };
    // The first setting has the module started but the flag at 0; the second has the flag at 1 but
    // the module reset. The record prints both values.
    const Setting settings[] = {
        {true, 0, "[WARN][uninitialized(1) or monitor is not allowed(0)]"},
        {false, 1, "[WARN][uninitialized(0) or monitor is not allowed(1)]"},
    };
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.record);
        // The order matters: the reset in the second setting would take away the started module
        // the first setting needs.
        if (!s.started) {
            _MON_ResetForTest();
        }
        g_iTaskMonFlag = s.flag;
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            (void)log_.Take();
            EXPECT_EQ(calls[i](), -1);
            EXPECT_NE(log_.Take().find(s.record), std::string::npos);
        }
    }
    g_iTaskMonFlag = 0;
    (void)log_.Take();
    // With the flag at 0 the init creates no monitor task, so no task thread is live afterwards.
    // The second init is refused.
    EXPECT_EQ(msgtest::StartUnder(DF_TID_MONITOR, _MON_ModuleInit), 0) << "starts without its task";
    EXPECT_EQ(msgtest::StartUnder(DF_TID_MONITOR, _MON_ModuleInit), -1);
    EXPECT_NE(log_.Take().find("[WARN][Task monitor module can not be reinitialized!]"), std::string::npos);
    EXPECT_EQ(_TSK_GetLiveTaskNum(), 0u);
}

TEST_F(MonitorTest, BadArgumentsAreRefusedWithTheirRecords)
{
    const u32 tid = CreateBusySelf("victim");
    ASSERT_EQ(tid, kApp);
    // g_uiMaxTaskNum is itself past the table, so it is refused.
    const std::string maxTid = std::to_string(g_uiMaxTaskNum);
    struct Case {
        const char *name;
        std::function<i32()> call;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"start, id past the table", [] { return DF_StartMonTask(g_uiMaxTaskNum); },
         "[WARN][DF_StartMonTask invalid TID(" + maxTid + ")]"},
        {"stop, id past the table", [] { return DF_StopMonTask(500); }, "[WARN][DF_StopMonTask invalid TID(500)]"},
        {"time-out 0", [tid] { return DF_SetMonTimeout(tid, 0); }, "[WARN][DF_SetMonTimeout invalid TID(33), uiTimeout(0)]"},
        {"negative time-out", [tid] { return DF_SetMonTimeout(tid, -1); },
         "[WARN][DF_SetMonTimeout invalid TID(33), uiTimeout(4294967295)]"},
        {"time-out, id past the table", [] { return DF_SetMonTimeout(900, 5); },
         "[WARN][DF_SetMonTimeout invalid TID(900), uiTimeout(5)]"},
        {"start, no such task", [] { return DF_StartMonTask(kApp + 7); }, "[WARN][Task is not exist, please check it.]"},
        {"stop, no such task", [] { return DF_StopMonTask(kApp + 7); }, "[WARN][Task is not exist, please check it.]"},
        {"time-out of a stopped task",
         [tid] {
             (void)DF_StopMonTask(tid);
             // The stop succeeds, then the time-out call refuses because the task is no longer
             // monitored.
             return DF_SetMonTimeout(tid, 5);
         },
         "[WARN][Task is not start monitor, please check it.]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        (void)log_.Take();
        EXPECT_EQ(c.call(), -1);
        const std::string recs = log_.Take();
        EXPECT_NE(recs.find(c.record), std::string::npos) << recs;
    }
    // None of the refused calls set a time-out on the task, and the stop leaves its field at 0.
    EXPECT_EQ(Block(tid).uiMonTimeout, 0u);
}

// All tasks: the existing ones are armed and so is every task created afterwards, until a stop
// of all ends both; a framework task can be armed but is never counted.
TEST_F(MonitorTest, StartingAllArmsExistingAndLaterTasksUntilStoppingAll)
{
    const u32 first = CreateBusySelf("first");
    ASSERT_EQ(DF_SetMonTimeout(MON_ALL_TASKS, 4), 0);
    ASSERT_EQ(DF_StartMonTask(MON_ALL_TASKS), 0);
    EXPECT_EQ(Block(first).uiMonState, TSK_MON_ARMED);
    const u32 later = CreateBusySelf("later");
    EXPECT_EQ(Block(later).uiMonState, TSK_MON_ARMED);
    EXPECT_EQ(Block(later).iMonCount, 4);
    ASSERT_EQ(DF_StopMonTask(MON_ALL_TASKS), 0);
    EXPECT_EQ(Block(first).uiMonState, TSK_MON_STOPPED);
    EXPECT_EQ(Block(later).uiMonState, TSK_MON_STOPPED);
    const u32 after = CreateBusySelf("after");
    EXPECT_EQ(Block(after).uiMonState, TSK_MON_OFF);

    // A framework id is passed explicitly. The call's last argument differs from CreateBusySelf's.
    const u32 fw = static_cast<u32>(DF_CreateSelfTask("fw", DF_TID_CTLSERVER, 0, 0, TSK_STACK_DEFAULT, nullptr, 0,
                                                      nullptr, 0, BusyBody, nullptr, 0));
    ASSERT_EQ(fw, DF_TID_CTLSERVER);
    ASSERT_TRUE(Running(fw));
    ASSERT_EQ(DF_StartMonTask(fw), 0);
    EXPECT_EQ(Block(fw).uiMonState, TSK_MON_ARMED);
    // Two flushes of 100 would time out any counted task with a time-out of 4. The framework task
    // stays armed and the query finds nothing.
    _TSK_FlushMonCount(100);
    _TSK_FlushMonCount(100);
    EXPECT_EQ(Block(fw).uiMonState, TSK_MON_ARMED);
    EXPECT_EQ(DF_QueryMonStatus(), 0);
}

// A message task busy in one handler past its time-out is found timed out; its next message
// restarts the count from the full time-out.
TEST_F(MonitorTest, ABusyMessageTaskTimesOutAndResumesAfterItsMessage)
{
    const i32 tid = DF_CreateMsgTask("busyMsg", 0, 0, 0, TSK_STACK_DEFAULT, nullptr, 0, nullptr, 0, BusyHandler, 1);
    ASSERT_EQ(tid, static_cast<i32>(kApp));
    // Listed so that TearDown stops the message task.
    msgTasks_.push_back(kApp);
    ASSERT_EQ(DF_SetMonTimeout(MON_ALL_TASKS, 2), 0);
    ASSERT_EQ(DF_StartMonTask(kApp), 0);
    // Before any message the task is waiting, so the flush leaves it armed.
    _TSK_FlushMonCount(1);
    EXPECT_EQ(Block(kApp).uiMonState, TSK_MON_ARMED) << "waiting for a message is not busy";

    // A message addressed to the task makes it run BusyHandler, which stays busy until released.
    void *m = DF_AllocMsg(8);
    ASSERT_NE(m, nullptr);
    DF_MSG_HEAD_S h{};
    ASSERT_EQ(DF_GetMsgHeader(m, &h), 0);
    h.ReceiverTid = kApp;
    ASSERT_EQ(DF_SetMsgHeader(m, &h), 0);
    ASSERT_EQ(DF_SendMsg(m), 0);
    ASSERT_TRUE(Running(kApp));

    for (u32 tick = 0; tick < 3; ++tick) { // armed -> counting, then 2 -> 1 -> 0
        _TSK_FlushMonCount(1);
        EXPECT_EQ(DF_QueryMonStatus(), 0) << tick;
    }
    // The fourth second takes the count from 0 to -1.
    _TSK_FlushMonCount(1); // -1: timed out
    (void)log_.Take();
    EXPECT_EQ(DF_QueryMonStatus(), -1);
    EXPECT_NE(log_.Take().find("[NOTICE][Find Task(busyMsg[33]) Timeout.]"), std::string::npos);

    // Once the handler returns, the task's restart logs the warning and sets the count back to the
    // full time-out of 2, so the query finds nothing.
    g_release.store(true);
    ASSERT_TRUE(arbtest::WaitFor([] { return Block(kApp).uiRunning == TSK_RUNNING_RETURNED; }, kDeadline));
    EXPECT_TRUE(arbtest::WaitFor([this] { return log_.Contains("[WARN][Task have time out, but it is resume now.]"); },
                                 kDeadline));
    const TSK_CB_S cb = Block(kApp);
    EXPECT_EQ(cb.uiMonState, TSK_MON_COUNTING);
    EXPECT_EQ(cb.iMonCount, 2);
    EXPECT_EQ(DF_QueryMonStatus(), 0);
}

} // namespace
