// Dynamic partitions: size classes, header words, the page cache, damage handling, refusal of
// bad frees, and a randomised run against a model of the live blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mem/df_memory.h"
#include "mem/dlmem/df_dlmalloc.h"
#include "mem/dlmem/df_dlmem.h"
#include "mem_test_util.h"
#include "mem/df_memory_testing.h"

namespace {

using memtest::Err;
using memtest::Mapped;

// Reads a 32-bit word at a byte offset through memcpy, so the offset needs no alignment and the
// read doesn't break the aliasing rules; a negative offset reaches header bytes in front of a
// caller's pointer.
u32 Word(const void *p, std::ptrdiff_t off)
{
    u32 w;
    std::memcpy(&w, static_cast<const u8 *>(p) + off, sizeof(w));
    return w;
}

// Writes a 32-bit word at any byte offset through memcpy. It is used to plant header-like words
// inside caller data.
void PutWord(void *p, std::ptrdiff_t off, u32 w)
{
    std::memcpy(static_cast<u8 *>(p) + off, &w, sizeof(w));
}

// Finds a slice's page head from the slice's header word 8 bytes in front of the caller pointer.
// Bits 4..19 of that word hold a distance in 4-byte units back to the end of a 40-byte page head.
// With a distance of 0, the page head starts 48 bytes before the caller pointer.
DLM_PAGE_HEAD_S *PageOf(void *user)
{
    const u32 w = Word(user, -8);
    const u32 dist = (w >> 4) & 0xFFFF;
    return reinterpret_cast<DLM_PAGE_HEAD_S *>(static_cast<u8 *>(user) - 8 - 4 * dist - 40);
}

class MemDlmTest : public memtest::MemModuleTest {
protected:
    void SetUp() override
    {
        memtest::MemModuleTest::SetUp();
        ASSERT_NE(block_.get(), nullptr);
        // The test expects the first partition it creates itself to be number 2.
        pt_ = CreatePt(MEM_ARITH_DLM, block_);
        ASSERT_EQ(pt_, 2);
        (void)log_.Take();
    }

    // Calls the algorithm directly, as the front does without a debugging layer.
    void *Alloc(u32 req, u32 *taken = nullptr)
    {
        // DLM_Alloc takes the request size in and writes back the bytes it took. A nonzero status
        // becomes nullptr, so callers can't tell a refusal from a full partition.
        u32 size = req;
        void *p = nullptr;
        if (DLM_Alloc(DF_TID_MAIN, pt_, &size, &p) != 0) {
            return nullptr;
        }
        if (taken != nullptr) {
            *taken = size;
        }
        return p;
    }
    // The size is zeroed first, so a refused free reports 0 given back. The damage tests below
    // rely on this.
    i32 Free(void *p, u32 *given = nullptr)
    {
        u32 size = 0;
        const i32 ret = DLM_Free(DF_TID_MAIN, pt_, p, &size);
        if (given != nullptr) {
            *given = size;
        }
        return ret;
    }
    MEM_PT_INFO_S &Info() { return g_pstMemPtInfo[pt_]; }
    DLM_PT_HEAD_S *Head() { return _DLM_GetPtHead(pt_); }

