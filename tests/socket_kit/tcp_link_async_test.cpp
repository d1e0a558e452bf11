/*
 * Tests the kit's send ring (KitFifo) and its deferred-call executor. The ring test checks
 * capacity, first-in-first-out order and wrap-around on its own. The executor tests run on a fresh
 * kit of four slots and often use ExecutorStall to pin the executor inside one call, so that what
 * is queued can be counted before anything runs. Calls queued by the tests bump the shared counter
 * s_ran, which SetUp resets. RunCount reads how many calls the executor reports as run, and that
 * count includes the stall's own call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "harness/test_util.h"
#include "kit_test_host.h"

namespace kittest {
namespace {

using std::chrono::seconds;

// Bumped once by every CountCall run; the executor tests compare it against how many calls they
// queued.
std::atomic<u32> s_ran{0};

void CountCall(void *)
{
    s_ran.fetch_add(1);
}

TcpLinkAsync *Exec()
{
    return &linkMasterGet()->asyncExec;
}

// Only the count field of the view is used; no entry buffer is passed, so nothing else is copied
// out.
u32 RunCount()
{
    TcpLinkAsyncView view{};
    (void)tcpLinkAsyncPeek(Exec(), &view, nullptr, 0);
    return view.count;
}

TEST(KitFifoTest, HoldsFiveHundredElevenEntriesInOrder)
{
    auto fifo = std::make_unique<KitFifo>();
    ASSERT_EQ(kitFifoInit(fifo.get()), 0);
    EXPECT_EQ(kitIsFifoEmpty(fifo.get()), 1);
    // The ring takes KIT_FIFO_SLOTS - 1 entries before refusing. Each entry's length and tag equal
    // its index, so the dequeue loop can check order by both.
    for (u32 i = 0; i < KIT_FIFO_SLOTS - 1; ++i) {
        const TcpLinkSndEntry entry = Entry(i, nullptr, i);
        ASSERT_EQ(kitFifoEnque(&entry, fifo.get()), 0) << i;
        EXPECT_EQ(kitIsFifoEmpty(fifo.get()), 0);
    }
    const TcpLinkSndEntry extra = Entry(9999);
    EXPECT_EQ(kitFifoEnque(&extra, fifo.get()), -1);

    for (u32 i = 0; i < KIT_FIFO_SLOTS - 1; ++i) {
        TcpLinkSndEntry out{};
        ASSERT_EQ(kitFifoDeque(&out, fifo.get()), 0);
        EXPECT_EQ(out.len, i);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(out.sendContext), i);
        EXPECT_EQ(out.sendCallback, &TestHost::SendCallback);
    }
    EXPECT_EQ(kitIsFifoEmpty(fifo.get()), 1);
    TcpLinkSndEntry out{};
    EXPECT_EQ(kitFifoDeque(&out, fifo.get()), -1);

    // The ring wraps: fill it again starting in the middle.
    for (u32 i = 0; i < KIT_FIFO_SLOTS - 1; ++i) {
        const TcpLinkSndEntry entry = Entry(i);
        ASSERT_EQ(kitFifoEnque(&entry, fifo.get()), 0);
    }
    EXPECT_EQ(kitFifoEnque(&extra, fifo.get()), -1);
    // After the second fill, tail sits one step behind head modulo KIT_FIFO_SLOTS. Keeping one
    // slot unused is how a full ring is told apart from an empty one, whose indexes are equal.
    u32 head = 0;
    u32 tail = 0;
    kitFifoIndexes(fifo.get(), &head, &tail);
    EXPECT_EQ((tail + 1) % KIT_FIFO_SLOTS, head);
    kitFifoDestroy(fifo.get());
}

class TcpLinkAsyncTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        s_ran.store(0);
        ASSERT_TRUE(Create(4));
    }
};

TEST_F(TcpLinkAsyncTest, FullRingRefusesUntilOneCallHasRun)
{
    ExecutorStall first;
    ASSERT_TRUE(first.Holding());
    // The executor sits in the first stall, so all 511 usable slots are free. The first of them
    // holds a second gate, so that exactly one call can be let through.
    std::atomic<bool> secondEntered{false};
    std::atomic<bool> secondRelease{false};
    struct Gate {
        std::atomic<bool> *entered;
        std::atomic<bool> *release;
    } gate{&secondEntered, &secondRelease};
    auto block = [](void *arg) {
        auto *g = static_cast<Gate *>(arg);
        g->entered->store(true);
        (void)arbtest::WaitFor([g] { return g->release->load(); }, seconds(30));
    };
    // The gate plus the TCP_LINK_ASYNC_SLOTS - 2 CountCalls of the loop use up all
    // TCP_LINK_ASYNC_SLOTS - 1 usable slots, so the next call is refused.
    ASSERT_EQ(tcpLinkAsyncExec(Exec(), block, &gate), 0);
    for (u32 i = 1; i < TCP_LINK_ASYNC_SLOTS - 1; ++i) {
        ASSERT_EQ(tcpLinkAsyncExec(Exec(), CountCall, nullptr), 0) << i;
    }
    EXPECT_EQ(tcpLinkAsyncExec(Exec(), CountCall, nullptr), -1);

    // Once the first stall returns, the executor takes the gate from the ring and blocks in it.
    // That frees exactly one slot: one more call is accepted and the one after is refused.
    first.Release();
    ASSERT_TRUE(arbtest::WaitFor([&] { return secondEntered.load(); }, seconds(10)));
    EXPECT_EQ(tcpLinkAsyncExec(Exec(), CountCall, nullptr), 0);
    EXPECT_EQ(tcpLinkAsyncExec(Exec(), CountCall, nullptr), -1);

    secondRelease.store(true);
    // CountCall ran TCP_LINK_ASYNC_SLOTS - 2 times from the loop plus once after the release,
    // giving SLOTS - 1. The run count adds the stall and the gate on top, giving SLOTS + 1.
    EXPECT_TRUE(arbtest::WaitFor([] { return s_ran.load() == TCP_LINK_ASYNC_SLOTS - 1; }, seconds(10)));
    EXPECT_TRUE(arbtest::WaitFor([] { return RunCount() == TCP_LINK_ASYNC_SLOTS + 1; }, seconds(10)));
}

TEST_F(TcpLinkAsyncTest, NullFunctionIsRefusedAndPostsNothing)
{
    // The executor is held, so it cannot take a post off the wake semaphore between the two
    // readings.
    ExecutorStall stall;
    ASSERT_TRUE(stall.Holding());
    int before = -1;
    ASSERT_EQ(sem_getvalue(&Exec()->wake, &before), 0);
    EXPECT_EQ(tcpLinkAsyncExec(Exec(), nullptr, nullptr), -1);
    int after = -1;
    ASSERT_EQ(sem_getvalue(&Exec()->wake, &after), 0);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(stall.Pending().empty());
    // A real call does post.
    EXPECT_EQ(tcpLinkAsyncExec(Exec(), CountCall, nullptr), 0);
    ASSERT_EQ(sem_getvalue(&Exec()->wake, &after), 0);
    EXPECT_EQ(after, before + 1);
}

TEST_F(TcpLinkAsyncTest, CallsRunOnceInQueueOrder)
{
    // Static, because the lambda must capture nothing to convert to the plain function pointer the
    // executor takes.
    static std::mutex orderMutex;
    static std::vector<uintptr_t> order;
    order.clear();
    auto note = [](void *arg) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(reinterpret_cast<uintptr_t>(arg));
    };
    const u32 before = RunCount();
    for (uintptr_t i = 0; i < 300; ++i) {
        ASSERT_EQ(tcpLinkAsyncExec(Exec(), note, reinterpret_cast<void *>(i)), 0);
    }
    ASSERT_TRUE(arbtest::WaitFor([before] { return RunCount() == before + 300; }, seconds(10)));
    std::lock_guard<std::mutex> lock(orderMutex);
    ASSERT_EQ(order.size(), 300u);
    for (uintptr_t i = 0; i < 300; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST_F(TcpLinkAsyncTest, CallsQueuedBeforeDestroyNeverRun)
{
    {
        ExecutorStall stall;
        ASSERT_TRUE(stall.Holding());
        ASSERT_EQ(tcpLinkAsyncExec(Exec(), CountCall, nullptr), 0);
        ASSERT_EQ(tcpLinkAsyncExec(Exec(), CountCall, nullptr), 0);
        // The executor is still held in the stall, so both queued calls are in the ring when it is
        // destroyed. The stall's destructor at the end of the block then lets the executor go on.
        tcpLinkAsyncDestroy(Exec());
        EXPECT_EQ(tcpLinkAsyncExec(Exec(), CountCall, nullptr), -1);
    }
    EXPECT_TRUE(WaitThreadsGone());
    EXPECT_EQ(s_ran.load(), 0u);
    tcpLinkAsyncDestroy(Exec()); // a second stop is harmless
}

using TcpLinkAsyncThreadedTest = TcpLinkAsyncTest;

TEST_F(TcpLinkAsyncThreadedTest, ConcurrentProducersEachCallRunsExactlyOnce)
{
    constexpr u32 kProducers = 4;
    constexpr u32 kCalls = 400;
    // Static so the captureless note lambda can reach it. Each producer passes its index as the
    // argument, so each counter must end at exactly kCalls.
    static std::atomic<u32> perProducer[kProducers];
    for (auto &n : perProducer) {
        n.store(0);
    }
    auto note = [](void *arg) { perProducer[reinterpret_cast<uintptr_t>(arg)].fetch_add(1); };
    std::vector<std::thread> producers;
    std::atomic<u32> refusedForGood{0};
    for (uintptr_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, note, &refusedForGood] {
            for (u32 i = 0; i < kCalls; ++i) {
                // A full ring refuses; retry a bounded number of times while the executor drains.
                const bool queued = arbtest::WaitFor(
                    [p, note] { return tcpLinkAsyncExec(Exec(), note, reinterpret_cast<void *>(p)) == 0; }, seconds(10));
                if (!queued) {
                    refusedForGood.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &t : producers) {
        t.join();
    }
    EXPECT_EQ(refusedForGood.load(), 0u);
    EXPECT_TRUE(arbtest::WaitFor(
        [&] {
            for (auto &n : perProducer) {
                if (n.load() != kCalls) {
                    return false;
                }
            }
            return true;
        },
        seconds(10)));
}

} // namespace
} // namespace kittest
