// The debugging layer's block lists under tasks that allocate, free each other's blocks and
// scan at once: every list stays sound and every block goes back.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/mem/mem_test_util.h"
#include "mem/memdbg/df_memdbg.h"
#include "mem/df_memdbg_testing.h"

namespace {

using memtest::Mapped;

class MemDbgThreadedTest : public memtest::MemModuleTest {};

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
