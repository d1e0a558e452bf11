// Message tasks: creation with their queue, the receive loop and its handler, clean-up of the
// queue when a creation fails, and many tasks trading messages while relative timers fire.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/msg/msg_test_util.h"
#include "harness/test_util.h"
#include "task/df_task_testing.h"
#include "timer/df_timer_testing.h"
#include "msg/df_msg_testing.h"

namespace {

using namespace std::chrono_literals;
using msgtest::AsTask;

constexpr auto kDeadline = 10s;

TSK_CB_S Block(u32 tid)
{
    TSK_CB_S cb{};
    EXPECT_EQ(_TSK_GetTCB(tid, &cb), 0) << tid;
    return cb;
}

bool IsFree(u32 tid)
{
    TSK_CB_S cb{};
    return _TSK_GetTCB(tid, &cb) == 0 && cb.usState == TSK_STATE_FREE;
}

// Free queue slots, found by claiming every one of them and giving them back.
u32 FreeQueueSlots()
{
    std::vector<i32> claimed;
    for (u32 i = 0; i <= g_uiMaxTaskNum; ++i) {
        const i32 q = MSGQ_CreateMsgQueue();
        if (q < 0) {
            break;
        }
        claimed.push_back(q);
    }
    for (i32 q : claimed) {
        EXPECT_EQ(MSGQ_DeleteMsgQueue(static_cast<u32>(q)), 0);
    }
    return static_cast<u32>(claimed.size());
}

// The message modules started as the boot starts them, with the process already kicked off.
// Message tasks never end by themselves: every one still alive at the end is ended through its
// queue and must be gone before the modules are forgotten.
class MsgTaskTest : public msgtest::MsgModuleTest {
protected:
    void SetUp() override
    {
        msgtest::MsgModuleTest::SetUp();
        ASSERT_EQ(DF_BookTaskID(DF_TID_APP_MODULE, 1), 0);
        g_tProcessKickOFF.store(DF_FLAG_DONE);
        queuesAtStart_ = FreeQueueSlots();
    }

    void TearDown() override
    {
        g_tProcessKickOFF.store(DF_FLAG_DONE);
        for (u32 tid : created_) {
            if (!IsFree(tid)) {
                EXPECT_EQ(_TSK_StopMsgTaskForTest(tid), 0) << tid;
            }
        }
        EXPECT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline))
            << "task threads still alive: " << _TSK_GetLiveTaskNum();
        EXPECT_EQ(FreeQueueSlots(), queuesAtStart_);
        msgtest::MsgModuleTest::TearDown();
        g_tProcessKickOFF.store(DF_FLAG_INIT);
    }

    i32 Create(const char *name, void (*handler)(DF_MSG_HEAD_S *, void *), i32 (*init)(u64) = nullptr)
    {
        const i32 tid = DF_CreateMsgTask(name, 0, 0, 0, TSK_STACK_DEFAULT, nullptr, 0, init, 0, handler, 1);
        if (tid > 0) {
            created_.push_back(static_cast<u32>(tid));
        }
        return tid;
    }

    // Ends task tid and waits until its id is free again.
    static bool Stop(u32 tid)
    {
        return _TSK_StopMsgTaskForTest(tid) == 0 && arbtest::WaitFor([tid] { return IsFree(tid); }, kDeadline);
    }

    // A message from the calling task with the given type, receiver and body.
    static void Send(u32 serviceType, u32 receiver, const void *body, u32 len)
    {
        void *m = DF_AllocMsg(len);
        ASSERT_NE(m, nullptr);
        std::memcpy(m, body, len);
        DF_MSG_HEAD_S h{};
        ASSERT_EQ(DF_GetMsgHeader(m, &h), 0);
        h.ServiceType = serviceType;
        h.ReceiverTid = receiver;
        ASSERT_EQ(DF_SetMsgHeader(m, &h), 0);
        ASSERT_EQ(DF_SendMsg(m), 0);
    }

    std::vector<u32> created_;
    u32 queuesAtStart_ = 0;
};

// ---- one task: order, header, body, block ----

struct Seen {
    DF_MSG_HEAD_S head;
    u32 body[3];
    u32 tid;
    u32 running;
};

