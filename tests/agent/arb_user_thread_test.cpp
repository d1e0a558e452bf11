// Task threads running for real: FIFO handling, work scheduled from other threads and from the
// handler itself, the stop flag, failing creation; threads for the management library; the link
// kit's master created over the agent's callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_util.h"
#include "tcp_link_testing.h"
#include "task/df_task_testing.h"

namespace {

using agenttest::AgentTest;
using tasktest::kDeadline;

// What the handlers saw, shared with the test thread.
struct Seen {
    std::mutex mutex;
    std::vector<u32> opCodes;
    std::vector<u32> taskIds;

    void Add(u32 opCode)
    {
        std::lock_guard<std::mutex> guard(mutex);
        opCodes.push_back(opCode);
        taskIds.push_back(DF_GetTaskID());
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return opCodes.size();
    }
    std::vector<u32> OpCodes()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return opCodes;
    }
};

Seen *g_seen = nullptr;
ArbUserThread g_thread{};
std::atomic<bool> g_gateOpen{true};
std::atomic<bool> g_inHandler{false};

void RecordAndRelease(ArbUserContext *context)
{
    g_seen->Add(context->opCode);
    releaseArbContext(context);
}

// Opcode 1 holds the handler until the test opens the gate; opcode 2 schedules a follow-up 3.
void GatedHandler(ArbUserContext *context)
{
    const u32 op = context->opCode;
    if (op == 1) {
        g_inHandler.store(true);
        for (u32 i = 0; i < 100000 && !g_gateOpen.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    g_seen->Add(op);
    releaseArbContext(context);
    if (op == 2) {
        ArbUserContext *next = allocArbContext();
        if (next != nullptr) {
            next->opCode = 3;
            scheduleTask(next, &g_thread);
        }
    }
}

// Counts handlers running at once (must never pass one) and where each ran.
std::atomic<int> g_running{0};
std::atomic<int> g_overlaps{0};

void ExclusiveHandler(ArbUserContext *context)
{
    if (g_running.fetch_add(1) != 0) {
        g_overlaps.fetch_add(1);
    }
    g_seen->Add(context->opCode);
    releaseArbContext(context);
    g_running.fetch_sub(1);
}

// Pauses for opCode milliseconds, once the gate is open, with the wake count read on entry: records
// 1 when the pause let it go on, 0 when the thread is to stop.
std::atomic<u64> g_pausedMs{0};

void PausingHandler(ArbUserContext *context)
{
    const u64 wakes = taskThreadPauseWakes(&g_thread);
    g_inHandler.store(true);
    for (u32 i = 0; i < 100000 && !g_gateOpen.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    const bool goOn = pauseTaskThread(&g_thread, context->opCode, wakes);
    g_pausedMs.store(static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    g_seen->Add(goOn ? 1 : 0);
    releaseArbContext(context);
}

class ArbUserThreadedTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        g_seen = &seen_;
        g_gateOpen.store(true);
        g_inHandler.store(false);
        ASSERT_EQ(commModuleInit(), 0);
    }

    void TearDown() override
    {
        if (started_) {
            stopTaskThread(&g_thread);
        }
        tasktest::ReleaseBodies();
        EXPECT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
        // Whatever the stopped thread left queued goes back to the pool. A thread record never
        // initialised (a test of its own that needs none) has no queue to drain.
        if (g_thread.name != nullptr) {
            for (ArbUserContext *c = getThreadTask(&g_thread); c != nullptr; c = getThreadTask(&g_thread)) {
                releaseArbContext(c);
            }
        }
        g_thread.name = nullptr;
        g_seen = nullptr;
        AgentTest::TearDown();
    }

    void Start(ArbTaskHandler handler)
    {
        initTaskThread(&g_thread, "ARB_TEST_THREAD", handler);
        ASSERT_EQ(createTaskThread(&g_thread), 0);
        started_ = true;
    }

    ArbUserContext *Record(u32 opCode)
    {
        ArbUserContext *context = allocArbContext();
        EXPECT_NE(context, nullptr);
        if (context != nullptr) {
            context->opCode = opCode;
        }
        return context;
    }

    // Records carry sender * 1000 + their index: each sender's records ran in the order it sent them.
    void ExpectEachSendersOrder(u32 senders)
    {
        std::vector<u32> next(senders, 0);
        for (u32 op : seen_.OpCodes()) {
            const u32 s = op / 1000;
            ASSERT_LT(s, senders);
            ASSERT_EQ(op % 1000, next[s]) << "sender " << s;
            ++next[s];
        }
    }

    Seen seen_;
    bool started_ = false;
};

TEST_F(ArbUserThreadedTest, RecordsAreHandledInTheOrderTheyWereScheduled)
{
    Start(RecordAndRelease);
    // Queued before the body may run, then more once it runs: one order throughout.
    for (u32 i = 0; i < 20; ++i) {
        scheduleTask(Record(i), &g_thread);
    }
    tasktest::ReleaseBodies();
    for (u32 i = 20; i < 200; ++i) {
        scheduleTask(Record(i), &g_thread);
    }
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == 200; }, kDeadline)) << seen_.Count();
    const std::vector<u32> ops = seen_.OpCodes();
    for (u32 i = 0; i < 200; ++i) {
        ASSERT_EQ(ops[i], i);
    }
    // Every record ran on the task thread, an application task.
    for (u32 tid : seen_.taskIds) {
        EXPECT_GE(tid, 33u);
    }
    EXPECT_TRUE(log_.Contains("[DEBUG][Task thread enter. name: ARB_TEST_THREAD.]"));
    EXPECT_TRUE(log_.Contains("[DEBUG][Task thread exe next node. name: ARB_TEST_THREAD opcode:199.]"));
}

