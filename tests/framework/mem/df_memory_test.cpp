// Partition registry and allocation front: creation rules, the allocation and free guards, the
// error report's text, the usage table and the "mem" command.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log/df_log.h"
#include "mem/df_memory.h"
#include "mem/dlmem/df_dlmem.h"
#include "mem/stamem/df_stamem.h"
#include "mem_test_util.h"
#include "mem/df_memory_testing.h"

namespace {

using memtest::Err;
using memtest::Mapped;

class MemFrontTest : public memtest::MemModuleTest {};

TEST_F(MemFrontTest, ModuleStartBuildsBothFrameworkPartitionsAndRefusesASecondStart)
{
    ASSERT_NE(g_pstMemPtInfo, nullptr);
    EXPECT_EQ(g_pstMemPtInfo[0].uiUsed, 1u);
    EXPECT_EQ(g_pstMemPtInfo[0].eArith, MEM_ARITH_STA);
    EXPECT_EQ(g_pstMemPtInfo[1].uiUsed, 1u);
    EXPECT_EQ(g_pstMemPtInfo[1].eArith, MEM_ARITH_DLM);
    EXPECT_EQ(g_pstMemPtInfo[1].uiTotalSize, memtest::kDlmSize - 3488);
    for (u32 i = 2; i < g_uiMaxMemPtNum; ++i) {
        EXPECT_EQ(g_pstMemPtInfo[i].uiUsed, 0u) << i;
    }
    EXPECT_EQ(MEM_ModuleInit(), -1);
    EXPECT_TRUE(log_.Contains(Err(0x20030008)));
    // The first start is still intact.
    void *p = DF_MemAlloc(1, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DF_MemFree(p), 0);
}

TEST_F(MemFrontTest, PartitionCreationRefusesBadArgumentsAndOverlaps)
{
    Mapped block(4u << 20);
    ASSERT_NE(block.get(), nullptr);
    u8 *base = block.get();
    byte live = MEM_PT_INVALID;
    ASSERT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, base + (1u << 20), 1u << 20, &live), 0);
    EXPECT_EQ(live, 2);

    struct Case {
        const char *name;
        u32 arith;
        void *addr;
        u32 size;
        bool nullPtNo;
        u32 code;
    };
    const Case cases[] = {
        {"start inside the live partition", MEM_ARITH_DLM, base + (1u << 20) + 4096, 1u << 20, false, 0x20030010},
        {"starts before, ends inside", MEM_ARITH_DLM, base + (1u << 20) - 65536, 65540, false, 0x20030010},
        {"covers the live partition", MEM_ARITH_DLM, base, 3u << 20, false, 0x20030010},
        {"null number", MEM_ARITH_DLM, base, 65536, true, 0x2003000d},
        {"null address", MEM_ARITH_DLM, nullptr, 65536, false, 0x2003000e},
        {"algorithm 2", 2, base, 65536, false, 0x20030011},
        {"65535 bytes", MEM_ARITH_DLM, base, 65535, false, 0x20030015},
    };
    for (const Case &c : cases) {
        byte pt = 0xAB;
        const i32 ret = DF_MemPtCreate(c.arith, 0, c.addr, c.size, c.nullPtNo ? nullptr : &pt);
        EXPECT_EQ(ret, -1) << c.name;
        EXPECT_EQ(pt, 0xAB) << c.name;
        EXPECT_NE(log_.Take().find(Err(c.code)), std::string::npos) << c.name;
    }
    // Touching the live partition's end is not an overlap.
    byte next = MEM_PT_INVALID;
    EXPECT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, base + (2u << 20), 1u << 20, &next), 0);
    EXPECT_EQ(next, 3);
    EXPECT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, base, 1u << 20, &next), 0);
    EXPECT_EQ(next, 4);
}

