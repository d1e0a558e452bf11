// The memory debugging layer: what each block costs the partition, the guard mark and the refused
// free of an overwritten block, the static partition's free, the block lists with the tasks'
// caches, scans, the leak scan against a clock the test moves, the event report and the layer's
// words of the "mem" command.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/mem/mem_test_util.h"
#include "mem/memdbg/df_memdbg.h"
#include "mem/df_memdbg_testing.h"
#include "timer/df_timer.h"
#include "timer/df_timer_testing.h"

namespace {

using memtest::Err;
using memtest::Mapped;

class AsTask {
public:
    explicit AsTask(u32 tid) : prev_(_TSK_SetTaskID(tid)) {}
    ~AsTask() { (void)_TSK_SetTaskID(prev_); }
    AsTask(const AsTask &) = delete;
    AsTask &operator=(const AsTask &) = delete;

private:
    u32 prev_;
};

// Sizes the partitions' own allocate operations were asked for, recorded around the real ones.
std::vector<u32> g_asked;
MEM_PT_ALLOC_PF g_realAlloc[8] = {};

i32 RecordingAlloc(u32 tid, u32 ptNo, u32 *size, void **ptr)
{
    g_asked.push_back(*size);
    return g_realAlloc[ptNo](tid, ptNo, size, ptr);
}

// A clock the test moves: the framework tick follows it without a clock task.
u32 g_nowMs = 1000;
u32 FakeNow()
{
    return g_nowMs;
}
void NoTicks(u32) {}

class MemDbgTest : public memtest::MemModuleTest {
protected:
    void SetUp() override
    {
        _TM_ResetClockForTest();
        g_nowMs = 1000;
        _TM_SetClockHooksForTest(FakeNow, NoTicks);
        _TM_ClockInit();
        memtest::MemModuleTest::SetUp();
        pt_ = CreatePt(MEM_ARITH_DLM, block_);
        ASSERT_NE(pt_, MEM_PT_INVALID);
        (void)log_.Take();
    }
    void TearDown() override
    {
        g_asked.clear();
        memtest::MemModuleTest::TearDown();
        _TM_ResetClockForTest();
    }

    // Moves the clock ms forward, in steps the clock counts in full.
    static void AdvanceMs(u32 ms)
    {
        constexpr u32 kStep = 500;
        for (u32 done = 0; done < ms; done += kStep) {
            g_nowMs += kStep;
            TM_TimeEvent();
        }
    }

    void RecordAllocs(byte pt)
    {
        g_realAlloc[pt] = g_pstMemPtInfo[pt].pfnAlloc;
        g_pstMemPtInfo[pt].pfnAlloc = RecordingAlloc;
        g_asked.clear();
    }

    static std::string Hex(const void *p)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", p);
        return text;
    }

    Mapped block_{1u << 20};
    byte pt_ = MEM_PT_INVALID;
};