TEST_F(ArbUserThreadedTest, RecordScheduledWhileTheHandlerRunsIsHandledAfterIt)
{
    g_gateOpen.store(false);
    Start(GatedHandler);
    tasktest::ReleaseBodies();
    scheduleTask(Record(1), &g_thread);
    ASSERT_TRUE(arbtest::WaitFor([] { return g_inHandler.load(); }, kDeadline));
    // B arrives while A's handler is busy; the handler itself schedules the follow-up of 2.
    scheduleTask(Record(2), &g_thread);
    g_gateOpen.store(true);
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == 3; }, kDeadline));
    EXPECT_EQ(seen_.OpCodes(), (std::vector<u32>{1, 2, 3}));
    // Surplus posts of the drained queue leave the thread waiting, not stuck or spinning on nothing.
    scheduleTask(Record(4), &g_thread);
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == 4; }, kDeadline));
    EXPECT_EQ(seen_.OpCodes(), (std::vector<u32>{1, 2, 3, 4}));
}

TEST_F(ArbUserThreadedTest, RecordsFromManyThreadsKeepEachSendersOrder)
{
    constexpr u32 kSenders = 4;
    constexpr u32 kEach = 300;
    // Records are taken here: a thread the framework did not create has no task id for the pool.
    std::vector<std::vector<ArbUserContext *>> batches(kSenders);
    for (u32 s = 0; s < kSenders; ++s) {
        for (u32 i = 0; i < kEach; ++i) {
            batches[s].push_back(Record(s * 1000 + i));
        }
    }
    Start(RecordAndRelease);
    tasktest::ReleaseBodies();
    std::vector<std::thread> senders;
    for (u32 s = 0; s < kSenders; ++s) {
        senders.emplace_back([&batches, s] {
            for (ArbUserContext *c : batches[s]) {
                scheduleTask(c, &g_thread);
            }
        });
    }
    for (std::thread &t : senders) {
        t.join();
    }
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == kSenders * kEach; }, kDeadline)) << seen_.Count();
    ExpectEachSendersOrder(kSenders);
}

// Records run on the caller's thread when the task thread is idle race records queued from other
// threads: each sender's order holds, and never do two handlers run at once.
TEST_F(ArbUserThreadedTest, RecordsRunByTheirCallersAndQueuedOnesKeepOrderOneAtATime)
{
    constexpr u32 kSenders = 4;
    constexpr u32 kEach = 300;
    std::vector<std::vector<ArbUserContext *>> batches(kSenders);
    for (u32 s = 0; s < kSenders; ++s) {
        for (u32 i = 0; i < kEach; ++i) {
            batches[s].push_back(Record(s * 1000 + i));
        }
    }
    g_running.store(0);
    g_overlaps.store(0);
    Start(ExclusiveHandler);
    tasktest::ReleaseBodies();
    std::vector<std::thread> senders;
    for (u32 s = 0; s < kSenders; ++s) {
        // Even senders run records where they can, odd ones only queue; one of each kind mixes.
        senders.emplace_back([&batches, s] {
            for (u32 i = 0; i < kEach; ++i) {
                const bool direct = s == 3 ? i % 2 == 0 : s % 2 == 0;
                if (direct) {
                    runOrScheduleTask(batches[s][i], &g_thread);
                } else {
                    scheduleTask(batches[s][i], &g_thread);
                }
            }
        });
    }
    for (std::thread &t : senders) {
        t.join();
    }
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == kSenders * kEach; }, kDeadline)) << seen_.Count();
    EXPECT_EQ(g_overlaps.load(), 0);
    ExpectEachSendersOrder(kSenders);
}

