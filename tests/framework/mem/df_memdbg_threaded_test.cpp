// The debugging layer's block lists under tasks that allocate, free each other's blocks and
// scan at once: every list stays sound and every block goes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/mem/mem_test_util.h"
#include "mem/memdbg/df_memdbg.h"
#include "mem/df_memdbg_testing.h"

namespace {

using memtest::Err;
using memtest::Mapped;

class MemDbgThreadedTest : public memtest::MemModuleTest {};

// A thread that runs as one task for its whole life and does the jobs it is handed, one at a
// time, so that it owns that task's lists while the test frees its blocks from elsewhere.
class TaskThread {
public:
    explicit TaskThread(u32 tid) : thread_([this, tid] { Loop(tid); }) {}
    ~TaskThread()
    {
        if (thread_.joinable()) {
            Stop();
        }
    }
    TaskThread(const TaskThread &) = delete;
    TaskThread &operator=(const TaskThread &) = delete;

    // Runs job on the thread; false when it did not finish within the deadline.
    bool Run(std::function<void()> job)
    {
        std::unique_lock<std::mutex> g(lock_);
        job_ = std::move(job);
        const u64 ticket = ++posted_;
        wake_.notify_all();
        return wake_.wait_for(g, std::chrono::seconds(60), [&] { return done_ >= ticket; });
    }
    // Ends the thread (its end gives the task's lists up) and waits for it.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Loop(u32 tid)
    {
        (void)_TSK_SetTaskID(tid);
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [&] { return stop_ || done_ < posted_; });
            if (done_ < posted_) {
                std::function<void()> job = std::move(job_);
                g.unlock();
                job();
                g.lock();
                ++done_;
                wake_.notify_all();
                continue;
            }
            return;
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::function<void()> job_;
    u64 posted_ = 0;
    u64 done_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

std::set<std::string> ShownAddresses(const std::string &recs)
{
    static const std::regex shownAddr(R"(\[PtNo\[ *\d+\]  Addr\[(0x[0-9a-f]+)\]\])");
    std::set<std::string> shown;
    for (auto it = std::sregex_iterator(recs.begin(), recs.end(), shownAddr); it != std::sregex_iterator(); ++it) {
        shown.insert((*it)[1].str());
    }
    return shown;
}

std::string Hex(const void *p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

// A block freed by another task while a thread runs as its owner waits, still linked and
// checked, until a holder of the owner's lists takes it: the owner's next allocation, a listing
// or scan, the usage figures. Meanwhile a second free of it is refused, and the listings do not
// show it as the owner's.
TEST_F(MemDbgThreadedTest, ABlockFreedWhileItsOwnerRunsWaitsListedUntilAHolderTakesIt)
{
    Mapped block(8u << 20);
    const byte pt = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(pt, MEM_PT_INVALID);
    constexpr u32 kOwner = 33;
    TaskThread owner(kOwner);
    void *p[4] = {};
    ASSERT_TRUE(owner.Run([&] {
        p[0] = DF_MemAlloc(pt, 300);
        p[1] = DF_MemAlloc(pt, 5000);
        p[2] = DF_MemAlloc_F(pt, 100, __FILE_NAME__, __LINE__, __func__);
    }));
    ASSERT_TRUE(p[0] != nullptr && p[1] != nullptr && p[2] != nullptr);
    (void)_TSK_SetTaskID(34);
    (void)log_.Take();

    // Freed by another task: waiting, still listed.
    EXPECT_EQ(DF_MemFree(p[0]), 0);
    EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 1u);
    EXPECT_EQ(_MEMDBG_CountListed(pt, kOwner, 100), 3u);
    // A second free meanwhile is refused with the free-fail report; the block still waits once.
    EXPECT_NE(DF_MemFree(p[0]), 0);
    std::string recs = log_.Take();
    EXPECT_NE(recs.find("Report Memory Event Operate: FREE FAIL"), std::string::npos) << recs;
    EXPECT_NE(recs.find(Err(0x20030212)), std::string::npos) << recs;
    EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 1u);

    // The owner's next allocation takes it.
    ASSERT_TRUE(owner.Run([&] { p[3] = DF_MemAlloc(pt, 64); }));
    ASSERT_NE(p[3], nullptr);
    EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 0u);
    EXPECT_EQ(_MEMDBG_CountListed(pt, kOwner, 100), 3u);