std::mutex g_seenLock;
std::vector<Seen> g_seen;
std::atomic<u32> g_handled{0};

void Record(DF_MSG_HEAD_S *head, void *msg)
{
    Seen s{};
    s.head = *head;
    std::memcpy(s.body, msg, sizeof(s.body));
    s.tid = DF_GetTaskID();
    TSK_CB_S cb{};
    (void)_TSK_GetTCB(s.tid, &cb);
    s.running = cb.uiRunning;
    {
        std::lock_guard guard(g_seenLock);
        g_seen.push_back(s);
    }
    g_handled.fetch_add(1, std::memory_order_release);
}

class MsgTaskThreaded : public MsgTaskTest {
protected:
    void SetUp() override
    {
        MsgTaskTest::SetUp();
        std::lock_guard guard(g_seenLock);
        g_seen.clear();
        g_handled = 0;
    }
};

TEST_F(MsgTaskThreaded, HandlerSeesEveryMessageInOrderWithHeaderAndBody)
{
    g_tProcessKickOFF.store(DF_FLAG_INIT); // messages queue up until the kick-off
    const u32 pollsBefore = _TSK_GetKickOffPolls();
    const i32 tid = Create("receiver", Record);
    ASSERT_EQ(tid, 33);
    const TSK_CB_S cb = Block(33);
    EXPECT_EQ(cb.uiType, TSK_TYPE_MSG);
    EXPECT_EQ(cb.pfnFunc, reinterpret_cast<void *>(Record));
    EXPECT_EQ(cb.uiRunFlag, 1u);
    ASSERT_GE(cb.iMsgQueue, 0);
    EXPECT_EQ(_TSK_GetMsgQID(33), cb.iMsgQueue);
    EXPECT_EQ(g_ptTid2Qid[33], cb.iMsgQueue);

    constexpr u32 kCount = 50;
    for (u32 i = 0; i < kCount; ++i) {
        const u32 body[3] = {i, ~i, 0xA5A5A5A5u};
        // Lengths 4, 8 and 12: the header carries each message's own.
        Send(100 + i, 33, body, 4 * (1 + i % 3));
    }
    ASSERT_TRUE(arbtest::WaitFor([&] { return _TSK_GetKickOffPolls() >= pollsBefore + 2; }, kDeadline));
    EXPECT_EQ(g_handled.load(), 0u);
    EXPECT_EQ(MSGQ_GetCount(static_cast<u32>(cb.iMsgQueue)), kCount);

    g_tProcessKickOFF.store(DF_FLAG_DONE);
    ASSERT_TRUE(arbtest::WaitFor([] { return g_handled.load(std::memory_order_acquire) == kCount; }, kDeadline));
    std::lock_guard guard(g_seenLock);
    ASSERT_EQ(g_seen.size(), kCount);
    for (u32 i = 0; i < kCount; ++i) {
        const Seen &s = g_seen[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.head.ServiceType, 100 + i);
        EXPECT_EQ(s.head.SenderTid, DF_TID_MAIN);
        EXPECT_EQ(s.head.ReceiverTid, 33u);
        EXPECT_EQ(s.head.Length, 4 * (1 + i % 3));
        EXPECT_EQ(s.body[0], i);
        if (s.head.Length >= 8) {
            EXPECT_EQ(s.body[1], ~i);
        }
        EXPECT_EQ(s.tid, 33u);
        EXPECT_EQ(s.running, TSK_RUNNING_INSIDE);
    }
    // Every message was freed by the post-processing once its handler returned.
    EXPECT_TRUE(arbtest::WaitFor([&] { return _MSG_GetFreeUnitNum() == freeAtStart_; }, kDeadline));
    EXPECT_EQ(g_stMsgStat.PostNormal.load(), kCount);
    EXPECT_EQ(Block(33).uiRunning, TSK_RUNNING_RETURNED);
    EXPECT_TRUE(log_.Contains("[DEBUG][Creating taskcb(33).]"));

    ASSERT_TRUE(Stop(33));
    EXPECT_EQ(_TSK_GetMsgQID(33), -1);
    EXPECT_EQ(g_ptTid2Qid[33], -1);
    EXPECT_EQ(Block(33).iMsgQueue, -1);
}