// Where a record runs: on the caller only when the thread runs, has nothing queued and no
// handler busy; else behind what is there, on the thread. A record queued while a caller runs
// one waits for it and is handed to the thread as it ends.
TEST_F(ArbUserThreadedTest, RecordRunsOnItsCallerOnlyWhenNothingIsAheadOfIt)
{
    g_gateOpen.store(false);
    Start(GatedHandler);
    const u32 testTid = DF_GetTaskID();
    // The body is held at the start gate: not running, so the record is queued.
    runOrScheduleTask(Record(4), &g_thread);
    EXPECT_EQ(seen_.Count(), 0u);
    tasktest::ReleaseBodies();
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == 1; }, kDeadline));
    EXPECT_NE(seen_.taskIds[0], testTid);
    // Idle: it runs here, before the call returns.
    runOrScheduleTask(Record(5), &g_thread);
    ASSERT_EQ(seen_.Count(), 2u);
    EXPECT_EQ(seen_.taskIds[1], testTid);
    // The thread's handler is busy: queued behind it, run by the thread.
    scheduleTask(Record(1), &g_thread);
    ASSERT_TRUE(arbtest::WaitFor([] { return g_inHandler.load(); }, kDeadline));
    runOrScheduleTask(Record(6), &g_thread);
    g_gateOpen.store(true);
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == 4; }, kDeadline));
    EXPECT_EQ(seen_.OpCodes(), (std::vector<u32>{4, 5, 1, 6}));
    EXPECT_NE(seen_.taskIds[3], testTid);
    // A caller's handler is busy: a record queued meanwhile waits for it, then the thread runs it.
    g_gateOpen.store(false);
    g_inHandler.store(false);
    ArbUserContext *held = Record(1);
    std::thread caller([held] { runOrScheduleTask(held, &g_thread); });
    ASSERT_TRUE(arbtest::WaitFor([] { return g_inHandler.load(); }, kDeadline));
    scheduleTask(Record(7), &g_thread);
    EXPECT_EQ(seen_.Count(), 4u);
    g_gateOpen.store(true);
    caller.join();
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == 6; }, kDeadline));
    EXPECT_EQ(seen_.OpCodes(), (std::vector<u32>{4, 5, 1, 6, 1, 7}));
    // Stopped: queued, nothing runs it.
    stopTaskThread(&g_thread);
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
    runOrScheduleTask(Record(8), &g_thread);
    EXPECT_EQ(seen_.Count(), 6u);
    started_ = false;
}

TEST_F(ArbUserThreadedTest, StopFlagEndsTheThreadAtItsNextWakeUp)
{
    Start(RecordAndRelease);
    tasktest::ReleaseBodies();
    scheduleTask(Record(7), &g_thread);
    ASSERT_TRUE(arbtest::WaitFor([this] { return seen_.Count() == 1; }, kDeadline));
    stopTaskThread(&g_thread);
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
    EXPECT_TRUE(log_.Contains("[DEBUG][Task thread exit. name: ARB_TEST_THREAD.]"));
    // A record scheduled after the end stays queued; nothing handles it.
    scheduleTask(Record(8), &g_thread);
    EXPECT_EQ(seen_.Count(), 1u);
    started_ = false;
}