TEST_F(MemFrontTest, SmallestPartitionAtAnUnalignedAddressManagesTheAlignedRemainder)
{
    Mapped block(1u << 20);
    byte pt = MEM_PT_INVALID;
    u8 *odd = block.get() + 1;
    ASSERT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, odd, 65536, &pt), 0);
    const MEM_PT_INFO_S &info = g_pstMemPtInfo[pt];
    EXPECT_EQ(info.pAddr, block.get() + 4);
    EXPECT_EQ(info.uiSize, (65536u - 3u) & ~3u);
    EXPECT_EQ(info.uiPieceNum, 1u);
    EXPECT_EQ(info.astPiece[0].pAddr, block.get() + 4);
    EXPECT_EQ(info.astPiece[0].uiSize, info.uiSize);
    // The partition serves blocks, 8-aligned, from both of its paths.
    for (u32 size : {1u, 100u, 5000u}) {
        void *p = DF_MemAlloc(pt, size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << size;
        std::memset(p, 0x5A, size);
        EXPECT_EQ(DF_MemFree(p), 0);
    }
}

TEST_F(MemFrontTest, TheSeventhUserPartitionIsRefused)
{
    ASSERT_EQ(g_uiMaxMemPtNum, 8u);
    Mapped block(7u * 65536u);
    byte pt = MEM_PT_INVALID;
    for (u32 i = 0; i < 6; ++i) {
        ASSERT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, block.get() + i * 65536u, 65536, &pt), 0) << i;
        EXPECT_EQ(pt, 2 + i);
    }
    pt = 0xAB;
    EXPECT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, block.get() + 6u * 65536u, 65536, &pt), -1);
    EXPECT_EQ(pt, 0xAB);
    EXPECT_TRUE(log_.Contains(Err(0x2003000f)));
}

TEST_F(MemFrontTest, CreationBeforeTheModuleStartsIsRefused)
{
    _MEM_ResetForTest();
    Mapped block(65536);
    byte pt = 0xAB;
    EXPECT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, block.get(), 65536, &pt), -1);
    EXPECT_EQ(pt, 0xAB);
    EXPECT_TRUE(log_.Contains(Err(0x2003000c)));
    EXPECT_EQ(DF_MemAlloc(1, 16), nullptr);
    EXPECT_EQ(DF_MemFree(block.get()), -1);
}

TEST_F(MemFrontTest, AllocationGuardsFollowTheCallerAndThePartition)
{
    Mapped block(1u << 20);
    const byte user = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_EQ(user, 2);
    struct Case {
        const char *name;
        u32 tid;
        bool withPosition; // DF_MemAlloc_F
        byte pt;
        u32 size;
        u32 code; // 0: served
    };
    const Case cases[] = {
        {"application task, static framework partition", 33, false, 0, 64, 0x2003001d},
        {"application task, dynamic framework partition", 33, false, 1, 64, 0x2003001d},
        {"application task, its own partition", 33, false, user, 64, 0},
        {"application task with position, partition 0", 33, true, 0, 64, 0},
        {"application task with position, partition 1", 33, true, 1, 64, 0},
        {"framework task, partition 0", DF_TID_MSG, false, 0, 64, 0},
        {"main thread, partition 1", DF_TID_MAIN, false, 1, 64, 0},
        {"application module id 32", DF_TID_APP_MODULE, false, 1, 64, 0x2003001d},
        {"thread the framework did not create", DF_TID_NONE, false, user, 64, 0x2003001d},
        {"task id at the limit", 128, true, user, 64, 0x2003001d},
        {"size zero", DF_TID_MAIN, false, user, 0, 0x2003001a},
        {"partition number out of range", DF_TID_MAIN, false, 8, 64, 0x2003001b},
        {"partition not created", DF_TID_MAIN, false, 5, 64, 0x2003001c},
    };
    for (const Case &c : cases) {
        (void)_TSK_SetTaskID(c.tid);
        void *p = c.withPosition ? DF_MemAlloc_F(c.pt, c.size, __FILE__, __LINE__, __func__)
                                 : DF_MemAlloc(c.pt, c.size);
        (void)_TSK_SetTaskID(DF_TID_MAIN);
        const std::string text = log_.Take();
        if (c.code == 0) {
            EXPECT_NE(p, nullptr) << c.name << text;
            if (c.pt != 0) {
                EXPECT_EQ(DF_MemFree(p), 0) << c.name;
            }
        } else {
            EXPECT_EQ(p, nullptr) << c.name;
            EXPECT_NE(text.find(Err(c.code)), std::string::npos) << c.name << text;
        }
    }
}