// A task the monitor counts, or found timed out, starts a fresh count after each message; one
// that is only armed, stopped or not monitored keeps its fields.
TEST_F(MsgTaskThreaded, EachMessageRestartsACountingMonitor)
{
    ASSERT_EQ(Create("monitored", Record), 33);
    struct {
        u32 state;
        i32 count;
        u32 wantState;
        i32 wantCount;
        bool warns;
    } const cases[] = {
        {TSK_MON_COUNTING, 1, TSK_MON_COUNTING, 5, false},
        {TSK_MON_TIMED_OUT, -1, TSK_MON_COUNTING, 5, true},
        {TSK_MON_ARMED, 5, TSK_MON_ARMED, 5, false},
        {TSK_MON_STOPPED, 0, TSK_MON_STOPPED, 0, false},
        {TSK_MON_OFF, 0, TSK_MON_OFF, 0, false},
    };
    u32 sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        {
            LckGuard guard(&g_stTaskLock, TSK_LOCK_POS_COPY);
            ASSERT_TRUE(guard.Held());
            g_pstTaskCB[33].uiMonState = c.state;
            g_pstTaskCB[33].uiMonTimeout = 5;
            g_pstTaskCB[33].iMonCount = c.count;
        }
        (void)log_.Take();
        const u32 body = sent;
        Send(1, 33, &body, sizeof(body));
        ++sent;
        // Post-processing comes after the monitor restart.
        ASSERT_TRUE(arbtest::WaitFor([&] { return g_stMsgStat.PostNormal.load() == sent; }, kDeadline));
        const TSK_CB_S cb = Block(33);
        EXPECT_EQ(cb.uiMonState, c.wantState);
        EXPECT_EQ(cb.iMonCount, c.wantCount);
        EXPECT_EQ(cb.uiMonTimeout, 5u);
        EXPECT_EQ(log_.Take().find("[WARN][Task have time out, but it is resume now.]") != std::string::npos,
                  c.warns);
    }
}

// ---- failures after the queue was made ----

std::atomic<i32> g_queueDuringInit{-2};

i32 InitSeesQueueThenFails(u64)
{
    TSK_CB_S cb{};
    (void)_TSK_GetTCB(DF_GetTaskID(), &cb);
    g_queueDuringInit = cb.iMsgQueue;
    return 5;
}

i32 InitSeesQueue(u64)
{
    TSK_CB_S cb{};
    (void)_TSK_GetTCB(DF_GetTaskID(), &cb);
    g_queueDuringInit = cb.iMsgQueue;
    return 0;
}

void Ignore(DF_MSG_HEAD_S *, void *) {}

TEST_F(MsgTaskThreaded, FailureAfterTheQueueWasMadeDeletesItAndFreesTheId)
{
    // A CPU set naming only CPU 255, which this machine does not have: the thread cannot start.
    std::array<u8, TSK_CPU_MASK_LEN> noCpu{};
    noCpu[TSK_CPU_MASK_LEN - 1] = 0x80;
    const bool haveCpu255 = std::thread::hardware_concurrency() >= 256;
    struct {
        const char *name;
        i32 (*init)(u64);
        const void *mask;
        const char *warn;
    } const cases[] = {
        {"init fails", InitSeesQueueThenFails, nullptr, "[WARN][Task(33) init func returned code(5).]"},
        {"thread fails", InitSeesQueue, noCpu.data(), "[WARN][Failed to create pthread for task(33).]"},
    };
    for (const auto &c : cases) {
        if (c.mask != nullptr && haveCpu255) {
            continue;
        }
        SCOPED_TRACE(c.name);
        g_queueDuringInit = -2;
        (void)log_.Take();
        EXPECT_EQ(DF_CreateMsgTask("failing", 0, 0, 0, TSK_STACK_DEFAULT, c.mask, c.mask != nullptr ? 32 : 0, c.init, 0,
                                   Ignore, 1),
                  -1);
        EXPECT_GE(g_queueDuringInit.load(), 0); // the queue existed when the creation failed
        const std::string recs = log_.Take();
        EXPECT_NE(recs.find(c.warn), std::string::npos) << recs;
        EXPECT_TRUE(IsFree(33));
        EXPECT_EQ(_TSK_GetMsgQID(33), -1);
        EXPECT_EQ(FreeQueueSlots(), queuesAtStart_);
        EXPECT_EQ(_TSK_GetLiveTaskNum(), 0u);
    }
    // The id and the queue slot serve the next creation.
    ASSERT_EQ(Create("works", Ignore), 33);
    EXPECT_EQ(FreeQueueSlots(), queuesAtStart_ - 1);
}