// A handler's pause ends when it is woken, also by a wake that came after the handler read the
// count but before its pause began, and when the thread is told to stop; a wake from before the
// handler read the count does not shorten it. The long pauses outlast the test by far.
TEST_F(ArbUserThreadedTest, PauseEndsOnAWakeOrAStop)
{
    enum class Act { None, WakeWhileWaiting, WakeBeforeItWaits, Stop };
    struct Case {
        const char *name;
        u32 pauseMs;
        Act act;
        u32 seen; // what the handler records: 1 goes on, 0 stops
    } const cases[] = {
        {"woken while it waits", 600000, Act::WakeWhileWaiting, 1},
        {"woken before it waits", 600000, Act::WakeBeforeItWaits, 1},
        {"earlier wakes are spent", 50, Act::None, 1},
        {"told to stop", 600000, Act::Stop, 0},
    };
    Start(PausingHandler);
    tasktest::ReleaseBodies();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = seen_.Count();
        g_inHandler.store(false);
        g_gateOpen.store(c.act != Act::WakeBeforeItWaits);
        scheduleTask(Record(c.pauseMs), &g_thread);
        ASSERT_TRUE(arbtest::WaitFor([] { return g_inHandler.load(); }, kDeadline));
        switch (c.act) {
        case Act::WakeWhileWaiting:
        case Act::WakeBeforeItWaits:
            wakeTaskThreadPause(&g_thread);
            break;
        case Act::Stop:
            stopTaskThread(&g_thread);
            break;
        case Act::None:
            break;
        }
        g_gateOpen.store(true);
        ASSERT_TRUE(arbtest::WaitFor([&] { return seen_.Count() == before + 1; }, kDeadline));
        EXPECT_EQ(seen_.OpCodes().back(), c.seen);
        if (c.act == Act::None) {
            EXPECT_GE(g_pausedMs.load(), c.pauseMs);
        }
    }
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
    started_ = false;
}

TEST_F(ArbUserThreadedTest, RefusedThreadIsReported)
{
    // With every application id booked, the registry has none to give.
    for (u32 tid = 33; tid < DF_GetMaxTaskNum(); ++tid) {
        ASSERT_EQ(DF_BookTaskID(tid, 1), 0) << tid;
    }
    initTaskThread(&g_thread, "ARB_REFUSED", RecordAndRelease);
    EXPECT_EQ(createTaskThread(&g_thread), -1);
    EXPECT_TRUE(Logged("ERROR", "Create task thread failed. name: ARB_REFUSED."));
    u32 tid = 0;
    EXPECT_EQ(ommCreateThreadIntf([](void *) { return 0; }, nullptr, &tid), -1);
    EXPECT_TRUE(Logged("ERROR", "Create arb omm agent thread failed."));
    EXPECT_EQ(tid, 0u);
}

std::atomic<int> g_ommRuns{0};

i32 OmmEntry(void *arg)
{
    g_ommRuns.fetch_add(*static_cast<int *>(arg));
    return 0;
}

TEST_F(ArbUserThreadedTest, ManagementLibraryThreadsRunTheirEntryUnderOneName)
{
    g_ommRuns.store(0);
    int one = 1;
    int ten = 10;
    u32 tidA = 0;
    ASSERT_EQ(ommCreateThreadIntf(OmmEntry, &one, &tidA), 0);
    ASSERT_EQ(ommCreateThreadIntf(OmmEntry, &ten, nullptr), 0);
    EXPECT_GE(tidA, 33u);
    EXPECT_STREQ(tasktest::Block(tidA).szName, "ARB_OMM_AGENT_T"); // cut to the registry's 15 characters
    tasktest::ReleaseBodies();
    EXPECT_TRUE(arbtest::WaitFor([] { return g_ommRuns.load() == 11; }, kDeadline)) << g_ommRuns.load();
}

TEST_F(ArbUserThreadedTest, LinkMasterIsCreatedOverTheAgentsPools)
{
    ASSERT_EQ(initTcpLink(), 0);
    EXPECT_STREQ(g_repMemPartition[ARB_MEM_ID_TCP_LINK].name, "ARB_USER_MEM_PARTITION_TCP_LINK");
    // The name is cut to the 31 characters an entry holds.
    EXPECT_STREQ(g_repMemPartition[ARB_MEM_ID_SOCK_HANDLE].name, "ARB_USER_MEM_PARTITION_SOCK_HAN");
    EXPECT_NE(g_repMemPartition[ARB_MEM_ID_TCP_LINK].memNo, ARB_MEM_PARTITION_NONE);
    EXPECT_NE(g_repMemPartition[ARB_MEM_ID_SOCK_HANDLE].memNo, ARB_MEM_PARTITION_NONE);
    // A second master is refused by the kit and reported.
    EXPECT_EQ(initTcpLink(), -1);
    EXPECT_TRUE(Logged("ERROR", "Tcp link master create failed."));
    tasktest::ReleaseBodies();
    EXPECT_TRUE(tcpLinkKitResetForTest(10000));
}

} // namespace