TEST_F(MemFrontTest, FreesOutsideEveryPartitionOrOfStaticBlocksChangeNothing)
{
    std::vector<u32> before;
    for (u32 i = 0; i < 2; ++i) {
        before.push_back(g_pstMemPtInfo[i].uiFreeSize);
    }
    int local = 0;
    Mapped elsewhere(4096);
    for (void *p : {static_cast<void *>(&local), static_cast<void *>(elsewhere.get()), static_cast<void *>(nullptr)}) {
        EXPECT_EQ(DF_MemFree(p), -1);
        EXPECT_TRUE(log_.Take().find(Err(0x2003003d)) != std::string::npos);
    }
    auto *st = static_cast<u8 *>(DF_MemAlloc(0, 100));
    ASSERT_NE(st, nullptr);
    std::memset(st, 0x11, 100);
    const u32 staFree = g_pstMemPtInfo[0].uiFreeSize;
    const auto *head = static_cast<const STAMEM_PT_HEAD_S *>(g_pstMemPtInfo[0].pCtrl);
    const u32 count = head->uiAllocNum;
    EXPECT_EQ(DF_MemFree(st), -1);
    EXPECT_TRUE(log_.Take().find(Err(0x20030089)) != std::string::npos);
    EXPECT_EQ(g_pstMemPtInfo[0].uiFreeSize, staFree);
    EXPECT_EQ(head->uiAllocNum, count);
    EXPECT_EQ(st[99], 0x11); // still the caller's
    EXPECT_EQ(g_pstMemPtInfo[1].uiFreeSize, before[1]);

    (void)_TSK_SetTaskID(DF_TID_NONE);
    EXPECT_EQ(DF_MemFree(st), -1);
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    EXPECT_TRUE(log_.Take().find(Err(0x20030020)) != std::string::npos);
}

TEST_F(MemFrontTest, OwnerLookupUsesThePiecesOfPartitionsInUse)
{
    byte pt = 0;
    auto *p = static_cast<u8 *>(DF_MemAlloc(1, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MEM_GetPtNo(p, &pt), 0u);
    EXPECT_EQ(pt, 1);
    EXPECT_EQ(Mem_IsInPtManager(1, p), 1);
    EXPECT_EQ(Mem_IsInPtManager(0, p), 0);
    const MEM_PT_INFO_S &info = g_pstMemPtInfo[1];
    u8 *end = static_cast<u8 *>(info.astPiece[0].pAddr) + info.astPiece[0].uiSize;
    EXPECT_EQ(MEM_GetPtNo(end - 1, &pt), 0u);
    EXPECT_EQ(MEM_GetPtNo(end, &pt), 0x2003003du);
    EXPECT_EQ(pt, 255);
    EXPECT_EQ(DF_MemFree(p), 0);
}

// A debugging layer stand-in: records what the front hands it and forwards to the partition.
struct HookLog {
    u32 configured = 0;
    i32 configResult = 0;
    u32 allocs = 0;
    u32 frees = 0;
    const char *file = nullptr;
    u32 line = 0;
    const char *func = nullptr;
};
HookLog g_hook;

const MEM_DBG_FUNC_S kTestHook = {
    [](u32 ptNo) -> i32 {
        g_hook.configured = ptNo;
        return g_hook.configResult;
    },
    [](u32 tid, byte ptNo, u32 *size, void **ptr, const char *file, u32 line, const char *func) -> i32 {
        ++g_hook.allocs;
        g_hook.file = file;
        g_hook.line = line;
        g_hook.func = func;
        return g_pstMemPtInfo[ptNo].pfnAlloc(tid, ptNo, size, ptr);
    },
    [](u32 tid, byte ptNo, void *ptr, u32 *size, const char *file, u32 line, const char *func) -> i32 {
        ++g_hook.frees;
        g_hook.file = file;
        g_hook.line = line;
        g_hook.func = func;
        return g_pstMemPtInfo[ptNo].pfnFree(tid, ptNo, ptr, size);
    },
};

TEST_F(MemFrontTest, AnInstalledDebugHookWrapsEveryCallAndConfiguresNewPartitions)
{
    g_hook = HookLog{};
    g_pMemMDbgFuncLib = &kTestHook;
    Mapped block(2u << 20);
    byte pt = MEM_PT_INVALID;
    ASSERT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, block.get(), 1u << 20, &pt), 0);
    EXPECT_EQ(g_hook.configured, pt);

    void *p = DF_MemAlloc_F(pt, 64, "caller.cpp", 42, "Caller");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(g_hook.file, "caller.cpp");
    EXPECT_EQ(g_hook.line, 42u);
    EXPECT_STREQ(g_hook.func, "Caller");
    EXPECT_EQ(DF_MemFree_F(p, "freer.cpp", 7, "Freer"), 0);
    EXPECT_STREQ(g_hook.file, "freer.cpp");
    p = DF_MemAlloc(pt, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(g_hook.file, nullptr);
    EXPECT_EQ(g_hook.line, 0u);
    EXPECT_EQ(DF_MemFree(p), 0);
    EXPECT_EQ(g_hook.allocs, 2u);
    EXPECT_EQ(g_hook.frees, 2u);

    // A partition the layer refuses to configure is not created.
    g_hook.configResult = -1;
    byte refused = 0xAB;
    EXPECT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, block.get() + (1u << 20), 1u << 20, &refused), -1);
    EXPECT_EQ(refused, 0xAB);
    EXPECT_EQ(g_pstMemPtInfo[pt + 1].uiUsed, 0u);
    g_pMemMDbgFuncLib = nullptr;
}