TEST_F(MsgTaskTest, NoFreeQueueSlotFailsTheCreation)
{
    std::vector<i32> claimed;
    for (u32 i = 0; i <= g_uiMaxTaskNum; ++i) {
        const i32 q = MSGQ_CreateMsgQueue();
        if (q < 0) {
            break;
        }
        claimed.push_back(q);
    }
    ASSERT_EQ(claimed.size(), queuesAtStart_);
    EXPECT_EQ(DF_CreateMsgTask("noqueue", 0, 0, 0, TSK_STACK_DEFAULT, nullptr, 0, nullptr, 0, Ignore, 1), -1);
    EXPECT_TRUE(log_.Contains("[WARN][Can not create msg queue for task(33).]"));
    EXPECT_TRUE(IsFree(33));
    for (i32 q : claimed) {
        EXPECT_EQ(MSGQ_DeleteMsgQueue(static_cast<u32>(q)), 0);
    }
}

TEST_F(MsgTaskThreaded, EndingATaskDiscardsWhatIsStillQueued)
{
    g_tProcessKickOFF.store(DF_FLAG_INIT);
    ASSERT_EQ(Create("ending", Record), 33);
    for (u32 i = 0; i < 5; ++i) {
        Send(1, 33, &i, sizeof(i));
    }
    // The end marker goes behind the five; a sixth message behind the marker is discarded.
    ASSERT_EQ(_TSK_StopMsgTaskForTest(33), 0);
    const u32 late = 99;
    Send(1, 33, &late, sizeof(late));
    g_tProcessKickOFF.store(DF_FLAG_DONE);
    ASSERT_TRUE(arbtest::WaitFor([] { return IsFree(33); }, kDeadline));
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
    EXPECT_EQ(g_handled.load(), 5u);
    EXPECT_EQ(g_stMsgStat.DiscardMsgNum.load(), 1u);
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
    EXPECT_FALSE(log_.Contains("Queue is not empty"));
}

// ---- many tasks, thousands of messages, timers firing all along ----

constexpr u32 kTasks = 4;
constexpr u32 kBatches = 8;
constexpr u32 kBallsPerBatch = 64;
constexpr u32 kBalls = kBatches * kBallsPerBatch;
constexpr u32 kHops = 8; // each ball is handled kHops + 1 times
constexpr u32 kBall = 7;
constexpr u32 kStartTimer = 8;
constexpr u32 kStopTimer = 9;
constexpr u32 kTimerMs = 10; // one tick: every tick fires one expiry per task

struct Ball {
    u32 id;
    u32 hop;
};

struct Player {
    u32 tid = 0;
    HTIMER timer = nullptr; // touched only by the player's own handler, through the timer calls
    std::atomic<u32> expiries{0};
    std::atomic<u32> badExpiries{0};
};

std::array<Player, kTasks> g_players;
std::array<std::atomic<u32>, kBalls> g_deliveries;
std::array<std::atomic<u32>, kBalls> g_nextHop;
std::atomic<u32> g_ballsDone{0};
std::atomic<u32> g_faults{0};
std::atomic<u32> g_timersStarted{0};
std::atomic<u32> g_timersStopped{0};

u32 PlayerIndex(u32 tid)
{
    for (u32 i = 0; i < kTasks; ++i) {
        if (g_players[i].tid == tid) {
            return i;
        }
    }
    return kTasks;
}

u32 TotalExpiries()
{
    u32 n = 0;
    for (const Player &p : g_players) {
        n += p.expiries.load(std::memory_order_acquire);
    }
    return n;
}