    // A leak scan takes a waiting block first and shows exactly the blocks still allocated.
    EXPECT_EQ(DF_MemFree(p[1]), 0);
    EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 1u);
    (void)log_.Take();
    DF_DBG_MemLeakScan(kOwner, 0);
    recs = log_.Take();
    EXPECT_EQ(ShownAddresses(recs), (std::set<std::string>{Hex(p[2]), Hex(p[3])})) << recs;
    EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 0u);
    EXPECT_EQ(_MEMDBG_CountListed(pt, kOwner, 100), 2u);

    // A partition scan does too, and finds nothing wrong.
    EXPECT_EQ(DF_MemFree(p[2]), 0);
    EXPECT_EQ(MEM_PTScan(pt), 0u);
    EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 0u);
    EXPECT_EQ(_MEMDBG_CountListed(pt, kOwner, 100), 1u);

    // The usage figures and a cache flush take waiting blocks first: they count them as free.
    struct Reader {
        const char *name;
        void (*read)(byte pt);
    };
    const Reader readers[] = {
        {"used size", [](byte b) { (void)MEM_GetPtUsedSize(b); }},
        {"usage table", [](byte) { MEM_ShowUsage(); }},
        {"cache flush", [](byte) { MEM_FlushThreadCache(); }},
    };
    void *more[std::size(readers)] = {};
    ASSERT_TRUE(owner.Run([&] {
        for (void *&m : more) {
            m = DF_MemAlloc(pt, 200);
        }
    }));
    for (size_t i = 0; i < std::size(readers); ++i) {
        SCOPED_TRACE(readers[i].name);
        ASSERT_NE(more[i], nullptr);
        EXPECT_EQ(DF_MemFree(more[i]), 0);
        EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 1u);
        readers[i].read(pt);
        EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 0u);
    }
    ASSERT_TRUE(owner.Run([] { MEM_FlushThreadCache(); }));
    EXPECT_EQ(DF_MemFree(p[3]), 0);
    EXPECT_EQ(MEM_GetPtUsedSize(pt), 0u);
    EXPECT_EQ(_MEMDBG_CountListed(pt, kOwner, 100), 0u);
    recs = log_.Take();
    EXPECT_EQ(recs.find("Report Memory Event"), std::string::npos) << recs.substr(0, 2000);
    (void)_TSK_SetTaskID(DF_TID_NONE);
}

// An owner that stops allocating keeps only a short chain: a freer whose push makes it long
// takes it. Every block is either listed as allocated or waiting, never lost or listed twice.
TEST_F(MemDbgThreadedTest, AnIdleOwnersChainStaysShortAndEveryBlockIsAccountedFor)
{
    Mapped block(8u << 20);
    const byte pt = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(pt, MEM_PT_INVALID);
    constexpr u32 kOwner = 33;
    constexpr u32 kBlocks = 600;
    constexpr u32 kChainBound = 256;
    TaskThread owner(kOwner);
    std::vector<void *> blocks;
    ASSERT_TRUE(owner.Run([&] {
        for (u32 i = 0; i < kBlocks; ++i) {
            blocks.push_back(DF_MemAlloc(pt, 16 + (i * 97) % 3000));
        }
    }));
    (void)_TSK_SetTaskID(34);
    u32 maxWaiting = 0;
    for (u32 i = 0; i < kBlocks; ++i) {
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_EQ(DF_MemFree(blocks[i]), 0);
        const u32 waiting = _MEMDBG_CountWaiting(kOwner);
        maxWaiting = std::max(maxWaiting, waiting);
        EXPECT_EQ(_MEMDBG_CountListed(pt, kOwner, 1000), kBlocks - 1 - i + waiting);
    }
    EXPECT_GT(maxWaiting, 1u);
    EXPECT_LE(maxWaiting, kChainBound);
    EXPECT_LT(_MEMDBG_CountWaiting(kOwner), kBlocks - kChainBound); // the freer took the chain
    // The owner's end takes what is left.
    owner.Stop();
    EXPECT_EQ(_MEMDBG_CountWaiting(kOwner), 0u);
    EXPECT_EQ(_MEMDBG_CountListed(pt, kOwner, 1000), 0u);
    MEM_FlushThreadCache();
    EXPECT_EQ(MEM_GetPtUsedSize(pt), 0u);
    const std::string recs = log_.Take();
    EXPECT_EQ(recs.find("Report Memory Event"), std::string::npos) << recs.substr(0, 2000);
    (void)_TSK_SetTaskID(DF_TID_NONE);
}