TEST(MemErrorTableTest, CodesAreUniqueAndUnknownCodesReadNull)
{
    std::set<u32> codes;
    for (const MEM_ERROR_INFO_S &row : g_MemErrorInfo) {
        EXPECT_TRUE(codes.insert(row.uiErrNo).second) << std::hex << row.uiErrNo;
        EXPECT_NE(row.pcDesc, nullptr);
    }
    EXPECT_EQ(codes.size(), 82u);
    EXPECT_STREQ(MEM_GetErrorDesc(0x12345678), "(null)");
    EXPECT_STREQ(MEM_GetErrorDesc(0xdeadbeef), "(null)");
    EXPECT_STREQ(MEM_GetErrorDesc(0x2003003d), "address not manager");
    EXPECT_STREQ(MEM_GetErrorDesc(0x20030089), "statmem free is forbiden");
    EXPECT_STREQ(MEM_GetErrorDesc(0x20030038), "");
}

TEST(MemReportTest, ReportTextCarriesTheCodeAndAHexDumpInRowsOfSixteen)
{
    arbtest::LogCapture log;
    u8 para[20];
    for (u32 i = 0; i < sizeof(para); ++i) {
        para[i] = static_cast<u8>(i);
    }
    MEM_ReportError(DF_LOG_INFO, "file.cpp", 7, "Fn", 0x2003003d, sizeof(para), para);
    MEM_ReportError(DF_LOG_ERROR, "file.cpp", 8, "Fn", 0x20030002, 0, nullptr);
    const std::string text = log.Take();
    EXPECT_NE(text.find(" ErrNo: 0x2003003d, ErrDesc: address not manager.\nPara:\n"
                        " 00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f\n"
                        " 10 11 12 13\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" ErrNo: 0x20030002, ErrDesc: mutex lock error.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO]"), std::string::npos);
    EXPECT_NE(text.find("[ERROR]"), std::string::npos);
}

TEST(MemReportTest, ALongDumpIsCutAtTheTextLimit)
{
    arbtest::LogCapture log;
    std::vector<u8> para(1024, 0xEE);
    MEM_ReportError(DF_LOG_INFO, "file.cpp", 1, "Fn", 0x20030097, static_cast<u32>(para.size()), para.data());
    const std::string text = log.Take();
    const size_t start = text.find(" ErrNo: 0x20030097");
    ASSERT_NE(start, std::string::npos);
    size_t bytes = 0;
    for (size_t at = text.find(" ee", start); at != std::string::npos; at = text.find(" ee", at + 3)) {
        ++bytes;
    }
    EXPECT_GT(bytes, 250u);
    EXPECT_LT(bytes, 1024u / 3);
}

TEST_F(MemFrontTest, UsageTableShowsEveryPartitionInUseAndTheTotal)
{
    void *p = DF_MemAlloc(1, 2000);
    ASSERT_NE(p, nullptr);
    MEM_ShowUsage();
    const std::string text = log_.Take();
    const MEM_PT_INFO_S &dlm = g_pstMemPtInfo[1];
    char row[128];
    const u32 usage = (dlm.uiTotalSize - dlm.uiFreeSize) * 100 / dlm.uiTotalSize;
    std::snprintf(row, sizeof(row), "   1        1      %#10x   %#10x    %3u%%", dlm.uiTotalSize, dlm.uiFreeSize, usage);
    EXPECT_NE(text.find("PtNo PieceNum       TotalSize     FreeSize   Usage"), std::string::npos) << text;
    EXPECT_NE(text.find(row), std::string::npos) << text << row;
    EXPECT_NE(text.find("Total       2      "), std::string::npos) << text;
    EXPECT_EQ(DF_MemFree(p), 0);
}

// A task keeps the slices it frees for its next allocations of the class. Such a slice is free
// in every respect a caller can see: a second free is refused, and it is taken again first.
TEST_F(MemFrontTest, ASliceKeptForReuseIsRefusedWhenFreedAgainAndServedNext)
{
    Mapped block(1u << 20);
    const byte pt = CreatePt(MEM_ARITH_DLM, block);
    ASSERT_NE(pt, MEM_PT_INVALID);
    (void)_TSK_SetTaskID(33);
    auto *p = static_cast<u8 *>(DF_MemAlloc(pt, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DF_MemFree(p), 0);
    EXPECT_EQ(DF_MemFree(p), -1);
    EXPECT_TRUE(log_.Take().find(Err(0x20030039)) != std::string::npos);
    EXPECT_EQ(DF_MemAlloc(pt, 61), p); // same class: 61 rounds up to 64
    EXPECT_EQ(DF_MemFree(p), 0);
    MEM_FlushThreadCache();
    EXPECT_EQ(DF_MemFree(p), -1); // back in its page, still free
    EXPECT_TRUE(log_.Take().find(Err(0x20030039)) != std::string::npos);
    (void)_TSK_SetTaskID(DF_TID_MAIN);
}

// A user partition of len bytes used by an application task, as the agent's tasks use theirs.
class MemKeptChunkTest : public MemFrontTest {
protected:
    void UsePartition(u32 len)
    {
        memtest::WithoutDebugLayer(); // the chunk blocks' own headers and sizes
        block_.emplace(len);
        pt_ = CreatePt(MEM_ARITH_DLM, *block_);
        ASSERT_NE(pt_, MEM_PT_INVALID);
        (void)_TSK_SetTaskID(33);
    }
    void TearDown() override
    {
        (void)_TSK_SetTaskID(DF_TID_MAIN);
        MemFrontTest::TearDown();
    }

    std::optional<Mapped> block_;
    byte pt_ = MEM_PT_INVALID;
};

// A kept chunk block is free to every caller's eye: its second free is refused as a freed
// block's, the used figure leaves it out, and it is served again only to a request the chunk
// allocator could itself have met with that chunk (within its smallest split above the request).
TEST_F(MemKeptChunkTest, AChunkBlockKeptForReuseServesOnlyRequestsItsChunkCouldHaveMet)
{
    ASSERT_NO_FATAL_FAILURE(UsePartition(4u << 20));
    struct Case {
        u32 kept;
        u32 next;
        bool same;
    };
    const Case cases[] = {
        {5000, 5000, true},  {5000, 4800, true},   {5000, 4700, false},  {5000, 5001, false},
        {5000, 900, false},  {65536, 65536, true}, {65536, 65300, true}, {65536, 64000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kept << " then " << c.next);
        auto *p = static_cast<u8 *>(DF_MemAlloc(pt_, c.kept));
        ASSERT_NE(p, nullptr);
        const u32 blocks = _DLM_GetPtHead(pt_)->uiChunkBlkNum;
        EXPECT_EQ(DF_MemFree(p), 0);
        EXPECT_EQ(_DLM_GetPtHead(pt_)->uiChunkBlkNum, blocks) << "the block should be kept";
        EXPECT_EQ(MEM_GetPtUsedSize(pt_), 0u);
        EXPECT_EQ(DF_MemFree(p), -1);
        EXPECT_NE(log_.Take().find(Err(0x20030038)), std::string::npos);
        auto *q = static_cast<u8 *>(DF_MemAlloc(pt_, c.next));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.same);
        std::memset(q, 0x5A, c.next); // the whole area is the caller's
        EXPECT_EQ(DF_MemFree(q), 0);
        MEM_FlushThreadCache();
        EXPECT_EQ(MEM_GetPtUsedSize(pt_), 0u);
        EXPECT_EQ(_DLM_GetPtHead(pt_)->uiChunkBlkNum, 0u);
        EXPECT_EQ(DF_MemFree(q), -1); // back where it came from, still refused
        EXPECT_NE(log_.Take().find(Err(c.next > 1016 ? 0x20030038 : 0x20030039)), std::string::npos);
    }
    EXPECT_EQ(g_pstMemPtInfo[pt_].uiFreeSize, g_pstMemPtInfo[pt_].uiTotalSize);
}

// A kept chunk block written through a stale pointer is reported and never handed out again; it
// stays counted as in use (its memory is lost rather than trusted).
TEST_F(MemKeptChunkTest, AKeptChunkBlockWrittenAfterItsFreeIsReportedAndLeftOut)
{
    ASSERT_NO_FATAL_FAILURE(UsePartition(4u << 20));
    for (const i32 off : {-8, -72, -64}) { // the block's header word; the chunk's magic, head
        SCOPED_TRACE(off);
        const u32 before = MEM_GetPtUsedSize(pt_); // blocks left out by the rounds before
        auto *p = static_cast<u8 *>(DF_MemAlloc(pt_, 3000));
        ASSERT_NE(p, nullptr);
        const u32 used0 = MEM_GetPtUsedSize(pt_);
        ASSERT_EQ(DF_MemFree(p), 0);
        std::memset(p + off, 0x41, 8);
        (void)log_.Take();
        auto *q = static_cast<u8 *>(DF_MemAlloc(pt_, 3000));
        ASSERT_NE(q, nullptr);
        EXPECT_NE(q, p);
        EXPECT_NE(log_.Take().find(Err(0x2003004f)), std::string::npos);
        EXPECT_EQ(MEM_GetPtUsedSize(pt_), used0 + (used0 - before));
        EXPECT_EQ(DF_MemFree(q), 0);
        EXPECT_EQ(DF_MemAlloc(pt_, 3000), q);
        EXPECT_EQ(DF_MemFree(q), 0);
        MEM_FlushThreadCache();
        EXPECT_EQ(MEM_GetPtUsedSize(pt_), used0);
    }
}

// A task keeps a few chunk blocks per partition and a bounded number of bytes (a sixteenth of a
// small partition): a block past the count sends the oldest back, a block past the bytes is
// never kept, and the blocks kept go back with MEM_FlushThreadCache.
TEST_F(MemKeptChunkTest, ATaskKeepsBoundedChunkBlocksAndTheOldestGoBackFirst)
{
    ASSERT_NO_FATAL_FAILURE(UsePartition(1u << 20)); // keeps at most 64 KiB less the partition head
    const DLM_PT_HEAD_S *head = _DLM_GetPtHead(pt_);
    struct Case {
        u32 size;
        u32 count;
        u32 kept;
    };
    for (const Case &c : {Case{2000, DLM_CHUNK_CACHE_MAX + 3, DLM_CHUNK_CACHE_MAX}, Case{30000, 3, 2},
                          Case{70000, 2, 0}}) {
        SCOPED_TRACE(c.size);
        std::vector<void *> blocks;
        for (u32 i = 0; i < c.count; ++i) {
            blocks.push_back(DF_MemAlloc(pt_, c.size));
            ASSERT_NE(blocks.back(), nullptr);
        }
        for (void *b : blocks) {
            ASSERT_EQ(DF_MemFree(b), 0);
        }
        EXPECT_EQ(head->uiChunkBlkNum, c.kept);
        EXPECT_EQ(MEM_GetPtUsedSize(pt_), 0u);
        // The newest are kept: they are served again, newest first.
        for (u32 i = 0; i < c.kept; ++i) {
            void *again = DF_MemAlloc(pt_, c.size);
            EXPECT_EQ(again, blocks[c.count - 1 - i]) << i;
            blocks[c.count - 1 - i] = again;
        }
        for (u32 i = 0; i < c.kept; ++i) {
            EXPECT_EQ(DF_MemFree(blocks[c.count - c.kept + i]), 0);
        }
        MEM_FlushThreadCache();
        EXPECT_EQ(head->uiChunkBlkNum, 0u);
        EXPECT_EQ(g_pstMemPtInfo[pt_].uiFreeSize, g_pstMemPtInfo[pt_].uiTotalSize);
    }
}

// When a request finds no room, the chunk blocks the calling task keeps go back and the request
// is tried again: kept blocks never make a partition fail a request it could meet.
TEST_F(MemKeptChunkTest, ARequestShortOfRoomGetsTheCallersKeptBlocksBack)
{
    ASSERT_NO_FATAL_FAILURE(UsePartition(1u << 20));
    // Fill the partition with blocks of 20000 until it refuses one, then keep two of them.
    std::vector<void *> live = memtest::FillWith(pt_, 20000);
    ASSERT_GT(live.size(), 10u);
    ASSERT_LT(live.size(), 100u);
    void *a = live[live.size() / 2];
    void *b = live[live.size() / 2 + 1]; // a's neighbour: together they hold a 40000 request
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(live.size() / 2), live.begin() + static_cast<std::ptrdiff_t>(live.size() / 2 + 2));
    ASSERT_EQ(DF_MemFree(a), 0);
    ASSERT_EQ(DF_MemFree(b), 0);
    ASSERT_EQ(_DLM_GetPtHead(pt_)->uiChunkBlkNum, live.size() + 2) << "both should be kept";
    (void)log_.Take();
    void *big = DF_MemAlloc(pt_, 40000);
    EXPECT_NE(big, nullptr);
    EXPECT_EQ(_DLM_GetPtHead(pt_)->uiChunkBlkNum, live.size() + 1);
    if (big != nullptr) {
        EXPECT_EQ(DF_MemFree(big), 0);
    }
    for (void *p : live) {
        EXPECT_EQ(DF_MemFree(p), 0);
    }
    MEM_FlushThreadCache();
    EXPECT_EQ(g_pstMemPtInfo[pt_].uiFreeSize, g_pstMemPtInfo[pt_].uiTotalSize);
}

