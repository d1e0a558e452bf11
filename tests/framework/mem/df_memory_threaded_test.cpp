// Several tasks allocating and freeing at once through the one module mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "mem/df_memory.h"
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

} // namespace