TEST_F(MemDbgThreadedTest, TasksFreeingEachOthersBlocksBesideScansKeepEveryListSound)
{
    Mapped block(8u << 20);
    const byte pt = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(pt, MEM_PT_INVALID);
    constexpr u32 kRounds = 3000;
    constexpr u32 kTasks = 2;
    std::mutex handOverLock;
    std::vector<void *> handOver[kTasks]; // blocks for task i to free
    std::atomic<u32> running{kTasks};
    std::atomic<u32> failures{0};
    auto body = [&](u32 self) {
        (void)_TSK_SetTaskID(33 + self);
        const u32 other = 1 - self;
        for (u32 r = 0; r < kRounds; ++r) {
            void *mine = DF_MemAlloc(pt, 16 + (r * 37) % 900);
            void *chunk = DF_MemAlloc_F(pt, 2000 + (r % 5) * 300, __FILE_NAME__, __LINE__, __func__);
            void *given = DF_MemAlloc(pt, 64);
            if (mine == nullptr || chunk == nullptr || given == nullptr) {
                failures.fetch_add(1);
                break;
            }
            std::vector<void *> toFree;
            {
                std::lock_guard<std::mutex> g(handOverLock);
                handOver[other].push_back(given);
                toFree.swap(handOver[self]);
            }
            toFree.push_back(mine);
            toFree.push_back(chunk);
            for (void *p : toFree) {
                if (DF_MemFree(p) != 0) {
                    failures.fetch_add(1);
                }
            }
        }
        running.fetch_sub(1);
        (void)_TSK_SetTaskID(DF_TID_NONE);
    };
    std::vector<std::thread> tasks;
    for (u32 i = 0; i < kTasks; ++i) {
        tasks.emplace_back(body, i);
    }
    u32 scans = 0;
    for (; running.load() != 0 && scans < 100000; ++scans) {
        EXPECT_EQ(MEM_PTScan(pt), 0u);
    }
    for (std::thread &t : tasks) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    for (u32 i = 0; i < kTasks; ++i) {
        for (void *p : handOver[i]) {
            EXPECT_EQ(DF_MemFree(p), 0);
        }
    }
    MEM_FlushThreadCache();
    for (u32 i = 0; i < kTasks; ++i) {
        EXPECT_EQ(_MEMDBG_CountListed(pt, 33 + i, 1000), 0u);
    }
    EXPECT_EQ(MEM_PTScan(pt), 0u);
    EXPECT_EQ(MEM_GetPtUsedSize(pt), 0u);
    const std::string recs = log_.Take();
    EXPECT_EQ(recs.find("Report Memory Event"), std::string::npos) << recs.substr(0, 2000);
    EXPECT_GT(scans, 0u);
}

// Threads that run as one task, one after another and side by side: a thread that ended leaves
// the task's lists to the next, and two at once never both take them as their own.
TEST_F(MemDbgThreadedTest, ThreadsRunningAsOneTaskKeepItsListsSound)
{
    Mapped block(8u << 20);
    const byte pt = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(pt, MEM_PT_INVALID);
    constexpr u32 kTid = 40;
    constexpr u32 kRounds = 100000;
    std::atomic<u32> failures{0};
    std::latch start(3);
    bool together = false;
    auto body = [&](u32 seed) {
        (void)_TSK_SetTaskID(kTid);
        if (together) {
            start.arrive_and_wait();
        }
        void *kept[8] = {};
        for (u32 r = 0; r < kRounds; ++r) {
            void *&slot = kept[(r * 5 + seed) % 8];
            if (slot != nullptr && DF_MemFree(slot) != 0) {
                failures.fetch_add(1);
            }
            slot = DF_MemAlloc(pt, 16 + (r * 37 + seed) % 900);
            if (slot == nullptr) {
                failures.fetch_add(1);
                break;
            }
        }
        for (void *p : kept) {
            if (p != nullptr && DF_MemFree(p) != 0) {
                failures.fetch_add(1);
            }
        }
        MEM_FlushThreadCache();
        (void)_TSK_SetTaskID(DF_TID_NONE);
    };
    // One after another: each later thread takes the lists over from the one that ended.
    for (u32 i = 0; i < 3; ++i) {
        std::thread(body, i).join();
    }
    // Side by side, from the same moment, with scans.
    together = true;
    std::vector<std::thread> tasks;
    for (u32 i = 0; i < 3; ++i) {
        tasks.emplace_back(body, 10 + i);
    }
    for (u32 i = 0; i < 50; ++i) {
        EXPECT_EQ(MEM_PTScan(pt), 0u);
    }
    for (std::thread &t : tasks) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(_MEMDBG_CountListed(pt, kTid, 1000), 0u);
    EXPECT_EQ(MEM_PTScan(pt), 0u);
    EXPECT_EQ(MEM_GetPtUsedSize(pt), 0u);
    const std::string recs = log_.Take();
    EXPECT_EQ(recs.find("Report Memory Event"), std::string::npos) << recs.substr(0, 2000);
}

} // namespace