// The usage table counts the slices tasks keep as free although the partition's own free size
// counts them as in use until they go back.
TEST_F(MemFrontTest, UsageTableCountsKeptSlicesAsFree)
{
    std::vector<void *> blocks;
    for (u32 i = 0; i < 12; ++i) {
        blocks.push_back(DF_MemAlloc(1, 100 + 300 * (i % 3)));
        ASSERT_NE(blocks.back(), nullptr);
    }
    for (void *b : blocks) {
        ASSERT_EQ(DF_MemFree(b), 0);
    }
    const MEM_PT_INFO_S &dlm = g_pstMemPtInfo[1];
    const u32 rawFree = dlm.uiFreeSize;
    (void)log_.Take();
    MEM_ShowUsage();
    const std::string text = log_.Take();
    MEM_FlushThreadCache();
    EXPECT_GT(dlm.uiFreeSize, rawFree);
    char row[128];
    const u32 usage = (dlm.uiTotalSize - dlm.uiFreeSize) * 100 / dlm.uiTotalSize;
    std::snprintf(row, sizeof(row), "   1        1      %#10x   %#10x    %3u%%", dlm.uiTotalSize, dlm.uiFreeSize, usage);
    EXPECT_NE(text.find(row), std::string::npos) << text << row;
}

// A kept slice written through a stale pointer is reported and never handed out again.
TEST_F(MemFrontTest, AKeptSliceWrittenAfterItsFreeIsReportedAndLeftOut)
{
    memtest::WithoutDebugLayer(); // writes the slice's own header
    auto *p = static_cast<u8 *>(DF_MemAlloc(1, 40));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(DF_MemFree(p), 0);
    std::memset(p - 8, 0x41, 8); // over the slice's header
    (void)log_.Take();
    auto *q = static_cast<u8 *>(DF_MemAlloc(1, 40));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_TRUE(log_.Take().find(Err(0x2003004f)) != std::string::npos);
    EXPECT_EQ(DF_MemFree(q), 0);
    EXPECT_EQ(DF_MemAlloc(1, 40), q);
    EXPECT_EQ(DF_MemFree(q), 0);
}

