// Several tasks allocating and freeing at once through the one module mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "mem/df_memory.h"
#include "mem/dlmem/df_dlmem.h"
#include "mem_test_util.h"

namespace {

using memtest::Mapped;

class MemThreadedTest : public memtest::MemModuleTest {};

// Each task keeps its own blocks, fills them with its own pattern and checks them before freeing:
// a block handed to two tasks at once, or written by the partition while in use, shows up as a
// broken pattern.
TEST_F(MemThreadedTest, TasksSharingPartitionsNeverShareABlock)
{
    Mapped block(8u << 20);
    const byte user = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_EQ(user, 2);
    const u32 free1 = g_pstMemPtInfo[1].uiFreeSize;
    constexpr u32 kTasks = 3;
    constexpr u32 kOps = 4000;
    std::atomic<u32> failures{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kTasks; ++t) {
        threads.emplace_back([t, user, &failures] {
            (void)_TSK_SetTaskID(t == 0 ? DF_TID_MSG : 33 + t);
            const byte pt = t == 0 ? 1 : user;
            std::mt19937 rng(100 + t);
            std::vector<std::pair<u8 *, u32>> mine;
            for (u32 op = 0; op < kOps; ++op) {
                if (mine.empty() || (mine.size() < 64 && rng() % 2 == 0)) {
                    const u32 size = 1 + rng() % (rng() % 4 == 0 ? 20000 : 1016);
                    auto *p = static_cast<u8 *>(DF_MemAlloc(pt, size));
                    if (p == nullptr) {
                        failures.fetch_add(1);
                        continue;
                    }
                    std::memset(p, static_cast<int>(t + 1), size);
                    mine.emplace_back(p, size);
                } else {
                    const size_t i = rng() % mine.size();
                    auto [p, size] = mine[i];
                    for (u32 k = 0; k < size; ++k) {
                        if (p[k] != t + 1) {
                            failures.fetch_add(1);
                            break;
                        }
                    }
                    if (DF_MemFree(p) != 0) {
                        failures.fetch_add(1);
                    }
                    mine[i] = mine.back();
                    mine.pop_back();
                }
            }
            for (auto [p, size] : mine) {
                if (DF_MemFree(p) != 0) {
                    failures.fetch_add(1);
                }
            }
            (void)_TSK_SetTaskID(DF_TID_NONE);
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    // Everything went back: what the partitions can hand out is free again (pages kept as a
    // cache are taken from both counts).
    for (byte pt : {byte{1}, user}) {
        EXPECT_EQ(g_pstMemPtInfo[pt].uiTotalSize, g_pstMemPtInfo[pt].uiFreeSize) << int{pt};
    }
    EXPECT_EQ((free1 - g_pstMemPtInfo[1].uiFreeSize) % 40, 0u);
}

// Blocks change hands between tasks: each task frees, into its own cache, blocks another task
// took, some of them from its cache. Nothing is handed out twice, and once the tasks have ended
// (their caches go back with them) every figure of the partition is back where it started.
TEST_F(MemThreadedTest, BlocksPassedBetweenTasksGoBackWhenTheTasksEnd)
{
    Mapped block(8u << 20);
    const byte user = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(user, MEM_PT_INVALID);
    constexpr u32 kTasks = 3;
    constexpr u32 kOps = 20000;
    constexpr u32 kSlots = 64;
    std::atomic<u8 *> slots[kSlots] = {};
    std::atomic<u32> failures{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kTasks; ++t) {
        threads.emplace_back([t, user, &slots, &failures] {
            (void)_TSK_SetTaskID(40 + t);
            std::mt19937 rng(7 + t);
            for (u32 op = 0; op < kOps; ++op) {
                const u32 size = 1 + rng() % (rng() % 8 == 0 ? 3000 : 300);
                auto *p = static_cast<u8 *>(DF_MemAlloc(user, size));
                if (p == nullptr) {
                    failures.fetch_add(1);
                    continue;
                }
                // The first byte names the size class of the request; a block given to two
                // tasks at once would show another task's mark when taken back.
                const u8 mark = static_cast<u8>(size % 251);
                std::memset(p, mark, size);
                u8 *old = slots[rng() % kSlots].exchange(p, std::memory_order_acq_rel);
                if (old != nullptr && DF_MemFree(old) != 0) {
                    failures.fetch_add(1);
                }
                if (op % 3 == 0) {
                    void *q = DF_MemAlloc(user, 1 + rng() % 200);
                    if (q == nullptr || DF_MemFree(q) != 0) {
                        failures.fetch_add(1);
                    }
                }
            }
            (void)_TSK_SetTaskID(DF_TID_NONE);
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    for (std::atomic<u8 *> &slot : slots) {
        u8 *p = slot.exchange(nullptr);
        if (p != nullptr) {
            EXPECT_EQ(DF_MemFree(p), 0);
        }
    }
    MEM_FlushThreadCache();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(g_pstMemPtInfo[user].uiTotalSize, g_pstMemPtInfo[user].uiFreeSize);
    const DLM_PT_HEAD_S *head = _DLM_GetPtHead(user);
    for (u32 cls = 0; cls < DLM_CLASS_NUM; ++cls) {
        EXPECT_EQ(head->astClassHead[cls].uiUsedNum, 0u) << cls;
    }
    EXPECT_EQ(log_.All().find("ErrNo"), std::string::npos) << log_.All();
}

// The used figure counts live blocks only: not the slices a running task keeps in its cache, nor
// the header of a page kept for its class. A leak check can rely on it while the tasks still run.
TEST_F(MemThreadedTest, UsedSizeCountsLiveBlocksWhileTasksKeepSlicesCached)
{
    Mapped block(8u << 20);
    const byte user = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(user, MEM_PT_INVALID);
    EXPECT_EQ(MEM_GetPtUsedSize(user), 0u);
    EXPECT_EQ(MEM_GetPtUsedSize(MEM_PT_INVALID), 0u);

    std::promise<void *> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread task([&] {
        (void)_TSK_SetTaskID(41);
        std::vector<void *> blocks;
        for (u32 i = 0; i < 50; ++i) {
            blocks.push_back(DF_MemAlloc(user, 1 + i * 19));
        }
        for (void *p : blocks) {
            (void)DF_MemFree(p); // into this task's cache
        }
        held.set_value(DF_MemAlloc(user, 100));
        (void)released.wait_for(std::chrono::seconds(30));
        (void)_TSK_SetTaskID(DF_TID_NONE);
    });
    void *live = held.get_future().get();
    ASSERT_NE(live, nullptr);
    const u32 used = MEM_GetPtUsedSize(user);
    // The block's slice holds the debugging layer's header and guard mark besides the 100 bytes.
    EXPECT_GE(used, 100u + MEM_BLOCK_OVERHEAD);
    EXPECT_LT(used, 200u + MEM_BLOCK_OVERHEAD) << "cached slices or page headers counted as used";
    EXPECT_LT(g_pstMemPtInfo[user].uiFreeSize + used, g_pstMemPtInfo[user].uiTotalSize)
        << "the task's cache should hold slices while it runs";
    EXPECT_EQ(DF_MemFree(live), 0);
    MEM_FlushThreadCache();
    EXPECT_EQ(MEM_GetPtUsedSize(user), 0u);
    release.set_value();
    task.join();
    EXPECT_EQ(MEM_GetPtUsedSize(user), 0u);
}

// Two tasks that each take a small block of the same class while both run get blocks a cache
// line or more apart: every allocation and free writes the block's header word, and neighbours
// of two tasks would take that line from each other on every call.
TEST_F(MemThreadedTest, TwoTasksSlicesOfAClassDoNotShareACacheLine)
{
    Mapped block(8u << 20);
    const byte user = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(user, MEM_PT_INVALID);
    for (const u32 size : {8u, 16u, 40u}) {
        SCOPED_TRACE(size);
        std::promise<std::uintptr_t> got[2];
        std::promise<void> done;
        std::shared_future<void> finished = done.get_future().share();
        std::vector<std::thread> tasks;
        std::uintptr_t addr[2] = {0, 0};
        for (u32 t = 0; t < 2; ++t) {
            // In turn, each task keeping its block (and its cache) until both were looked at.
            tasks.emplace_back([&, t] {
                (void)_TSK_SetTaskID(44 + t);
                void *p = DF_MemAlloc(user, size);
                got[t].set_value(reinterpret_cast<std::uintptr_t>(p));
                (void)finished.wait_for(std::chrono::seconds(30));
                (void)DF_MemFree(p);
                (void)_TSK_SetTaskID(DF_TID_NONE);
            });
            addr[t] = got[t].get_future().get();
        }
        done.set_value();
        for (std::thread &task : tasks) {
            task.join();
        }
        ASSERT_NE(addr[0], 0u);
        ASSERT_NE(addr[1], 0u);
        const std::uintptr_t apart = addr[0] > addr[1] ? addr[0] - addr[1] : addr[1] - addr[0];
        EXPECT_GE(apart, 64u);
    }
}

// Task A parks slices and chunk blocks in its cache and goes idle; task B then fills the
// partition with chunk blocks. A request that finds no room takes A's cache back before it gives
// up, so B gets exactly as many blocks as when A had given its cache back itself.
TEST_F(MemThreadedTest, AnIdleTasksCacheIsTakenBackBeforeARequestIsRefused)
{
    Mapped block(1u << 20);
    const byte user = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(user, MEM_PT_INVALID);
    // A's round: slices of several classes (their pages stay, as each is its class's only one)
    // and chunk blocks of B's size, all freed into its cache; the same requests every round, so
    // the partition is laid out the same way each time.
    auto parkInCache = [user] {
        std::vector<void *> taken;
        for (u32 i = 0; i < 40; ++i) {
            taken.push_back(DF_MemAlloc(user, 16 + (i % 8) * 50));
        }
        for (u32 k = 0; k < 3; ++k) {
            taken.push_back(DF_MemAlloc(user, 20000));
        }
        bool ok = true;
        for (void *p : taken) {
            ok = ok && p != nullptr && DF_MemFree(p) == 0;
        }
        return ok;
    };
    // B fills the partition with 20000-byte blocks; how many it got.
    auto fill = [user] {
        std::vector<void *> live = memtest::FillWith(user, 20000);
        const size_t n = live.size();
        for (void *p : live) {
            EXPECT_EQ(DF_MemFree(p), 0);
        }
        MEM_FlushThreadCache();
        return n;
    };
    struct Round {
        const char *name;
        bool flushA; // A gives its cache back itself before going idle
    } const rounds[] = {{"A gave its cache back", true}, {"A keeps its cache", false}};
    size_t got[2] = {0, 0};
    for (u32 r = 0; r < 2; ++r) {
        SCOPED_TRACE(rounds[r].name);
        std::promise<bool> parked;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::thread a([&, r] {
            (void)_TSK_SetTaskID(42);
            const bool ok = parkInCache();
            if (rounds[r].flushA) {
                MEM_FlushThreadCache();
            }
            parked.set_value(ok);
            (void)released.wait_for(std::chrono::seconds(30));
            (void)_TSK_SetTaskID(DF_TID_NONE);
        });
        ASSERT_TRUE(parked.get_future().get());
        if (!rounds[r].flushA) {
            EXPECT_LT(MEM_GetPtUsedSize(user) + g_pstMemPtInfo[user].uiFreeSize, g_pstMemPtInfo[user].uiTotalSize)
                << "A's cache should hold blocks while it is idle";
        }
        (void)_TSK_SetTaskID(33);
        got[r] = fill();
        (void)_TSK_SetTaskID(DF_TID_MAIN);
        release.set_value();
        a.join();
    }
    EXPECT_GT(got[0], 10u);
    EXPECT_EQ(got[1], got[0]) << "B was refused while A's cache held room";
    EXPECT_EQ(g_pstMemPtInfo[user].uiFreeSize, g_pstMemPtInfo[user].uiTotalSize);
}

// Tasks churn a partition too small for all of them: requests keep finding no room, so caches
// are taken back while their owners are busy with them. No block is handed out twice (each task
// checks its pattern), and once the tasks end every figure is back where it started.
TEST_F(MemThreadedTest, CachesTakenBackWhileTheirOwnersUseThemStaySound)
{
    Mapped block(192u << 10);
    const byte user = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(user, MEM_PT_INVALID);
    constexpr u32 kTasks = 3;
    constexpr u32 kOps = 6000;
    std::atomic<u32> broken{0};
    std::atomic<u32> refused{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kTasks; ++t) {
        threads.emplace_back([t, user, &broken, &refused] {
            (void)_TSK_SetTaskID(45 + t);
            std::mt19937 rng(31 + t);
            std::vector<std::pair<u8 *, u32>> mine;
            for (u32 op = 0; op < kOps; ++op) {
                if (mine.empty() || (mine.size() < 40 && rng() % 2 == 0)) {
                    const u32 size = 1 + rng() % (rng() % 3 == 0 ? 12000 : 600);
                    auto *p = static_cast<u8 *>(DF_MemAlloc(user, size));
                    if (p == nullptr) {
                        refused.fetch_add(1);
                        continue;
                    }
                    std::memset(p, static_cast<int>(t + 1), size);
                    mine.emplace_back(p, size);
                } else {
                    const size_t i = rng() % mine.size();
                    auto [p, size] = mine[i];
                    if (p[0] != t + 1 || p[size - 1] != t + 1) {
                        broken.fetch_add(1);
                    }
                    if (DF_MemFree(p) != 0) {
                        broken.fetch_add(1);
                    }
                    mine[i] = mine.back();
                    mine.pop_back();
                }
            }
            for (auto [p, size] : mine) {
                if (DF_MemFree(p) != 0) {
                    broken.fetch_add(1);
                }
            }
            (void)_TSK_SetTaskID(DF_TID_NONE);
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(broken.load(), 0u);
    EXPECT_GT(refused.load(), 0u) << "the partition should have run short";
    EXPECT_EQ(g_pstMemPtInfo[user].uiTotalSize, g_pstMemPtInfo[user].uiFreeSize);
    const DLM_PT_HEAD_S *head = _DLM_GetPtHead(user);
    EXPECT_EQ(head->uiChunkBlkNum, 0u);
    EXPECT_EQ(log_.All().find("damage"), std::string::npos) << log_.All();
}

// One task keeps freeing and taking back a chunk block from its cache, checking the chunk's
// header without the mutex, while another frees and takes back the chunk just before it, which
// rewrites the in-use bits of that very header. Under the thread sanitizer this shows whether
// those header reads and writes are made safe to run side by side.
TEST_F(MemThreadedTest, AKeptChunkBlocksHeaderIsReadBesideItsNeighboursFrees)
{
    Mapped block(8u << 20); // keeps at most 256 KiB: the 300 KiB neighbour is never kept
    const byte user = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(user, MEM_PT_INVALID);
    (void)_TSK_SetTaskID(33);
    void *before = DF_MemAlloc(user, 300u << 10);
    // The holder's block is its own task's from the start: a block of a task that a running
    // thread owns goes back through that task, not into the freer's cache.
    (void)_TSK_SetTaskID(43);
    void *mine = DF_MemAlloc(user, 5000);
    (void)_TSK_SetTaskID(33);
    void *after = DF_MemAlloc(user, 300u << 10);
    ASSERT_NE(after, nullptr);
    ASSERT_GT(reinterpret_cast<std::uintptr_t>(mine), reinterpret_cast<std::uintptr_t>(before));
    constexpr u32 kRounds = 3000;
    std::atomic<u32> failures{0};
    // Frees the block and takes one of the same size, round after round; the holder's kept block
    // should come back every time.
    auto cycle = [&](u32 tid, void *&blk, u32 size, bool sameBack) {
        (void)_TSK_SetTaskID(tid);
        for (u32 i = 0; i < kRounds && blk != nullptr; ++i) {
            void *old = blk;
            if (DF_MemFree(old) != 0) {
                failures.fetch_add(1);
            }
            blk = DF_MemAlloc(user, size);
            if (sameBack && blk != old) {
                failures.fetch_add(1);
            }
        }
        MEM_FlushThreadCache();
        (void)_TSK_SetTaskID(DF_TID_NONE);
    };
    std::thread holder(cycle, 43u, std::ref(mine), 5000u, true);
    std::thread neighbour(cycle, 44u, std::ref(before), 300u << 10, false);
    holder.join();
    neighbour.join();
    EXPECT_EQ(failures.load(), 0u);
    for (void *p : {before, mine, after}) {
        EXPECT_EQ(DF_MemFree(p), 0);
    }
    MEM_FlushThreadCache();
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    EXPECT_EQ(g_pstMemPtInfo[user].uiFreeSize, g_pstMemPtInfo[user].uiTotalSize);
}

} // namespace