    // The 4 MiB mapped region that backs the test's partition.
    Mapped block_{4u << 20};
    byte pt_ = MEM_PT_INVALID;
};

TEST(MemDlmTables, ClassesAndTheSizeMapAgree)
{
    // Class sizes must rise strictly and stay multiples of 4, so the size map can pick the first
    // class that fits.
    for (u32 i = 1; i < DLM_CLASS_NUM; ++i) {
        EXPECT_LT(g_usDlmTypetoSize[i - 1], g_usDlmTypetoSize[i]);
        EXPECT_EQ(g_usDlmTypetoSize[i] % 4, 0u);
    }
    // Entry i of the size map serves a raw size of 4*i bytes, and never less than 12. For example,
    // i = 4 wants 16 and must map to the smallest class of at least 16, whose class below must
    // hold less than 16.
    for (u32 i = 0; i < DLM_SIZE_MAP_LEN; ++i) {
        const u32 want = std::max(4 * i, 12u);
        const u32 cls = g_ucDlmSizetoType[i];
        EXPECT_GE(g_usDlmTypetoSize[cls], want) << i;
        if (cls > 0) {
            EXPECT_LT(g_usDlmTypetoSize[cls - 1], want) << i;
        }
        EXPECT_EQ(DLM_SliceStride(cls) % 8, 0u);
        EXPECT_GE(DLM_SliceStride(cls), g_usDlmTypetoSize[cls]);
        EXPECT_GE(DLM_SliceStride(cls), 16u); // room for the free chain behind the header
    }
}

TEST(MemDlmConfig, PageAndSliceSizesOutsideTheirSetsStopTheModuleStart)
{
    struct Case {
        u32 page;
        u32 slice;
        u32 code;
    };
    // Each case puts one setting outside its allowed set and names the error code that init must
    // log for it.
    const Case cases[] = {{12288, 1024, 0x20030009}, {8192, 768, 0x2003000a}};
    for (const Case &c : cases) {
        arbtest::LogCapture log;
        BOOT_ResetConfig();
        (void)DF_SetUserStaMemSize(memtest::kStaSize);
        (void)DF_SetUserDlmMemSize(memtest::kDlmSize);
        g_uiMemDlmPageSize = c.page; // below the setter's checks: the module checks again
        g_uiMemDlmMaxSliceSize = c.slice;
        EXPECT_EQ(MEM_ModuleInit(), -1);
        EXPECT_TRUE(log.Contains(Err(c.code))) << c.page << " " << c.slice;
        // A failed init must leave no partition table behind.
        EXPECT_EQ(g_pstMemPtInfo, nullptr);
        // The module and config are reset inside the loop, so the second case starts from nothing.
        _MEM_ResetForTest();
        BOOT_ResetConfig();
    }
}

TEST_F(MemDlmTest, RequestsGoToTheirClassOrToTheChunkAllocator)
{
    struct Case {
        u32 req;
        bool slice;
        u32 taken;
    };
    // Slice requests take the smallest class of at least req + 8, for the header. For example, 5 +
    // 8 = 13 becomes 16, 189 + 8 = 197 becomes 204, and 1016 + 8 = 1024 is the largest class. Past
    // that, a chunk takes (req + 79) & ~7: 1017 becomes 1096, and 4096 becomes 4175 & ~7 = 4168.
    const Case cases[] = {
        {1, true, 12},          {4, true, 12},          {5, true, 16},          {188, true, 196},
        {189, true, 204},       {1016, true, 1024},     {1017, false, 1096},    {4096, false, (4096 + 8 + 71) & ~7u},
        {100000, false, (100000 + 8 + 71) & ~7u},
    };
    for (const Case &c : cases) {
        u32 taken = 0;
        const u32 freeBefore = Info().uiFreeSize;
        void *p = Alloc(c.req, &taken);
        ASSERT_NE(p, nullptr) << c.req;
        EXPECT_EQ(taken, c.taken) << c.req;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << c.req;
        const u32 w = Word(p, -8);
        if (c.slice) {
            // A slice header has fixed bits in its top and lowest nibbles, and bits 20..27 hold 1
            // while the slice is in use.
            EXPECT_EQ(w & 0xF000000F, 0x7000000Eu) << c.req;
            EXPECT_EQ((w >> 20) & 0xFF, 1u) << c.req;
        } else {
            // A chunk header has fixed top and low bytes, with the partition number in bits 8..15
            // and the in-use byte in bits 16..23. The following word must be zero.
            EXPECT_EQ(w & 0xFF0000FF, 0x5B00005Du) << c.req;
            EXPECT_EQ((w >> 8) & 0xFF, pt_) << c.req;
            EXPECT_EQ((w >> 16) & 0xFF, 1u) << c.req;
            EXPECT_EQ(Word(p, -4), 0u);
            // The chunk size counted from the header equals what the allocation reported, so the
            // taken size includes the 8 header bytes.
            EXPECT_EQ(mspace_chunk_size(static_cast<u8 *>(p) - 8), taken);
        }
        std::memset(p, 0xA5, c.req);
        // The free size drops by at least the taken bytes, and by more when a new page was needed.
        EXPECT_LE(Info().uiFreeSize + c.taken, freeBefore) << c.req;
        u32 given = 0;
        EXPECT_EQ(Free(p, &given), 0) << c.req;
        EXPECT_EQ(given, c.taken) << c.req;
    }
}

TEST_F(MemDlmTest, EveryBlockIsEightByteAlignedAndWholeCallerAreaIsUsable)
{
    std::vector<std::pair<u8 *, u32>> live;
    // Steps of 3 from 1 to 1100 cover many slice classes and the first chunk sizes past 1016.
    for (u32 req = 1; req <= 1100; req += 3) {
        auto *p = static_cast<u8 *>(Alloc(req));
        ASSERT_NE(p, nullptr) << req;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << req;
        std::memset(p, static_cast<int>(req & 0xFF), req);
        live.emplace_back(p, req);
    }
    // Every block is checked only after all are filled, so any overlap between two live blocks
    // shows up as a wrong byte.
    for (auto &[p, req] : live) {
        for (u32 i = 0; i < req; ++i) {
            ASSERT_EQ(p[i], static_cast<u8>(req & 0xFF)) << req;
        }
        EXPECT_EQ(Free(p), 0);
    }
}

TEST_F(MemDlmTest, DoubleFreesAreRefusedWithTheirCodesAndChangeNothing)
{
    struct Case {
        u32 req;
        u32 code;
    };
    // 40 bytes goes to a slice class and 3000 to a chunk, and each path logs its own code for the
    // second free.
    for (const Case &c : {Case{40, 0x20030039}, Case{3000, 0x20030038}}) {
        void *keep = Alloc(c.req);
        void *p = Alloc(c.req);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(Free(p), 0);
        const u32 freeSize = Info().uiFreeSize;
        const u32 blkNum = Head()->uiChunkBlkNum;
        // The value starts at 99 so the check proves that the refused free writes 0.
        u32 given = 99;
        EXPECT_EQ(Free(p, &given), -1) << c.req;
        EXPECT_EQ(given, 0u);
        EXPECT_NE(log_.Take().find(Err(c.code)), std::string::npos) << c.req;
        // A refused free must leave the free size and the chunk count exactly as they were.
        EXPECT_EQ(Info().uiFreeSize, freeSize);
        EXPECT_EQ(Head()->uiChunkBlkNum, blkNum);
        // The partition still serves the same block once more, exactly once.
        void *again = Alloc(c.req);
        void *other = Alloc(c.req);
        // Two allocations after the double free must differ, which shows the block was not put on
        // a free list twice.
        EXPECT_NE(again, other);
        EXPECT_EQ(Free(again), 0);
        EXPECT_EQ(Free(other), 0);
        EXPECT_EQ(Free(keep), 0);
    }
}

TEST_F(MemDlmTest, TheLastPageOfAClassIsKeptAndASecondEmptyPageIsReleased)
{
    const u32 total0 = Info().uiTotalSize;
    const u32 free0 = Info().uiFreeSize;
    // The size map is indexed by (req + 8) / 4, which is 27 for a 100-byte request.
    const u32 cls = g_ucDlmSizetoType[(100 + 8) / 4];
    const u32 perPage = g_uiMemDlmPageSize / DLM_SliceStride(cls);
    std::vector<void *> blocks;
    // One more block than a page holds forces the class onto a second page.
    for (u32 i = 0; i < perPage + 1; ++i) {
        blocks.push_back(Alloc(100));
        ASSERT_NE(blocks.back(), nullptr);
    }
    // The total shrinks by 40 for each page the class holds, so two pages cost 80.
    EXPECT_EQ(Info().uiTotalSize, total0 - 80);
    // The slice count spans both pages, while only perPage + 1 slices are in use.
    EXPECT_EQ(Head()->astClassHead[cls].uiSliceNum, 2 * perPage);
    EXPECT_EQ(Head()->astClassHead[cls].uiUsedNum, perPage + 1);
    DLM_PAGE_HEAD_S *first = PageOf(blocks.front());
    DLM_PAGE_HEAD_S *second = PageOf(blocks.back());
    // The last block must sit on the new page, or the release order below would test nothing.
    ASSERT_NE(first, second);
    // Empty the second page first: the first page (full) is in no list, so the second one is the
    // only page of the class and stays.
    EXPECT_EQ(Free(blocks.back()), 0);
    EXPECT_EQ(Info().uiTotalSize, total0 - 80);
    // Emptying the first page now releases it: the second page stays as the cache.
    for (u32 i = 0; i < perPage; ++i) {
        EXPECT_EQ(Free(blocks[i]), 0);
    }
    // Only the cached second page stays, so the total and the free size are both 40 below their
    // start.
    EXPECT_EQ(Info().uiTotalSize, total0 - 40);
    EXPECT_EQ(Info().uiFreeSize, free0 - 40);
    // The class list now holds just the second page, with no slice in use.
    EXPECT_EQ(Head()->astClassHead[cls].pNext, second);
    EXPECT_EQ(Head()->astClassHead[cls].uiSliceNum, perPage);
    EXPECT_EQ(Head()->astClassHead[cls].uiUsedNum, 0u);
}

TEST_F(MemDlmTest, APageWithADamagedMagicIsTakenOutAndAllocationStillSucceeds)
{
    auto *a = static_cast<u8 *>(Alloc(60));
    auto *b = static_cast<u8 *>(Alloc(60));
    ASSERT_NE(a, nullptr);
    DLM_PAGE_HEAD_S *page = PageOf(a);
    ASSERT_EQ(PageOf(b), page);
    std::memset(b, 0x3C, 60);
    // The page's magic is overwritten while b's data is still in place, so the checks below can
    // show that b is left untouched.
    page->uiMagic = 0x0BADF00D;
    // The allocator finds the bad magic, takes the page out and serves the request from another
    // page.
    auto *c = static_cast<u8 *>(Alloc(60));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(PageOf(c), page);
    EXPECT_NE(log_.Take().find(Err(0x2003004e)), std::string::npos);
    // A slice of the damaged page is refused when freed, and its data stays as it was.
    EXPECT_EQ(Free(b), -1);
    EXPECT_NE(log_.Take().find(Err(0x20030052)), std::string::npos);
    EXPECT_EQ(b[59], 0x3C);
    EXPECT_EQ((Word(b, -8) >> 20) & 0xFF, 1u);
    EXPECT_EQ(Free(c), 0);
    void *d = Alloc(60);
    EXPECT_NE(PageOf(d), page);
    EXPECT_EQ(Free(d), 0);
}

TEST_F(MemDlmTest, ADamagedFreeSliceMovesItsPageToTheDamagedList)
{
    // (60 + 8) / 4 = 17 selects the class used by the 60-byte blocks.
    const u32 cls = g_ucDlmSizetoType[(60 + 8) / 4];
    auto *a = static_cast<u8 *>(Alloc(60));
    auto *b = static_cast<u8 *>(Alloc(60));
    ASSERT_EQ(Free(b), 0);
    DLM_PAGE_HEAD_S *page = PageOf(a);
    // A write after free into b's chain word points the free list into a's data.
    u8 *bogus = a + 16;
    std::memcpy(b, &bogus, sizeof(bogus));
    void *c = Alloc(60); // takes b, whose chain is now wrong
    ASSERT_EQ(c, b);
    // The second allocation follows the bad chain, finds the damage and serves from a fresh page.
    void *d = Alloc(60);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(PageOf(d), page);
    EXPECT_NE(log_.Take().find(Err(0x2003004f)), std::string::npos);
    // Index DLM_DAMAGED_HEAD of the class heads is the list head for damaged pages. Here it holds
    // the page that was just taken out.
    DLM_PAGE_HEAD_S *damaged = &Head()->astClassHead[DLM_DAMAGED_HEAD];
    EXPECT_EQ(damaged->pNext, page);
    EXPECT_EQ(Head()->astClassHead[cls].pNext, PageOf(d));
    // Blocks of the damaged page are still freed; once empty the page goes back.
    const u32 total = Info().uiTotalSize;
    EXPECT_EQ(Free(a), 0);
    EXPECT_EQ(Free(c), 0);
    // Emptying the damaged page releases it, which gives back its 40 bytes of overhead.
    EXPECT_EQ(Info().uiTotalSize, total + 40);
    // A list head that points to itself marks an empty circular list.
    EXPECT_EQ(damaged->pNext, damaged);
    EXPECT_EQ(Free(d), 0);
}

TEST_F(MemDlmTest, StrayInteriorAndForgedFreesAreRefusedAndLeaveEverythingIntact)
{
    auto *slice = static_cast<u8 *>(Alloc(200));
    auto *chunk = static_cast<u8 *>(Alloc(5000));
    ASSERT_NE(slice, nullptr);
    ASSERT_NE(chunk, nullptr);
    std::memset(slice, 0, 200);
    std::memset(chunk, 0, 5000);
    // Data that looks like headers: a slice header in use pointing at the slice's own page, a
    // chunk block header, and a partition head address.
    PutWord(slice, 64, Word(slice, -8));
    // The same is done for the chunk: chunk + 72 gets a copy of the chunk's real header.
    PutWord(chunk, 64, Word(chunk, -8));
    // Copies are taken so the checks can show that no refused free wrote into either block.
    std::vector<u8> sliceCopy(slice, slice + 200);
    std::vector<u8> chunkCopy(chunk, chunk + 5000);
    const u32 freeSize = Info().uiFreeSize;
    u8 *base = static_cast<u8 *>(Info().pAddr);
    struct Case {
        const char *name;
        void *p;
    };
    // Each case is a pointer that must be refused with some 0x2003 code. They cover interiors,
    // forged headers, misalignment, the partition head, a page head and the partition's last byte.
    const Case cases[] = {
        {"interior of a slice", slice + 8},
        {"behind a forged slice header", slice + 72},
        {"interior of a chunk block", chunk + 16},
        {"behind a forged chunk header", chunk + 72},
        {"unaligned", slice + 3},
        {"partition head", base},
        {"a page header", PageOf(slice)},
        {"last byte of the partition", base + Info().uiSize - 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Free(c.p), -1) << c.name;
        const std::string text = log_.Take();
        EXPECT_NE(text.find("ErrNo: 0x2003"), std::string::npos) << c.name;
    }
    // Nothing in the free size or the block contents may change after all the refusals.
    EXPECT_EQ(Info().uiFreeSize, freeSize);
    EXPECT_TRUE(std::equal(sliceCopy.begin(), sliceCopy.end(), slice));
    EXPECT_TRUE(std::equal(chunkCopy.begin(), chunkCopy.end(), chunk));
    EXPECT_EQ(Free(slice), 0);
    EXPECT_EQ(Free(chunk), 0);
    // The chunk comes back at its old address, so the refused frees left the chunk allocator still
    // serving it.
    void *again = Alloc(5000);
    EXPECT_EQ(again, chunk);
    EXPECT_EQ(Free(again), 0);
}

TEST_F(MemDlmTest, AnOverwrittenChunkMagicIsRefusedAndItsNeighboursStayUsable)
{
    auto *a = static_cast<u8 *>(Alloc(3000));
    auto *b = static_cast<u8 *>(Alloc(3000));
    auto *c = static_cast<u8 *>(Alloc(3000));
    ASSERT_NE(c, nullptr);
    // The chunk record starts DLM_CHUNK_HDR bytes before b's 8-byte header.
    auto *chunkB = reinterpret_cast<DLM_CHUNK_S *>(b - 8 - DLM_CHUNK_HDR);
    // Zeroing the magic makes b's free fail, and a's free must then go ahead without touching b.
    chunkB->uiMagic = 0;
    EXPECT_EQ(Free(b), -1);
    const std::string text = log_.Take();
    EXPECT_NE(text.find(Err(0x200300ab)), std::string::npos);
    EXPECT_NE(text.find(Err(0x2003003b)), std::string::npos);
    EXPECT_EQ((Word(b, -8) >> 16) & 0xFF, 1u); // still marked in use
    EXPECT_EQ(Free(a), 0);
    EXPECT_NE(log_.Take().find(Err(0x200300ad)), std::string::npos); // a is freed without b
    EXPECT_EQ(Free(c), 0);
    void *d = Alloc(3000);
    ASSERT_NE(d, nullptr);
    // The damaged block b is never handed out again.
    EXPECT_NE(d, b);
    EXPECT_EQ(Free(d), 0);
}

// Live blocks of a run, checked against each other and against their fill pattern.
struct LiveBlock {
    // The block's length in bytes and the byte it was filled with.
    u32 size;
    u8 fill;
};

// ASSERT_EQ in a helper only returns from the helper, so callers must check HasFatalFailure.
void CheckPattern(const u8 *p, const LiveBlock &b)
{
    for (u32 i = 0; i < b.size; ++i) {
        ASSERT_EQ(p[i], b.fill) << "block " << static_cast<const void *>(p) << " size " << b.size << " at " << i;
    }
}

// One randomised run per partition setting: page size, largest slice, and which partition.
struct StressCase {
    // Partition layout for one run. pageSize and maxSlice go to the config setters before module
    // init.
    const char *name;
    u32 pageSize;
    u32 maxSlice;
    bool frameworkPt; // partition 1 instead of a user partition
    u32 ptSize;
};

// SetUp configures sizes, starts the module as the memory task and then switches to a framework
// task. It either uses partition 1 or creates a user partition over block_.
class MemDlmStressTest : public ::testing::TestWithParam<StressCase> {
protected:
    void SetUp() override
    {
        const StressCase &c = GetParam();
        BOOT_ResetConfig();
        ASSERT_EQ(DF_SetUserStaMemSize(memtest::kStaSize), 0);
        ASSERT_EQ(DF_SetUserDlmMemSize(c.ptSize), 0);
        ASSERT_EQ(DF_SetMemDlmPageSize(c.pageSize), 0);
        ASSERT_EQ(DF_SetMemDlmMaxSliceSize(c.maxSlice), 0);
        // The previous task id is kept so TearDown can restore it.
        prevTid_ = _TSK_SetTaskID(DF_TID_MEM);
        ASSERT_EQ(MEM_ModuleInit(), 0);
        (void)_TSK_SetTaskID(DF_TID_MSG); // a framework task may use partition 1
        if (c.frameworkPt) {
            pt_ = 1;
        } else {
            ASSERT_EQ(DF_MemPtCreate(MEM_ARITH_DLM, 0, block_.get(), static_cast<u32>(block_.size()), &pt_), 0);
        }
        (void)log_.Take();
    }
    // The module and config are reset after each run, so the next setting starts a fresh module.
    void TearDown() override
    {
        _MEM_ResetForTest();
        BOOT_ResetConfig();
        (void)_TSK_SetTaskID(prevTid_);
    }
    MEM_PT_INFO_S &Info() { return g_pstMemPtInfo[pt_]; }
    DLM_PT_HEAD_S *Head() { return _DLM_GetPtHead(pt_); }