// A bin holds a bounded number of slices: past it, the older half goes back to the pages.
TEST_F(MemFrontTest, ATaskKeepsABoundedNumberOfSlicesPerClass)
{
    memtest::WithoutDebugLayer(); // counts the slices of one class
    std::vector<void *> blocks;
    for (u32 i = 0; i < 100; ++i) {
        blocks.push_back(DF_MemAlloc(1, 24));
        ASSERT_NE(blocks.back(), nullptr);
    }
    DLM_PT_HEAD_S *head = _DLM_GetPtHead(1);
    const u32 cls = g_ucDlmSizetoType[(24 + 8) / 4];
    // A task whose cache ran dry takes a short run of slices at once: what it holds beyond its
    // own blocks stays within one bin.
    EXPECT_GE(head->astClassHead[cls].uiUsedNum, 100u);
    EXPECT_LT(head->astClassHead[cls].uiUsedNum, 100u + DLM_CACHE_BIN_MAX);
    for (void *b : blocks) {
        ASSERT_EQ(DF_MemFree(b), 0);
    }
    EXPECT_LE(head->astClassHead[cls].uiUsedNum, DLM_CACHE_BIN_MAX);
    EXPECT_GT(head->astClassHead[cls].uiUsedNum, 0u);
    MEM_FlushThreadCache();
    EXPECT_EQ(head->astClassHead[cls].uiUsedNum, 0u);
}

