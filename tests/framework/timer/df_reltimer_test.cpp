/*
 * Tests of the relative timers of task A, run on the message module's test fixture with the timer
 * module started without a task of its own and a fake wall clock. The test thread plays each part
 * in turn: AsTask scopes make kTaskA, kTaskB or the timer task current, Tick drives the clock as
 * the timer task, and Expired drains task A's queue of expiry messages. The tests cover argument
 * checks, how a length becomes ticks and a list, ordering on the wheel, running out of nodes,
 * restarts, stops from the wrong task or during a delivery, timer groups, the "time" debug command
 * and a module that was never started. Many tests end by checking that the idle node count is back
 * at its starting value, which shows every node was returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/msg/msg_test_util.h"
#include "lock/df_lock_testing.h"
#include "msg/df_msg_testing.h"
#include "clock/df_clock_testing.h"
#include "timer/df_timer_testing.h"

namespace {

using msgtest::AsTask;
using msgtest::kTaskA;
using msgtest::kTaskB;

// Timers of task A; the test thread drives the clock as the timer task.
class TimerTest : public msgtest::MsgModuleTest {
protected:
    // The message module comes up first because the timer module sends its expiries through it;
    // the timer hooks and queue binding follow.
    void SetUp() override
    {
        msgtest::MsgModuleTest::SetUp();
        // Started with the timer task's id current; a second start is refused with TM_ERR_REINIT,
        // as ArgumentChecks shows.
        ASSERT_EQ(msgtest::StartUnder(DF_TID_TIMER, _TM_StartWithoutTaskForTest), 0);
        // The timer module reads the wall clock from msgtest's fake, which tests move forward
        // through msgtest::g_fakeMs.
        _TM_SetClockHooksForTest(msgtest::FakeNow, nullptr);
        qid_ = static_cast<u32>(BindQueue(kTaskA));
        // Taken after the start, so it is the baseline every test compares _TM_GetIdleNodeNum
        // against.
        idleAtStart_ = _TM_GetIdleNodeNum();
        (void)log_.Take();
    }
    void TearDown() override
    {
        // The timer state is reset before the parent tears the message module down beneath it.
        _TM_ResetRelTimerForTest();
        msgtest::MsgModuleTest::TearDown();
    }

    // Runs as the timer task, so expiry messages carry the timer task as sender, which Expired
    // checks.
    static void Tick(u32 n)
    {
        AsTask clock(DF_TID_TIMER);
        msgtest::AdvanceTicks(n);
    }

    // Expiry messages waiting for task A, as (param1, param2), received and released.
    std::vector<std::pair<u32, u32>> Expired()
    {
        std::vector<std::pair<u32, u32>> out;
        AsTask a(kTaskA);
        // The count is read once, so only messages already queued are taken; each is handed back
        // with _MSG_PostProc so the message units return to the free pool.
        for (u32 n = MSGQ_GetCount(qid_); n > 0; --n) {
            DF_MSG_HEAD_S h{};
            auto *m = static_cast<TM_EXPIRE_MSG_S *>(_MSG_ReceiveMsg(qid_, &h));
            EXPECT_EQ(h.SenderTid, DF_TID_TIMER);
            EXPECT_EQ(h.ReceiverTid, kTaskA);
            // Eight bytes are the two u32 parameters of TM_EXPIRE_MSG_S.
            EXPECT_EQ(h.Length, 8u);
            out.emplace_back(m->uiParam1, m->uiParam2);
            _MSG_PostProc(m);
        }
        return out;
    }

    // Builds the suffix the timer module logs for an error, using its own description table, so
    // checks need not spell out each text.
    static std::string Err(u32 code)
    {
        char buf[96];
        snprintf(buf, sizeof(buf), " ErrNo: %#x, ErrDesc: %s.", code, TM_GetErrorDesc(code));
        return buf;
    }

    u32 qid_ = 0;
    u32 idleAtStart_ = 0;
};

// 9 ms is shorter than one 10 ms tick and is refused, as is mode 2; stopping through a null handle
// pointer fails, while stopping an empty handle succeeds. A thread whose id is DF_TID_NONE cannot
// start a timer, and h stays nullptr through every refused call.
TEST_F(TimerTest, ArgumentChecks)
{
    AsTask a(kTaskA);
    HTIMER h = nullptr;
    EXPECT_EQ(DF_StartRelTimer(&h, 9, 0, 0, 0), -1);
    EXPECT_TRUE(log_.Contains(" ErrNo: 0x2006000b, ErrDesc: expire time invalid."));
    EXPECT_EQ(DF_StartRelTimer(&h, 10, 0, 0, 2), -1);
    EXPECT_TRUE(log_.Contains(Err(TM_ERR_MODE)));
    EXPECT_EQ(DF_StopRelTimer(nullptr), -1);
    EXPECT_TRUE(log_.Contains(Err(TM_ERR_NULL_CB)));
    EXPECT_EQ(DF_StopRelTimer(&h), 0); // no timer runs
    {
        AsTask stranger(DF_TID_NONE);
        EXPECT_EQ(DF_StartRelTimer(&h, 10, 0, 0, 0), -1);
        EXPECT_TRUE(log_.Contains(Err(TM_ERR_TID)));
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(_TM_StartWithoutTaskForTest(), -1);
    EXPECT_TRUE(log_.Contains(Err(TM_ERR_REINIT)));
    // An error code without a description gives the text "(null)".
    EXPECT_STREQ(TM_GetErrorDesc(0x20060077), "(null)");
}

// Milliseconds are divided by 10 and rounded down, so 19 ms is one tick and 25 ms is two. Up to
// 1024 ticks a timer stays off the long list; 10250 ms, 1025 ticks, is the first length on it.
TEST_F(TimerTest, LengthGivesTicksAndList)
{
    struct {
        u32 ms;
        u32 ticks;
        u8 onLong;
    } const cases[] = {{10, 1, 0}, {19, 1, 0}, {25, 2, 0}, {10240, 1024, 0}, {10250, 1025, 1}, {20480, 2048, 1}};
    for (const auto &c : cases) {
        HTIMER h = nullptr;
        {
            AsTask a(kTaskA);
            // param1 is the length in ms and param2 is 7, so each expiry message can be matched to
            // its case.
            ASSERT_EQ(DF_StartRelTimer(&h, c.ms, c.ms, 7, DF_RELTIMER_NOLOOP), 0) << c.ms;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->ucLong, c.onLong) << c.ms;
        Tick(c.ticks - 1);
        EXPECT_TRUE(Expired().empty()) << c.ms;
        Tick(1);
        const auto got = Expired();
        ASSERT_EQ(got.size(), 1u) << c.ms;
        EXPECT_EQ(got[0], std::make_pair(c.ms, 7u));
        // A non-repeating timer clears its handle when it expires.
        EXPECT_EQ(h, nullptr) << c.ms;
    }
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleAtStart_);
}

// A reader that stepped the sleeping clock put ticks on the counter that the wheel has not
// reached yet; a timer started then is due its full length from its start, not from the wheel's
// last tick, and the clock is awake again while it runs.
TEST_F(TimerTest, TimerStartedAfterAReaderSteppedTheSleepingClockRunsItsFullLength)
{
    {
        // The clock is put to sleep and 300 ms pass; the reader's DF_GetTick steps it to 30 ticks
        // before the wheel has moved.
        AsTask clock(DF_TID_TIMER);
        _TM_ClockSleepForTest();
        msgtest::g_fakeMs += 300;
        EXPECT_EQ(DF_GetTick(), 30u);
    }
    HTIMER h = nullptr;
    {
        AsTask a(kTaskA);
        // 100 ms is 10 ticks, due at tick 40 if counted from the tick read above.
        ASSERT_EQ(DF_StartRelTimer(&h, 100, 7, 8, DF_RELTIMER_NOLOOP), 0);
    }
    EXPECT_FALSE(__TM_ClockIdle());
    {
        // The wheel catches up with the 30 ticks without time passing.
        AsTask clock(DF_TID_TIMER);
        TM_TimeEvent();
    }
    // Counted from the wheel's last tick instead, the 30 ticks just caught up would already have
    // expired the 10-tick timer.
    EXPECT_TRUE(Expired().empty());
    Tick(9);
    EXPECT_TRUE(Expired().empty());
    Tick(1);
    EXPECT_EQ(Expired(), (std::vector<std::pair<u32, u32>>{{7, 8}}));
    EXPECT_EQ(h, nullptr);
}

// A timer started while the clock sleeps wakes it and counts from the current tick.
TEST_F(TimerTest, TimerStartedWhileTheClockSleepsCountsFromNow)
{
    {
        AsTask clock(DF_TID_TIMER);
        _TM_ClockSleepForTest();
    }
    // 500 ms pass while asleep; the 20 ms timer (2 ticks) started next must wake the clock and
    // count from tick 50.
    msgtest::g_fakeMs += 500;
    HTIMER h = nullptr;
    {
        AsTask a(kTaskA);
        ASSERT_EQ(DF_StartRelTimer(&h, 20, 1, 2, DF_RELTIMER_NOLOOP), 0);
    }
    EXPECT_FALSE(__TM_ClockIdle());
    EXPECT_EQ(DF_GetTick(), 50u);
    Tick(1);
    EXPECT_TRUE(Expired().empty());
    Tick(1);
    EXPECT_EQ(Expired(), (std::vector<std::pair<u32, u32>>{{1, 2}}));
}

// x, started at tick 0 for 1500 ticks, and y, started at tick 100 for 1400, share due tick 1500
// and must expire in start order. a, b and c are due at 3173, 2149 and 1125, each 101 past a
// multiple of 1024, so they share one slot on different revolutions.
TEST_F(TimerTest, LongTimersOfOneSlotKeepDueOrderAndStartOrder)
{
    HTIMER x = nullptr, y = nullptr, a = nullptr, b = nullptr, c = nullptr;
    {
        AsTask t(kTaskA);
        ASSERT_EQ(DF_StartRelTimer(&x, 15000, 1, 0, 0), 0); // due 1500
    }
    Tick(100);
    {
        AsTask t(kTaskA);
        ASSERT_EQ(DF_StartRelTimer(&y, 14000, 2, 0, 0), 0); // due 1500 too, started later
        // Same slot, three revolutions: inserted out of order, B stopped before its time.
        ASSERT_EQ(DF_StartRelTimer(&a, 30730, 3, 0, 0), 0); // due 100 + 3073
        ASSERT_EQ(DF_StartRelTimer(&b, 20490, 4, 0, 0), 0); // due 100 + 2049
        ASSERT_EQ(DF_StartRelTimer(&c, 10250, 5, 0, 0), 0); // due 100 + 1025
    }
    Tick(1024);
    EXPECT_TRUE(Expired().empty());
    Tick(1); // 1125
    EXPECT_EQ(Expired(), (std::vector<std::pair<u32, u32>>{{5, 0}}));
    {
        AsTask t(kTaskA);
        ASSERT_EQ(DF_StopRelTimer(&b), 0);
        EXPECT_EQ(b, nullptr);
    }
    // b would have been due at 2149; stopping it at 1125 means the long run to 3172 below passes
    // that tick with no expiry.
    Tick(374); // 1499
    EXPECT_TRUE(Expired().empty());
    Tick(1); // 1500
    EXPECT_EQ(Expired(), (std::vector<std::pair<u32, u32>>{{1, 0}, {2, 0}}));
    Tick(1672); // 3172
    EXPECT_TRUE(Expired().empty());
    Tick(1); // 3173
    EXPECT_EQ(Expired(), (std::vector<std::pair<u32, u32>>{{3, 0}}));
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleAtStart_);
}

// A null handle pointer is accepted, giving a timer nobody can stop. Starts succeed until one node
// is left idle, and the next start is refused with "no free timercb".
TEST_F(TimerTest, NodesRunOutAtTheLastOne)
{
    AsTask t(kTaskA);
    u32 started = 0;
    for (u32 i = 0; i < g_uiMaxRelTimes; ++i) {
        if (DF_StartRelTimer(nullptr, 1000, i, 0, 0) != 0) {
            break;
        }
        ++started;
    }
    EXPECT_EQ(started, g_uiMaxRelTimes - 1);
    EXPECT_TRUE(log_.Contains(" ErrNo: 0x2006001d, ErrDesc: no free timercb."));
    EXPECT_EQ(_TM_GetIdleNodeNum(), 1u);
    // 100 ticks are the 1000 ms every started timer runs, so all of them expire here.
    Tick(100);
    EXPECT_EQ(Expired().size(), g_uiMaxRelTimes - 1);
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleAtStart_);
}

TEST_F(TimerTest, StartThroughARunningHandleRestarts)
{
    HTIMER h = nullptr;
    AsTask t(kTaskA);
    ASSERT_EQ(DF_StartRelTimer(&h, 100, 1, 0, 0), 0);
    // Starting again through the running handle reuses its node: one node is in use, the
    // parameters are the new ones, and the first 10-tick deadline passes silently.
    ASSERT_EQ(DF_StartRelTimer(&h, 200, 2, 0, 0), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->uiParam1, 2u);
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleAtStart_ - 1);
    Tick(10);
    EXPECT_TRUE(Expired().empty());
    Tick(10);
    EXPECT_EQ(Expired(), (std::vector<std::pair<u32, u32>>{{2, 0}}));
    // A handle that is not the node's own is refused.
    HTIMER other = nullptr;
    ASSERT_EQ(DF_StartRelTimer(&other, 100, 3, 0, 0), 0);
    HTIMER alias = other;
    // alias points at the same node but lives at another address, and that alone is enough to have
    // it refused.
    EXPECT_EQ(DF_StartRelTimer(&alias, 100, 4, 0, 0), -1);
    EXPECT_TRUE(log_.Contains(Err(TM_ERR_HANDLE)));
    EXPECT_EQ(DF_StopRelTimer(&other), 0);
}

TEST_F(TimerTest, StopAfterExpiryAndFromAnotherTask)
{
    HTIMER h = nullptr;
    {
        AsTask t(kTaskA);
        ASSERT_EQ(DF_StartRelTimer(&h, 10, 1, 0, 0), 0);
    }
    Tick(1);
    EXPECT_EQ(Expired().size(), 1u);
    EXPECT_EQ(h, nullptr);
    {
        AsTask t(kTaskA);
        // After expiry the handle is empty, so this stop succeeds and the handle can be started
        // again.
        EXPECT_EQ(DF_StopRelTimer(&h), 0);
        ASSERT_EQ(DF_StartRelTimer(&h, 50, 1, 0, DF_RELTIMER_LOOP), 0);
    }
    {
        AsTask other(kTaskB);
        // Only the owning task may stop a timer; task B's attempt fails and leaves the handle set.
        EXPECT_EQ(DF_StopRelTimer(&h), -1);
        EXPECT_TRUE(log_.Contains(" ErrNo: 0x20060013, ErrDesc: tm not belong this task."));
    }
    EXPECT_NE(h, nullptr);
    Tick(15);
    // 50 ms is 5 ticks, so 15 ticks give three expiries of the repeating timer.
    EXPECT_EQ(Expired().size(), 3u); // repeating: 5, 10, 15
    AsTask t(kTaskA);
    EXPECT_EQ(DF_StopRelTimer(&h), 0);
    Tick(10);
    EXPECT_TRUE(Expired().empty());
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleAtStart_);
}

HTIMER g_loopHandle = nullptr;
i32 g_stopResult = 1;
// Stands in for the delivery hook: it stops the repeating timer as its owner in the middle of a
// delivery, then calls the default hook so the message still goes out.
void StopDuringDelivery(const TM_NODE_S *node)
{
    {
        AsTask owner(kTaskA);
        g_stopResult = DF_StopRelTimer(&g_loopHandle);
    }
    TM_RelTmTrigHook(node);
}

TEST_F(TimerTest, StoppingARepeatingTimerDuringDeliveryEndsIt)
{
    g_loopHandle = nullptr;
    g_stopResult = 1;
    {
        AsTask t(kTaskA);
        ASSERT_EQ(DF_StartRelTimer(&g_loopHandle, 20, 9, 0, DF_RELTIMER_LOOP), 0);
    }
    // The hook is swapped only around the Tick and restored straight after, so later tests see the
    // default.
    g_pfnRelTmTrigHook = StopDuringDelivery;
    Tick(2);
    g_pfnRelTmTrigHook = TM_RelTmTrigHook;
    EXPECT_EQ(g_stopResult, 0);
    // The stop made inside the delivery succeeds and clears the handle, and the timer is not
    // re-armed afterwards.
    EXPECT_EQ(g_loopHandle, nullptr);
    EXPECT_EQ(Expired().size(), 1u); // that delivery still arrives
    EXPECT_FALSE(log_.Contains("ASSERTION FAILURE"));
    Tick(10);
    EXPECT_TRUE(Expired().empty());
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleAtStart_);
}

// The owner stops a group timer while its expiry is being delivered and frees the group at
// once; the group's memory is taken again straight away. The delivery, ending after that, must
// not write through the handle it had in the freed group.
DF_RELTIMER_GRP *g_grp = nullptr;
TM_NODE_S *g_deliveredNode = nullptr;
u64 *g_reused = nullptr;
// Size in 8-byte words of the block asked for, so that the allocator hands back the memory of the
// group just freed, as the test asserts.
constexpr u32 kGroupWords = 2 + 3;
void FreeGroupDuringDelivery(const TM_NODE_S *node)
{
    // The node of timer 1 is saved before the group holding its handle is freed.
    g_deliveredNode = g_grp->ahTimer[1];
    {
        AsTask owner(kTaskA);
        EXPECT_EQ(DF_StopRelTimerofGrp(g_grp, 1), 0);
        EXPECT_EQ(DF_FreeRelTimerGrp(g_grp), 0);
    }
    {
        // A new owner of the memory, whose words happen to hold the node's address.
        AsTask timer(DF_TID_TIMER);
        g_reused = static_cast<u64 *>(DF_MemAlloc(1, kGroupWords * 8));
    }
    // Every word is filled with the node's address, so any write the delivery makes through its
    // old handle would show up as a changed word.
    for (u32 i = 0; g_reused != nullptr && i < kGroupWords; ++i) {
        g_reused[i] = reinterpret_cast<std::uintptr_t>(g_deliveredNode);
    }
    TM_RelTmTrigHook(node);
}

TEST_F(TimerTest, FreeingAGroupDuringADeliveryLeavesItsMemoryAlone)
{
    {
        AsTask t(kTaskA);
        ASSERT_EQ(DF_InitReltimerGrp(&g_grp, 2, 0), 0);
        ASSERT_EQ(DF_StartRelTimerofGrp(g_grp, 1, 10, 0x55, DF_RELTIMER_LOOP), 0);
    }
    void *const grpMemory = g_grp;
    g_reused = nullptr;
    g_pfnRelTmTrigHook = FreeGroupDuringDelivery;
    Tick(1);
    g_pfnRelTmTrigHook = TM_RelTmTrigHook;
    ASSERT_NE(g_reused, nullptr);
    ASSERT_EQ(static_cast<void *>(g_reused), grpMemory) << "the freed group should be taken again";
    for (u32 i = 0; i < kGroupWords; ++i) {
        EXPECT_EQ(g_reused[i], reinterpret_cast<std::uintptr_t>(g_deliveredNode)) << "word " << i;
    }
    // A group expiry carries the group parameter and the timer's number within the group.
    EXPECT_EQ(Expired(), (std::vector<std::pair<u32, u32>>{{0x55, 1}}));
    EXPECT_FALSE(log_.Contains("ASSERTION FAILURE"));
    Tick(5);
    EXPECT_TRUE(Expired().empty()) << "the stopped repeating timer was re-armed";
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleAtStart_);
    // The block was allocated as the timer task, so it is freed under the same id.
    AsTask timer(DF_TID_TIMER);
    EXPECT_EQ(DF_MemFree(g_reused), 0);
}

// The timer lock is one of the framework's checked locks: the "lock" dump lists it, created by the
// timer task, so the hold check watches it too.
TEST_F(TimerTest, TheTimerLockIsACheckedLock)
{
    // The dump's pause is replaced with a no-op so it runs straight through.
    _LCK_SetDumpPauseForTest([](u32) {});
    LCK_ShowLockInfo();
    _LCK_SetDumpPauseForTest(nullptr);
    EXPECT_TRUE(log_.Contains("[create task]:0001, [lock type]:0")) << log_.All();
}

TEST_F(TimerTest, LostExpiryIsReported)
{
    // -1 gives task A no queue, so delivering the expiry fails and is logged.
    g_ptTid2Qid[kTaskA] = -1; // owner without a queue
    HTIMER h = nullptr;
    {
        AsTask t(kTaskA);
        ASSERT_EQ(DF_StartRelTimer(&h, 10, 1, 2, 0), 0);
    }
    Tick(1);
    EXPECT_TRUE(log_.Contains(" ErrNo: 0x20060052, ErrDesc: send msg fail.\nPara:\n"));
    // The failed send must not keep a message unit: the free count is back at the parent fixture's
    // starting value.
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
    g_ptTid2Qid[kTaskA] = static_cast<i32>(qid_);
}

TEST_F(TimerTest, GroupTimersCarryParamAndNumber)
{
    AsTask t(kTaskA);
    DF_RELTIMER_GRP *grp = nullptr;
    // A count of 0 or of g_uiMaxRelTimes is refused, as are a third argument of 1 and a null out
    // pointer.
    EXPECT_EQ(DF_InitReltimerGrp(&grp, 0, 0), -1);
    EXPECT_EQ(DF_InitReltimerGrp(&grp, g_uiMaxRelTimes, 0), -1);
    EXPECT_EQ(DF_InitReltimerGrp(&grp, 4, 1), -1);
    EXPECT_EQ(DF_InitReltimerGrp(nullptr, 4, 0), -1);
    ASSERT_EQ(DF_InitReltimerGrp(&grp, 4, 0), 0);
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->uiMarker, TM_GRP_MARKER);
    // Timer numbers in a group of 4 run from 0 to 3, so 4 is refused; 9 ms is refused as below one
    // tick.
    EXPECT_EQ(DF_StartRelTimerofGrp(grp, 4, 10, 0, 0), -1);
    EXPECT_EQ(DF_StartRelTimerofGrp(grp, 0, 9, 0, 0), -1);
    ASSERT_EQ(DF_StartRelTimerofGrp(grp, 2, 10, 0x77, 0), 0);
    ASSERT_EQ(DF_StartRelTimerofGrp(grp, 3, 30, 0x88, 0), 0);
    {
        AsTask other(kTaskB);
        // Task B may neither stop a timer of task A's group nor free the group.
        EXPECT_EQ(DF_StopRelTimerofGrp(grp, 3), -1);
        EXPECT_EQ(DF_FreeRelTimerGrp(grp), -1);
    }
    Tick(1);
    EXPECT_EQ(Expired(), (std::vector<std::pair<u32, u32>>{{0x77, 2}}));
    EXPECT_EQ(DF_StopRelTimerofGrp(grp, 2), 0); // already expired: empty handle
    // Timer 3 (30 ms, 3 ticks) is still running; freeing the group stops it, as the empty queue
    // and the idle count after 5 more ticks show.
    ASSERT_EQ(DF_FreeRelTimerGrp(grp), 0);
    Tick(5);
    EXPECT_TRUE(Expired().empty());
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleAtStart_);
}

void NoPause(u32) {}

TEST_F(TimerTest, TimeCommand)
{
    // The dump's pause is replaced so the listing runs without waiting.
    _TM_SetDumpPauseForTest(NoPause);
    HTIMER h = nullptr;
    {
        AsTask t(kTaskA);
        ASSERT_EQ(DF_StartRelTimer(&h, 1000, 0x11, 0x22, 0), 0);
    }
    const DBG_CMD_ENTRY_S *cmd = _DBG_FindCmd("time");
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->uiTid, DF_TID_TIMER);
    struct {
        std::vector<std::string> words;
        i32 ret;
        std::string text;
    } const cases[] = {
        {{}, -1, "__DBG_TimeSoftdbg parameter is invalid, argc = 0"},
        {{"time", "-h", "x"}, -1, "Command ERROR.\ntime parameter is too more."},
        {{"time", "-h"}, 0, "time usage: \n\ttime :print all time infomation"},
        {{"time", "-x"}, -1, "Command ERROR.\ncommand parameter is invalid"},
        {{"time"}, 0, "0x00000028   0x00000011   0x00000022   0xa5=ACTIVE"},
        {{"time"}, 0, "Count: Tick=1    Idle=1999    Del=0    TmOut=0   Unknow=0"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> copy = c.words;
        std::vector<char *> argv;
        for (auto &w : copy) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        // argv is null-terminated and passed as nullptr when there are no words; each case's text
        // must appear in the log taken after its call.
        EXPECT_EQ(cmd->pfnHandler(static_cast<u32>(c.words.size()), c.words.empty() ? nullptr : argv.data()), c.ret)
            << c.text;
        EXPECT_NE(log_.Take().find(c.text), std::string::npos) << c.text;
    }
    AsTask t(kTaskA);
    EXPECT_EQ(DF_StopRelTimer(&h), 0);
}

TEST(TimerNotStarted, StartIsRefused)
{
    arbtest::LogCapture log;
    HTIMER h = nullptr;
    // No fixture has started the timer module, so the start is refused and TM_TickTrigReltimer
    // does nothing.
    EXPECT_EQ(DF_StartRelTimer(&h, 10, 0, 0, 0), -1);
    EXPECT_TRUE(log.Contains(" ErrNo: 0x20060002, ErrDesc: timer module is not init."));
    TM_TickTrigReltimer(5); // nothing to do, nothing to crash
    // The memory size follows from g_uiMaxRelTimes even before the module is started.
    EXPECT_EQ(TM_GetTimesMemSize(), (g_uiMaxRelTimes + 256) * 64);
}

} // namespace