// Passes a ball on: odd hops send the received message itself on, even hops a fresh copy (the
// received one is then freed by the post-processing).
void PassOn(const DF_MSG_HEAD_S &head, Ball *ball, u32 next)
{
    const Ball moved{ball->id, ball->hop + 1};
    void *out = ball;
    if (moved.hop % 2 == 0) {
        out = DF_AllocMsg(sizeof(Ball));
        if (out == nullptr) {
            g_faults.fetch_add(1);
            return;
        }
    }
    std::memcpy(out, &moved, sizeof(moved));
    DF_MSG_HEAD_S h = head;
    h.SenderTid = DF_GetTaskID();
    h.ReceiverTid = next;
    if (DF_SetMsgHeader(out, &h) != 0 || DF_SendMsg(out) != 0) {
        g_faults.fetch_add(1);
        if (out != ball) {
            (void)DF_FreeMsg(out);
        }
    }
}

void Play(DF_MSG_HEAD_S *head, void *msg)
{
    const u32 me = PlayerIndex(DF_GetTaskID());
    if (me >= kTasks) {
        g_faults.fetch_add(1);
        return;
    }
    Player &p = g_players[me];
    if (head->SenderTid == DF_TID_TIMER) {
        const auto *exp = static_cast<const TM_EXPIRE_MSG_S *>(msg);
        if (exp->uiParam1 != me || head->Length != sizeof(TM_EXPIRE_MSG_S)) {
            p.badExpiries.fetch_add(1);
        }
        p.expiries.fetch_add(1, std::memory_order_release);
        return;
    }
    switch (head->ServiceType) {
    case kStartTimer:
        if (DF_StartRelTimer(&p.timer, kTimerMs, me, 0, DF_RELTIMER_LOOP) != 0) {
            g_faults.fetch_add(1);
        }
        g_timersStarted.fetch_add(1, std::memory_order_release);
        return;
    case kStopTimer:
        if (DF_StopRelTimer(&p.timer) != 0) {
            g_faults.fetch_add(1);
        }
        g_timersStopped.fetch_add(1, std::memory_order_release);
        return;
    case kBall:
        break;
    default:
        g_faults.fetch_add(1);
        return;
    }
    auto *ball = static_cast<Ball *>(msg);
    if (ball->id >= kBalls || head->Length != sizeof(Ball)) {
        g_faults.fetch_add(1);
        return;
    }
    g_deliveries[ball->id].fetch_add(1, std::memory_order_relaxed);
    // A ball is in one place at a time: its hops arrive one after the other.
    if (g_nextHop[ball->id].exchange(ball->hop + 1, std::memory_order_relaxed) != ball->hop) {
        g_faults.fetch_add(1);
    }
    if (ball->hop == kHops) {
        g_ballsDone.fetch_add(1, std::memory_order_release);
        return;
    }
    PassOn(*head, ball, g_players[(me + 1) % kTasks].tid);
}

class MsgTaskTimersThreaded : public MsgTaskTest {
protected:
    void SetUp() override
    {
        MsgTaskTest::SetUp();
        ASSERT_EQ(msgtest::StartUnder(DF_TID_TIMER, _TM_StartWithoutTaskForTest), 0);
        _TM_SetClockHooksForTest(msgtest::FakeNow, nullptr);
        idleNodesAtStart_ = _TM_GetIdleNodeNum();
        for (Player &p : g_players) {
            p.tid = 0;
            p.timer = nullptr;
            p.expiries = 0;
            p.badExpiries = 0;
        }
        for (u32 i = 0; i < kBalls; ++i) {
            g_deliveries[i] = 0;
            g_nextHop[i] = 0;
        }
        g_ballsDone = 0;
        g_faults = 0;
        g_timersStarted = 0;
        g_timersStopped = 0;
    }

    void TearDown() override
    {
        StopDriver();
        MsgTaskTest::TearDown();
        _TM_ResetRelTimerForTest();
    }