// What a request costs the partition: the caller's size plus the header and the room for the
// guard mark, 136 bytes without a source position and 160 with one; the tag names both.
TEST_F(MemDbgTest, EachRequestAsksThePartitionForTheSizePlusItsHeader)
{
    struct Case {
        const char *name;
        bool framework; // partition 0 instead of the user partition
        bool withPos;
        u32 size;
        u32 asked;
        u8 opt;
    };
    const Case cases[] = {
        {"slice", false, false, 100, 236, 5},
        {"slice with position", false, true, 100, 260, 7},
        {"smallest", false, false, 1, 137, 5},
        {"chunk", false, false, 4000, 4136, 5},
        {"chunk with position", false, true, 4000, 4160, 7},
        {"static with position", true, true, 100, 260, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const byte pt = c.framework ? MEM_PT_SYS_STA : pt_;
        RecordAllocs(pt);
        auto *p = static_cast<u8 *>(c.withPos ? DF_MemAlloc_F(pt, c.size, "file.cpp", 7, "Func")
                                              : DF_MemAlloc(pt, c.size));
        g_pstMemPtInfo[pt].pfnAlloc = g_realAlloc[pt];
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(g_asked.size(), 1u);
        EXPECT_EQ(g_asked[0], c.asked);
        EXPECT_EQ(p[-8], c.opt);
        EXPECT_EQ(p[-7], pt);
        EXPECT_EQ(std::memcmp(p + c.size, MEMDBG_GUARD, sizeof(MEMDBG_GUARD)), 0);
        u64 word = 0;
        std::memcpy(&word, p - 40, sizeof(word));
        EXPECT_EQ(word, c.size); // the size asked for, at U - 40
        std::memcpy(&word, p - 32, sizeof(word));
        EXPECT_EQ(word, DF_TID_MAIN);
        if (!c.framework) {
            EXPECT_EQ(DF_MemFree(p), 0);
        }
    }
}

// A byte written anywhere in the guard mark makes the free fail with the overwrite report; the
// block stays allocated and listed, the partition keeps serving, and once the mark is mended
// the block goes back.
TEST_F(MemDbgTest, AnOverwrittenGuardMarkRefusesTheFreeAndKeepsTheBlock)
{
    struct Case {
        const char *name;
        u32 size;
        bool withPos;
        u32 offset; // byte of the mark
    };
    const Case cases[] = {
        {"slice, first byte", 100, false, 0},
        {"slice, last byte", 100, false, 3},
        {"chunk", 3000, false, 1},
        {"with position", 100, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 used0 = MEM_GetPtUsedSize(pt_);
        auto *p = static_cast<u8 *>(c.withPos ? DF_MemAlloc_F(pt_, c.size, "owner.cpp", 42, "Owner")
                                              : DF_MemAlloc(pt_, c.size));
        ASSERT_NE(p, nullptr);
        const u32 used = MEM_GetPtUsedSize(pt_);
        const u8 saved = p[c.size + c.offset];
        p[c.size + c.offset] = static_cast<u8>(saved ^ 0xFF);
        (void)log_.Take();
        EXPECT_EQ(DF_MemFree(p), -1);
        const std::string recs = log_.Take();
        EXPECT_NE(recs.find("Report Memory Event Operate: MEMORY OVERWRITE"), std::string::npos) << recs;
        EXPECT_NE(recs.find("][20030213][ERROR]["), std::string::npos) << recs;
        EXPECT_NE(recs.find("[ERROR][ " + Err(0x20030222)), std::string::npos) << recs;
        EXPECT_NE(recs.find("[INFO][ " + Err(0xffffffff) + " ErrDesc: (null)."), std::string::npos) << recs;
        EXPECT_NE(recs.find("Alloc Address[ " + Hex(p) + " ]  TID[0]  Size[ " + std::to_string(c.size) + " ]"),
                  std::string::npos)
            << recs;
        if (c.withPos) {
            EXPECT_NE(recs.find("Alloc File[ owner.cpp:42 ] Function [ Owner ]"), std::string::npos) << recs;
        }
        EXPECT_EQ(MEM_GetPtUsedSize(pt_), used);
        EXPECT_EQ(_MEMDBG_CountListed(pt_, DF_TID_MAIN, 100), 1u);
        void *other = DF_MemAlloc(pt_, c.size);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(DF_MemFree(other), 0);
        p[c.size + c.offset] = saved;
        EXPECT_EQ(DF_MemFree(p), 0);
        EXPECT_EQ(_MEMDBG_CountListed(pt_, DF_TID_MAIN, 100), 0u);
        MEM_FlushThreadCache();
        EXPECT_EQ(MEM_GetPtUsedSize(pt_), used0);
    }
}

TEST_F(MemDbgTest, AStaticBlockPassesTheCheckThenFailsInItsPartitionAndStaysListed)
{
    void *p = DF_MemAlloc_F(MEM_PT_SYS_STA, 64, "sta.cpp", 3, "Sta");
    ASSERT_NE(p, nullptr);
    (void)log_.Take();
    EXPECT_EQ(DF_MemFree(p), -1);
    const std::string recs = log_.Take();
    EXPECT_EQ(recs.find("MEMORY OVERWRITE"), std::string::npos) << recs;
    EXPECT_NE(recs.find("Report Memory Event Operate: FREE FAIL"), std::string::npos) << recs;
    EXPECT_NE(recs.find("Address : " + Hex(p)), std::string::npos) << recs;
    EXPECT_NE(recs.find(Err(0x20030089)), std::string::npos) << recs;
    EXPECT_NE(recs.find("[ERROR][ " + Err(0x20030212)), std::string::npos) << recs;
    EXPECT_EQ(_MEMDBG_CountListed(MEM_PT_SYS_STA, DF_TID_MAIN, 100), 1u);
}

// A task's freed slice serves its next request of the class again, without a new page; the
// block is listed exactly while it is in use, and a second free is refused.
TEST_F(MemDbgTest, ATasksCacheServesItsNextRequestWithAFreshHeader)
{
    void *p = DF_MemAlloc(pt_, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(_MEMDBG_CountListed(pt_, DF_TID_MAIN, 100), 1u);
    ASSERT_EQ(DF_MemFree(p), 0);
    EXPECT_EQ(_MEMDBG_CountListed(pt_, DF_TID_MAIN, 100), 0u);
    RecordAllocs(pt_);
    void *q = DF_MemAlloc_F(pt_, 76, "again.cpp", 9, "Again"); // the same raw size, 236
    g_pstMemPtInfo[pt_].pfnAlloc = g_realAlloc[pt_];
    EXPECT_EQ(q, static_cast<u8 *>(p) + 24) << "the cached slice, with the longer header in front";
    EXPECT_TRUE(g_asked.empty()) << "served by the cache, not the partition";
    EXPECT_EQ(_MEMDBG_CountListed(pt_, DF_TID_MAIN, 100), 1u);
    ASSERT_EQ(DF_MemFree(q), 0);
    (void)log_.Take();
    EXPECT_EQ(DF_MemFree(q), -1);
    EXPECT_EQ(_MEMDBG_CountListed(pt_, DF_TID_MAIN, 100), 0u);
    void *r = DF_MemAlloc(pt_, 100);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(DF_MemFree(r), 0);
}

TEST_F(MemDbgTest, ABlockFreedByAnotherTaskLeavesItsOwnersList)
{
    void *p = nullptr;
    {
        AsTask app(33);
        p = DF_MemAlloc(pt_, 300);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(_MEMDBG_CountListed(pt_, 33, 100), 1u);
    {
        AsTask other(34);
        EXPECT_EQ(DF_MemFree(p), 0);
    }
    EXPECT_EQ(_MEMDBG_CountListed(pt_, 33, 100), 0u);
}

// The leak scan lists exactly the task's blocks of dynamic partitions that are at least the
// given age old.
TEST_F(MemDbgTest, LeakScanListsTheTasksBlocksOfAtLeastTheAge)
{
    AsTask app(33);
    std::vector<void *> old;
    std::vector<void *> young;
    for (u32 i = 0; i < 3; ++i) {
        old.push_back(DF_MemAlloc(pt_, 50 + i * 400));
    }
    void *staticOld = DF_MemAlloc_F(MEM_PT_SYS_STA, 32, "f", 1, "g"); // never counted as a leak
    ASSERT_NE(staticOld, nullptr);
    AdvanceMs(60000);
    for (u32 i = 0; i < 2; ++i) {
        young.push_back(DF_MemAlloc(pt_, 80));
    }
    struct Case {
        u32 age;
        size_t shown;
    };
    const Case cases[] = {{60000, 3}, {0, 5}, {60001, 0}};
    const std::regex shownAddr(R"(\[PtNo\[ *\d+\]  Addr\[(0x[0-9a-f]+)\]\])");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        (void)log_.Take();
        DF_DBG_MemLeakScan(33, c.age);
        const std::string recs = log_.Take();
        EXPECT_NE(recs.find("---------------Show Memeory Leak Info--------------"), std::string::npos);
        EXPECT_NE(recs.find("---------------------Show End----------------------"), std::string::npos);
        std::set<std::string> shown;
        for (auto it = std::sregex_iterator(recs.begin(), recs.end(), shownAddr); it != std::sregex_iterator(); ++it) {
            shown.insert((*it)[1].str());
        }
        EXPECT_EQ(shown.size(), c.shown) << recs;
        for (size_t i = 0; i < old.size() && c.shown >= 3; ++i) {
            EXPECT_EQ(shown.count(Hex(old[i])), 1u) << recs;
        }
        EXPECT_EQ(shown.count(Hex(staticOld)), 0u);
    }
    for (void *p : old) {
        EXPECT_EQ(DF_MemFree(p), 0);
    }
    for (void *p : young) {
        EXPECT_EQ(DF_MemFree(p), 0);
    }
}

TEST_F(MemDbgTest, BlockListingShowsEachHeaderOfTheTask)
{
    void *p = DF_MemAlloc_F(pt_, 24, "list.cpp", 12, "Lister");
    ASSERT_NE(p, nullptr);
    (void)log_.Take();
    DF_DBG_ShowMemByTid(DF_TID_MAIN);
    const std::string recs = log_.Take();
    EXPECT_NE(recs.find("---------------Show Memeory Block Info--------------"), std::string::npos);
    EXPECT_NE(recs.find("[DEBUG][PtNo[ " + std::to_string(pt_) + "]  Addr[" + Hex(p) + "]]"), std::string::npos) << recs;
    EXPECT_NE(recs.find("[DEBUG][Tid[0]  Size[      24]  tick["), std::string::npos) << recs;
    EXPECT_NE(recs.find("[DEBUG][File[list.cpp:12] Function[Lister]]"), std::string::npos) << recs;
    (void)log_.Take();
    DF_DBG_ShowMemByTid(g_uiMaxTaskNum);
    EXPECT_NE(log_.Take().find(Err(0x20030300)), std::string::npos);
    EXPECT_EQ(DF_MemFree(p), 0);
}

// A scan finds a damaged block, reports it and empties that list; the block's own free still
// reports it, and once mended the block goes back although no list holds it any more.
TEST_F(MemDbgTest, PartitionScanReportsADamagedBlockAndEmptiesItsList)
{
    auto *sound = static_cast<u8 *>(DF_MemAlloc(pt_, 40));
    auto *bad = static_cast<u8 *>(DF_MemAlloc(pt_, 40));
    ASSERT_NE(sound, nullptr);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(MEM_PTScan(pt_), 0u);
    EXPECT_EQ(_MEMDBG_CountListed(pt_, DF_TID_MAIN, 100), 2u);
    bad[40] = 0;
    (void)log_.Take();
    EXPECT_EQ(MEM_PTScan(pt_), 0u);
    const std::string recs = log_.Take();
    EXPECT_NE(recs.find("MEMORY OVERWRITE"), std::string::npos) << recs;
    EXPECT_NE(recs.find("[ERROR][ " + Err(0x20030065)), std::string::npos) << recs;
    EXPECT_EQ(_MEMDBG_CountListed(pt_, DF_TID_MAIN, 100), 0u);
    EXPECT_EQ(DF_MemFree(bad), -1);
    bad[40] = MEMDBG_GUARD[0];
    EXPECT_EQ(DF_MemFree(bad), 0);
    EXPECT_EQ(DF_MemFree(sound), 0);
    struct Case {
        byte pt;
        u32 code;
    };
    const Case refusals[] = {{static_cast<byte>(g_uiMaxMemPtNum), 0x20030061}, {7, 0x20030062}};
    for (const Case &c : refusals) {
        (void)log_.Take();
        EXPECT_EQ(MEM_PTScan(c.pt), c.code);
        EXPECT_NE(log_.Take().find(Err(c.code)), std::string::npos);
    }
}

TEST_F(MemDbgTest, ReportTextIsCutAtItsBufferWithAWarning)
{
    g_uiMaxLenPerLog = 8192; // the whole report in one record
    const std::string longName(7000, 'n');
    g_stMemReport = MEMDBG_REPORT_S{};
    g_stMemReport.pcFile = longName.c_str();
    (void)log_.Take();
    MEM_Report(nullptr, 0, pt_, 0, MEMDBG_EV_LEAK, 0x20030213);
    const std::string recs = log_.Take();
    const size_t start = recs.find("\nReport Memory Event Operate: MEM LEAK");
    const size_t cut = recs.find(" [!!!Warning: Show too long!!!]\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(cut, std::string::npos);
    EXPECT_LE(cut + std::strlen(" [!!!Warning: Show too long!!!]\n") - start, 6000u);
    EXPECT_EQ(recs.find("Call stack"), std::string::npos) << "nothing after the cut";
    g_stMemReport = MEMDBG_REPORT_S{};
}

TEST_F(MemDbgTest, MemCommandReachesTheScanTheListingAndTheLeakScan)
{
    struct Case {
        const char *word;
        i32 result;
        const char *reply;
    };
    const Case cases[] = {
        {"-c", 0, nullptr},
        {"-b0", 0, "---------------Show Memeory Block Info--------------"},
        {"-l0,60000", 0, "---------------Show Memeory Leak Info--------------"},
        {"-b", -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
        {"-bx", -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
        {"-l0", -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
        {"-l0,", -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
        {"-l0,1x", -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
        {"-cm", -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        char cmd[] = "mem";
        std::string word = c.word;
        char *argv[] = {cmd, word.data(), nullptr};
        (void)log_.Take();
        EXPECT_EQ(MEM_MemSoftdbg(2, argv), c.result);
        if (c.reply != nullptr) {
            EXPECT_NE(log_.Take().find(c.reply), std::string::npos);
        }
    }
}

TEST_F(MemDbgTest, LayerSizeCoversItsTablesAndASecondStartIsRefused)
{
    const u64 tables = u64{g_uiMaxMemPtNum} + u64{g_uiMaxMemPtNum} * g_uiMaxTaskNum * 16 + 6000;
    EXPECT_GE(MEMDBG_GetMemDbgMemSize(), tables + u64{g_uiMaxTaskNum} * 64);
    (void)log_.Take();
    EXPECT_EQ(MEMDBG_Init(), -1);
    EXPECT_NE(log_.Take().find(Err(0x20030006)), std::string::npos);
    EXPECT_EQ(g_pMemMDbgFuncLib, &g_stMemDbgFuncLib);
}

} // namespace
