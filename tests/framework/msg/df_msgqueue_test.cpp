/*
 * Exercises the message queues beneath the message pool: bounded sends, closing, deletion, slot
 * claiming and blocking receives, both single-threaded and across threads. Each test binds queues
 * to task ids through the fixture's BindQueue. It switches the calling thread's task id with
 * AsTask so that each send and receive is made as the intended task. Several tests end by
 * comparing the pool's free unit count with the count taken at SetUp, so a message left queued or
 * unfreed shows up as a shortfall.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/msg/msg_test_util.h"
#include "harness/test_util.h"
#include "msg/df_msg_testing.h"

namespace {

using namespace std::chrono_literals;
using msgtest::AsTask;
using msgtest::kTaskA;
using msgtest::kTaskB;
using MsgQueueTest = msgtest::MsgModuleTest;
using MsgQueueThreadedTest = msgtest::MsgModuleTest;

// With a bound of two, the third send fails with MSGQ_ERR_FULL and the message stays with the
// sender. It is still allocated, its token still carries kTaskA in the upper 16 bits, and it is in
// no queue (Qid -1), so the sender has to free it itself.
TEST_F(MsgQueueTest, BoundOfTwoRefusesTheThirdAndSenderKeepsIt)
{
    const i32 qid = BindQueue(kTaskB);
    ASSERT_EQ(DF_SetTaskMsgQMaxCnt(kTaskB, 2), 0);
    EXPECT_TRUE(log_.Contains("set max msg count(2) success"));
    AsTask as(kTaskA);
    void *m1 = Make(8, kTaskB);
    void *m2 = Make(8, kTaskB);
    void *m3 = Make(8, kTaskB);
    ASSERT_EQ(DF_SendMsg(m1), 0);
    ASSERT_EQ(DF_SendMsg(m2), 0);
    EXPECT_EQ(DF_SendMsg(m3), MSGQ_ERR_FULL);
    EXPECT_EQ(g_stMsgStat.SendQFailed.load(), 1u);
    EXPECT_TRUE(log_.Contains("is full, max count is 2."));
    // TID(41) is kTaskB, the owner of the full queue.
    EXPECT_TRUE(log_.Contains("Failed to send msg to TID(41)"));
    const MSG_CB_S *cb = _MSG_GetCB(m3);
    EXPECT_EQ(cb->Token.load(), (kTaskA << 16) | 19u);
    EXPECT_EQ(cb->State.load(), MSG_STATE_ALLOC);
    EXPECT_EQ(cb->Qid, -1);
    EXPECT_EQ(MSGQ_GetCount(static_cast<u32>(qid)), 2u);
    // Freeing m3 here and discarding the two queued messages below gives every unit back, which
    // the last line checks.
    EXPECT_EQ(DF_FreeMsg(m3), 0);
    {
        // The discard is made under task B's id, the task the queue is bound to.
        AsTask b(kTaskB);
        _MSG_DiscardMsg(static_cast<u32>(qid));
    }
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

// A closed queue hands its waiting receiver what it held at the close, then null; a receiver
// already waiting on the empty queue is woken with null; what comes later is left for the drain.
TEST_F(MsgQueueTest, ClosedQueueEndsTheWaitingReceiverAfterWhatItHeld)
{
    const i32 qid = BindQueue(kTaskB);
    const u32 q = static_cast<u32>(qid);
    AsTask as(kTaskA);
    void *m1 = Make(8, kTaskB);
    void *m2 = Make(8, kTaskB);
    ASSERT_EQ(DF_SendMsg(m1), 0);
    // Closing after m1 and before m2 splits the two: m1 was held at the close, and m2 arrives
    // after it.
    ASSERT_EQ(MSGQ_CloseMsgQueue(q), 0);
    EXPECT_TRUE(MSGQ_IsClosed(q));
    // A closed queue still accepts the send (returns 0); m2 is counted in the queue but no waiting
    // receive hands it out.
    ASSERT_EQ(DF_SendMsg(m2), 0);
    {
        AsTask b(kTaskB);
        DF_MSG_HEAD_S head{};
        void *got = _MSG_ReceiveMsg(q, &head);
        EXPECT_EQ(got, m1);
        // Nothing else in this test frees m1, so the final free-unit check depends on this call
        // giving its unit back.
        _MSG_PostProc(got);
        EXPECT_EQ(_MSG_ReceiveMsg(q, &head), nullptr) << "m2 came after the close";
        EXPECT_EQ(MSGQ_GetCount(q), 1u);
        _MSG_DiscardMsg(q); // a receive that does not wait still drains
    }
    EXPECT_EQ(MSGQ_GetCount(q), 0u);
    EXPECT_EQ(MSGQ_DeleteMsgQueue(q), 0);
    EXPECT_FALSE(MSGQ_IsClosed(q)) << "deleting opens the slot again";
    EXPECT_EQ(MSGQ_CloseMsgQueue(q), -1) << "a free slot cannot be closed";
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

// A receiver waits on an empty queue. Its second argument is 0, whereas the no-wait test passes 1.
// The receive must return null once the queue is closed from this thread, and WaitFor caps the
// wait at 5s so that a lost wake fails the test instead of hanging it.
TEST_F(MsgQueueThreadedTest, ClosingWakesAReceiverWaitingOnAnEmptyQueue)
{
    const u32 q = static_cast<u32>(BindQueue(kTaskB));
    std::atomic<bool> ended{false};
    std::thread receiver([&] {
        EXPECT_EQ(MSGQ_ReceiveMsg(q, 0), nullptr);
        ended.store(true);
    });
    ASSERT_EQ(MSGQ_CloseMsgQueue(q), 0);
    EXPECT_TRUE(arbtest::WaitFor([&] { return ended.load(); }, 5s));
    receiver.join();
}

// The bound must be strictly below g_uiMsgUnitNum: a bound equal to it is refused and logged, and
// one less is accepted. A queue id of g_uiMaxTaskNum is past the last slot, and a task with no
// bound queue cannot take a bound.
TEST_F(MsgQueueTest, BoundMustBeBelowUnitCount)
{
    const i32 qid = BindQueue(kTaskB);
    EXPECT_EQ(MSGQ_SetMaxCount(static_cast<u32>(qid), g_uiMsgUnitNum), -1);
    EXPECT_TRUE(log_.Contains("Invalid max msg count(3072), set max msg count fail."));
    EXPECT_EQ(MSGQ_SetMaxCount(static_cast<u32>(qid), g_uiMsgUnitNum - 1), 0);
    EXPECT_EQ(MSGQ_SetMaxCount(g_uiMaxTaskNum, 1), -1);
    EXPECT_EQ(DF_SetTaskMsgQMaxCnt(kTaskA, 1), -1); // no queue
}

TEST_F(MsgQueueTest, DeletingANonEmptyQueueFails)
{
    const i32 qid = BindQueue(kTaskB);
    AsTask as(kTaskA);
    void *m = Make(8, kTaskB);
    ASSERT_EQ(DF_SendMsg(m), 0);
    // Delete refuses a queue that still holds a message and leaves that message in place; it only
    // succeeds after the discard below.
    EXPECT_EQ(MSGQ_DeleteMsgQueue(static_cast<u32>(qid)), -1);
    EXPECT_TRUE(log_.Contains("Queue is not empty"));
    EXPECT_EQ(MSGQ_GetCount(static_cast<u32>(qid)), 1u);
    {
        AsTask b(kTaskB);
        _MSG_DiscardMsg(static_cast<u32>(qid));
    }
    EXPECT_EQ(MSGQ_DeleteMsgQueue(static_cast<u32>(qid)), 0);
    // Deleting a slot that is already free returns 0, but sending to it fails and is logged as not
    // in use.
    EXPECT_EQ(MSGQ_DeleteMsgQueue(static_cast<u32>(qid)), 0); // already free
    EXPECT_EQ(MSGQ_SendMsg(static_cast<u32>(qid), _MSG_GetCB(m)), -1);
    EXPECT_TRUE(log_.Contains("is not in use."));
    EXPECT_EQ(MSGQ_DeleteMsgQueue(g_uiMaxTaskNum), -1);
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

// With a second argument of 1, the receive returns null at once on an empty queue instead of
// blocking. A null message and an out-of-range queue id are both refused.
TEST_F(MsgQueueTest, NoWaitOnEmptyQueueAndNullBlock)
{
    const i32 qid = BindQueue(kTaskB);
    EXPECT_EQ(MSGQ_ReceiveMsg(static_cast<u32>(qid), 1), nullptr);
    EXPECT_EQ(MSGQ_SendMsg(static_cast<u32>(qid), nullptr), -1);
    EXPECT_TRUE(log_.Contains("ASSERTION FAILURE pstMsg is NULL."));
    EXPECT_EQ(MSGQ_ReceiveMsg(g_uiMaxTaskNum, 1), nullptr);
}

TEST_F(MsgQueueTest, ClaimingWrapsToSlotZero)
{
    std::vector<i32> ids;
    for (u32 i = 0; i < g_uiMaxTaskNum + 1; ++i) { // bounded: one more than the slots
        const i32 q = MSGQ_CreateMsgQueue();
        if (q < 0) {
            break;
        }
        ids.push_back(q);
    }
    // The loop asks for one queue more than there are slots, so getting exactly g_uiMaxTaskNum ids
    // also shows that the extra create was refused.
    ASSERT_EQ(ids.size(), g_uiMaxTaskNum);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids.back(), static_cast<i32>(g_uiMaxTaskNum - 1));
    ASSERT_EQ(MSGQ_DeleteMsgQueue(3), 0);
    // With every slot taken, freeing slot 3 makes it the next one handed out.
    EXPECT_EQ(MSGQ_CreateMsgQueue(), 3);
    MSGQ_ShowQueueInfo();
    // No queue holds a message, so each per-queue count in the dump is 0.
    EXPECT_TRUE(log_.Contains("MSGQ info: [total msg in queue]:0, each queue: [0]:0 [1]:0"));
}

// The receiver thread may reach its blocking receive before or after the send. Either way it must
// return the very message sent, and its PostProc gives the unit back before the pool check.
TEST_F(MsgQueueTest, BlockingReceiveWakesOnAppend)
{
    const i32 qid = BindQueue(kTaskB);
    std::atomic<void *> got{nullptr};
    std::thread receiver([&] {
        AsTask b(kTaskB);
        DF_MSG_HEAD_S h{};
        void *m = _MSG_ReceiveMsg(static_cast<u32>(qid), &h);
        got.store(m);
        _MSG_PostProc(m);
    });
    void *sent = nullptr;
    {
        AsTask a(kTaskA);
        sent = Make(8, kTaskB);
        ASSERT_EQ(DF_SendMsg(sent), 0);
    }
    EXPECT_TRUE(arbtest::WaitFor([&] { return got.load() != nullptr; }, 10s));
    receiver.join();
    EXPECT_EQ(got.load(), sent);
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

// Several tasks pass messages around a ring of queues, each message a fixed number of hops:
// every message is consumed exactly once and the pool returns to its start.
TEST_F(MsgQueueThreadedTest, RingLosesAndDuplicatesNothing)
{
    // Each of the 4 tasks first sends kPerTask messages to the next task in the ring and then
    // receives. m[0] is the global message number and m[1] the hop count. A message with m[1]
    // below kHops is passed on with one hop added; otherwise it is counted in seen and consumed.
    // So each message ends at the task three places on.
    constexpr u32 kTasks = 4;
    constexpr u32 kPerTask = 500; // all in flight at once: within the pool
    constexpr u32 kHops = 3;
    constexpr u32 kStop = 0xFFFFFFFFu;
    std::vector<i32> qids;
    for (u32 t = 0; t < kTasks; ++t) {
        qids.push_back(BindQueue(kTaskA + t));
    }
    // There is one counter for each message number t*kPerTask+i (0..1999), and each must end at
    // exactly 1.
    std::vector<std::atomic<u32>> seen(kTasks * kPerTask);
    std::atomic<u32> done{0};
    std::atomic<u32> refused{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kTasks; ++t) {
        threads.emplace_back([&, t] {
            AsTask as(kTaskA + t);
            const u32 next = kTaskA + (t + 1) % kTasks;
            for (u32 i = 0; i < kPerTask; ++i) {
                u32 *m = static_cast<u32 *>(DF_AllocMsg(8));
                if (m == nullptr) {
                    refused.fetch_add(1);
                    continue;
                }
                m[0] = t * kPerTask + i;
                m[1] = 1;
                const DF_MSG_HEAD_S h{0, kTaskA + t, 0, next, 8};
                if (DF_SetMsgHeader(m, &h) != 0 || DF_SendMsg(m) != 0) {
                    refused.fetch_add(1);
                    (void)DF_FreeMsg(m);
                }
            }
            // Each task consumes exactly kPerTask messages (those that end their hops here).
            u32 consumed = 0;
            // A task receives 1500 messages: 500 at each of hops 1, 2 and 3. The cap of
            // kPerTask*(kHops+1) = 2000 receives bounds the loop even if the counts go wrong.
            for (u32 r = 0; r < kPerTask * (kHops + 1) && consumed < kPerTask; ++r) {
                DF_MSG_HEAD_S h{};
                u32 *m = static_cast<u32 *>(_MSG_ReceiveMsg(static_cast<u32>(qids[t]), &h));
                // kStop messages come only from the main thread after a failed 60s wait. They end
                // a receiver that would otherwise block forever.
                if (m[0] == kStop) {
                    _MSG_PostProc(m);
                    break;
                }
                if (m[1] < kHops) {
                    ++m[1];
                    // Sender and receiver are rewritten so that the forwarded copy goes out as
                    // this task, addressed to next.
                    h.SenderTid = kTaskA + t;
                    h.ReceiverTid = next;
                    if (DF_SetMsgHeader(m, &h) != 0 || DF_SendMsg(m) != 0) {
                        refused.fetch_add(1);
                    }
                } else {
                    seen[m[0]].fetch_add(1);
                    ++consumed;
                }
                _MSG_PostProc(m);
            }
            done.fetch_add(1);
        });
    }
    const bool finished = arbtest::WaitFor([&] { return done.load() == kTasks; }, 60s);
    if (!finished) { // unblock the waiting receivers so the test can fail instead of hanging
        AsTask main(DF_TID_MAIN);
        for (u32 t = 0; t < kTasks; ++t) {
            u32 *s = static_cast<u32 *>(DF_AllocMsg(8));
            ASSERT_NE(s, nullptr);
            s[0] = kStop;
            const DF_MSG_HEAD_S h{0, DF_TID_MAIN, 0, kTaskA + t, 8};
            ASSERT_EQ(DF_SetMsgHeader(s, &h), 0);
            ASSERT_EQ(DF_SendMsg(s), 0);
        }
    }
    for (auto &th : threads) {
        th.join();
    }
    // The result is asserted only after the join, so a failed run leaves no thread running.
    ASSERT_TRUE(finished);
    EXPECT_EQ(refused.load(), 0u);
    for (u32 i = 0; i < kTasks * kPerTask; ++i) {
        ASSERT_EQ(seen[i].load(), 1u) << "message " << i;
    }
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
    EXPECT_EQ(g_stMsgStat.BusyUnit.load(), 0u);
    // Each message is sent kHops times: once when created with m[1]=1, then forwarded at 1 and at
    // 2, and consumed at 3. That gives 4*500*3 = 6000 sends.
    EXPECT_EQ(g_stMsgStat.SendMsgNum.load(), kTasks * kPerTask * kHops);
}

} // namespace