TEST_F(MemFrontTest, MemCommandAnswersEachWordWithItsReply)
{
    struct Case {
        std::vector<std::string> words;
        i32 ret;
        const char *reply;
    };
    const Case cases[] = {
        {{"mem"}, -1, "Command ERROR.\ncommand parameter is too little"},
        {{"mem", "-m", "-s"}, -1, "Command ERROR.\ncommand parameter is too much"},
        {{"mem", "-x"}, -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
        {{"mem", "-ms"}, -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
        {{"mem", "m"}, -1, "Command ERROR.\nmem parameter is invalid, -m or -s or -h."},
        {{"mem", "-m"}, 0, "PtNo PieceNum       TotalSize     FreeSize   Usage"},
        {{"mem", "-s"}, 0, "Call Stack:"},
        {{"mem", "-h"}, 0,
         "mem usage: \n\tmem -m:print all memory infomation\n\tmem -s:print stack infomation\n\tmem -h :print "
         "time command help infomation"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> storage = c.words;
        std::vector<char *> argv;
        for (std::string &w : storage) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(MEM_MemSoftdbg(static_cast<u32>(storage.size()), argv.data()), c.ret) << storage.back();
        const std::string text = log_.Take();
        EXPECT_NE(text.find(c.reply), std::string::npos) << storage.back() << "\n" << text;
    }
    EXPECT_EQ(MEM_MemSoftdbg(0, nullptr), -1);
    EXPECT_TRUE(log_.Contains("Command ERROR.\nmem parameter is invalid"));
}

TEST_F(MemFrontTest, CallStackNamesTheCallersFrames)
{
    void *frames[10];
    u32 count = 99;
    ASSERT_EQ(GetCurrentCallStack(10, frames, &count), 0);
    EXPECT_LE(count, 10u);
    MEM_PrintStack();
    const std::string text = log_.Take();
    EXPECT_NE(text.find("Call Stack:"), std::string::npos);
}

} // namespace