    // The clock task's part, on a thread of its own: one tick at a time, never more than a few
    // ticks ahead of the expiries the players have handled, so expiries never flood the pool.
    void StartDriver()
    {
        driver_ = std::thread([this] {
            AsTask clock(DF_TID_TIMER);
            constexpr u32 kAhead = 4;
            constexpr u32 kMaxTicks = 200000;
            for (u32 t = 0; t < kMaxTicks && !stopDriver_.load(std::memory_order_acquire); ++t) {
                msgtest::AdvanceTicks(1);
                ticks_.fetch_add(1, std::memory_order_release);
                const u32 behind = t + 1 > kAhead ? (t + 1 - kAhead) * kTasks : 0;
                if (!arbtest::WaitFor([&] { return TotalExpiries() >= behind; }, kDeadline)) {
                    driverStalled_ = true;
                    return;
                }
            }
        });
    }

    void StopDriver()
    {
        stopDriver_ = true;
        if (driver_.joinable()) {
            driver_.join();
        }
    }

    std::thread driver_;
    std::atomic<bool> stopDriver_{false};
    std::atomic<bool> driverStalled_{false};
    std::atomic<u32> ticks_{0};
    u32 idleNodesAtStart_ = 0;
};

TEST_F(MsgTaskTimersThreaded, TasksTradeThousandsOfMessagesWhileTimersFire)
{
    for (u32 i = 0; i < kTasks; ++i) {
        const std::string name = "player" + std::to_string(i);
        const i32 tid = Create(name.c_str(), Play);
        ASSERT_GT(tid, 0);
        g_players[i].tid = static_cast<u32>(tid);
    }
    for (const Player &p : g_players) {
        const u32 none = 0;
        Send(kStartTimer, p.tid, &none, sizeof(none));
    }
    ASSERT_TRUE(arbtest::WaitFor([] { return g_timersStarted.load() == kTasks; }, kDeadline));
    StartDriver();

    // Balls go in batch by batch; before the next batch, every player has seen expiries arrive
    // while balls were in flight.
    for (u32 b = 0; b < kBatches; ++b) {
        const u32 expiriesBefore = TotalExpiries();
        for (u32 i = 0; i < kBallsPerBatch; ++i) {
            const Ball ball{b * kBallsPerBatch + i, 0};
            Send(kBall, g_players[ball.id % kTasks].tid, &ball, sizeof(ball));
        }
        ASSERT_TRUE(arbtest::WaitFor([&] { return TotalExpiries() >= expiriesBefore + 2 * kTasks; }, kDeadline))
            << "batch " << b;
    }
    ASSERT_TRUE(arbtest::WaitFor([] { return g_ballsDone.load() == kBalls; }, 60s)) << g_ballsDone.load();
    StopDriver();
    ASSERT_FALSE(driverStalled_.load());

    // Every expiry the driver caused is queued before the stop command, so handled before it.
    for (const Player &p : g_players) {
        const u32 none = 0;
        Send(kStopTimer, p.tid, &none, sizeof(none));
    }
    ASSERT_TRUE(arbtest::WaitFor([] { return g_timersStopped.load() == kTasks; }, kDeadline));
    for (const Player &p : g_players) {
        ASSERT_TRUE(Stop(p.tid)) << p.tid;
    }
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));

    EXPECT_EQ(g_faults.load(), 0u);
    for (u32 i = 0; i < kBalls; ++i) {
        ASSERT_EQ(g_deliveries[i].load(), kHops + 1) << "ball " << i;
        ASSERT_EQ(g_nextHop[i].load(), kHops + 1) << "ball " << i;
    }
    const u32 ticks = ticks_.load();
    for (const Player &p : g_players) {
        EXPECT_EQ(p.expiries.load(), ticks) << p.tid; // one per tick: none lost, none twice
        EXPECT_EQ(p.badExpiries.load(), 0u) << p.tid;
    }
    EXPECT_GE(ticks, kBatches * 2);
    RecordProperty("ticks", static_cast<int>(ticks));
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
    EXPECT_EQ(g_stMsgStat.BusyUnit.load(), 0u);
    EXPECT_EQ(_TM_GetIdleNodeNum(), idleNodesAtStart_);
    EXPECT_EQ(FreeQueueSlots(), queuesAtStart_);
    const std::string recs = log_.All();
    EXPECT_EQ(recs.find("[ERROR]"), std::string::npos);
    EXPECT_EQ(recs.find("[WARN]"), std::string::npos);
    EXPECT_EQ(recs.find("ASSERTION"), std::string::npos);
}

} // namespace