    arbtest::LogCapture log_;
    // The mapped region is sized from the parameter when the fixture is built, before SetUp runs.
    Mapped block_{GetParam().ptSize};
    byte pt_ = MEM_PT_INVALID;
    u32 prevTid_ = DF_TID_NONE;
};

TEST_P(MemDlmStressTest, RandomisedRunAgreesWithAModelAndGivesEverythingBack)
{
    const u32 maxSlice = GetParam().maxSlice;
    const u32 free0 = Info().uiFreeSize;
    // The chunk allocator's top size before any block is the baseline that everything must return
    // to.
    DLM_MSPACE_STAT_S stat0{};
    _DLM_MspaceStat(Info().pCtrl, &stat0);
    ASSERT_GT(stat0.ulTopSize, 0u);
    // A fixed seed makes every run repeat the same sequence of operations.
    std::mt19937 rng(20240611);
    // Keyed by address, so lower_bound gives the neighbours of a new block for the overlap checks.
    std::map<u8 *, LiveBlock> live;
    constexpr u32 kOps = 12000;
    // Sizes are 60% slices of 1 to maxSlice - 8 (at most maxSlice with the header), 30% chunks
    // starting just past the largest slice, and 10% chunks of 8000 to 67999.
    auto sizeOf = [&rng, maxSlice]() -> u32 {
        const u32 kind = rng() % 10;
        if (kind < 6) {
            return 1 + rng() % (maxSlice - 8); // slices
        }
        if (kind < 9) {
            return maxSlice - 7 + rng() % 8000; // chunk blocks
        }
        return 8000 + rng() % 60000;
    };
    // The pattern is checked before each free, so a block damaged by any other operation is
    // caught.
    auto release = [&](std::map<u8 *, LiveBlock>::iterator it) {
        CheckPattern(it->first, it->second);
        ASSERT_EQ(DF_MemFree(it->first), 0);
        live.erase(it);
    };
    for (u32 op = 0; op < kOps; ++op) {
        // The run allocates when nothing is live, or with even odds while fewer than 300 blocks
        // are live.
        if (live.empty() || (live.size() < 300 && rng() % 2 == 0)) {
            const u32 size = sizeOf();
            auto *p = static_cast<u8 *>(DF_MemAlloc(pt_, size));
            // A failed allocation counts as a full partition only with more than 50 blocks live.
            // One random block is then freed instead.
            if (p == nullptr) {
                // A full partition is fine; it must hold enough to make the run meaningful.
                ASSERT_GT(live.size(), 50u);
                release(std::next(live.begin(), static_cast<long>(rng() % live.size())));
                continue;
            }
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
            // The new block must end at or before the next live block and start at or after the
            // end of the previous one.
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                ASSERT_LE(p + size, next->first) << "overlaps the next live block";
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.size, p) << "overlaps the previous live block";
            }
            const LiveBlock b{size, static_cast<u8>(rng())};
            std::memset(p, b.fill, size);
            live.emplace(p, b);
        } else {
            release(std::next(live.begin(), static_cast<long>(rng() % live.size())));
        }
        // Fatal failures inside the helper and the lambda only leave those, so the run stops here.
        if (HasFatalFailure()) {
            return;
        }
    }
    // Every remaining block is freed in address order.
    while (!live.empty()) {
        release(live.begin());
        if (HasFatalFailure()) {
            return;
        }
    }
    // The slices this task keeps for reuse go back to their pages before the pages are counted.
    MEM_FlushThreadCache();
    // No chunk block may stay allocated once every block is freed.
    EXPECT_EQ(Head()->uiChunkBlkNum, 0u);
    EXPECT_EQ(Head()->uiChunkBlkSize, 0u);
    u32 cached = 0;
    u64 cachedBytes = 0; // a page's chunk may carry a remainder too small to split off
    // Each class may keep at most one empty page. cachedBytes adds up those pages' chunk sizes.
    for (u32 cls = 0; cls < DLM_CLASS_NUM; ++cls) {
        const DLM_PAGE_HEAD_S &h = Head()->astClassHead[cls];
        EXPECT_EQ(h.uiUsedNum, 0u) << cls;
        if (h.pNext != &h) {
            ++cached;
            cachedBytes += mspace_chunk_size(h.pNext);
            EXPECT_EQ(h.pNext->pNext, &h) << "more than one page kept for class " << cls;
        }
    }
    EXPECT_GT(cached, 10u);
    // Apart from 40 bytes for each cached page, the free size and the total are back at their
    // start.
    EXPECT_EQ(Info().uiFreeSize, free0 - 40 * cached);
    EXPECT_EQ(Info().uiTotalSize, free0 - 40 * cached);
    // Nothing but the cached pages is held by the chunk allocator.
    DLM_MSPACE_STAT_S stat{};
    _DLM_MspaceStat(Info().pCtrl, &stat);
    // The designated-victim, top and tree bytes plus the cached pages must add up to the starting
    // top size, so nothing else is held.
    EXPECT_EQ(stat.ulDvSize + stat.ulTopSize + stat.ulTreeBytes + cachedBytes, stat0.ulTopSize);
    // A run without bad input reports no damage (a full partition may be reported).
    const std::string text = log_.All();
    // None of these codes may appear anywhere in the run's log.
    for (const char *code : {"0x2003009", "0x200300a", "0x200300b", "0x2003004e", "0x2003004f", "0x20030052",
                             "0x20030038", "0x20030039", "0x2003003a", "0x2003003b"}) {
        EXPECT_EQ(text.find(std::string("ErrNo: ") + code), std::string::npos) << code;
    }
}

// Four settings cover the default user partition, partition 1, small slices with larger pages, and
// large pages with a 16 MiB partition. Each name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Settings, MemDlmStressTest,
                         ::testing::Values(StressCase{"default_user", 8192, 1024, false, 4u << 20},
                                           StressCase{"default_framework", 8192, 1024, true, 4u << 20},
                                           StressCase{"small_slices", 16384, 256, false, 4u << 20},
                                           StressCase{"large_pages", 65536, 4096, false, 16u << 20}),
                         [](const ::testing::TestParamInfo<StressCase> &param) { return param.param.name; });

} // namespace
