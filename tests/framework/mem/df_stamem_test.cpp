// Static partitions: blocks in order behind guard pages, never freed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "mem/df_memory.h"
#include "mem/stamem/df_stamem.h"
#include "mem_test_util.h"

namespace {

using memtest::Err;
using memtest::Mapped;
using memtest::Readable;

u32 Page()
{
    return static_cast<u32>(sysconf(_SC_PAGESIZE));
}

class MemStaticTest : public memtest::MemModuleTest {
protected:
    void SetUp() override
    {
        memtest::MemModuleTest::SetUp();
        memtest::WithoutDebugLayer();
        ASSERT_NE(block_.get(), nullptr);
        pt_ = CreatePt(MEM_ARITH_STA, block_);
        ASSERT_EQ(pt_, 2);
        (void)log_.Take();
    }
    STAMEM_PT_HEAD_S *Head() { return static_cast<STAMEM_PT_HEAD_S *>(g_pstMemPtInfo[pt_].pCtrl); }

    // Sixty-four pages plus 100 bytes, so the length is not a page multiple. Creation protects
    // only whole pages: with 4096-byte pages, (262244 / 4096) * 4096 = 262144 bytes, 64 pages.
    Mapped block_{64u * 4096u + 100u};
    byte pt_ = MEM_PT_INVALID;
};

TEST_F(MemStaticTest, CreationLeavesOnlyTheHeaderPageAccessible)
{
    const u32 p = Page();
    u8 *base = block_.get();
    EXPECT_EQ(Head()->uiMagic, STAMEM_MAGIC);
    EXPECT_EQ(Head()->uiAllocNum, 0u);
    // Layout: a guard page at base, the header page at base + p, a second guard at base + 2p, and
    // blocks from base + 3p. With 64 pages the remainder is 61 pages, and the total size is a
    // further 8 bytes less for a block header.
    EXPECT_EQ(reinterpret_cast<u8 *>(Head()), base + p);
    EXPECT_EQ(Head()->pNextAddr, base + 3 * p);
    const u32 protLen = static_cast<u32>((block_.size() / p) * p);
    EXPECT_EQ(Head()->uiRemainSize, protLen - 3 * p);
    EXPECT_EQ(g_pstMemPtInfo[pt_].uiTotalSize, protLen - 3 * p - 8);
    EXPECT_FALSE(Readable(base));
    EXPECT_TRUE(Readable(base + p));
    EXPECT_FALSE(Readable(base + 2 * p));
    EXPECT_FALSE(Readable(base + 3 * p));
}

TEST_F(MemStaticTest, BlocksTakeTheirDataPagesPlusOneGuardPage)
{
    const u32 p = Page();
    struct Case {
        u32 req;
        u32 pages; // data pages
    };
    // p - 8 plus the 8-byte block header fills one page exactly, and p - 7 spills one byte into a
    // second. 3p plus the header needs four data pages. Each block also takes one guard page.
    const Case cases[] = {{1, 1}, {p - 8, 1}, {p - 7, 2}, {3 * p, 4}};
    for (const Case &c : cases) {
        u8 *next = Head()->pNextAddr;
        const u32 remain = Head()->uiRemainSize;
        auto *blk = static_cast<u8 *>(DF_MemAlloc(pt_, c.req));
        ASSERT_NE(blk, nullptr) << c.req;
        // The caller's pointer sits right after an 8-byte header. Its first word is the block
        // length in bytes, guard page included. Its second word is the expected constant with the
        // partition number ORed into bits 8 to 15.
        EXPECT_EQ(blk, next + 8) << c.req;
        const u32 len = (c.pages + 1) * p;
        u32 words[2];
        std::memcpy(words, next, sizeof(words));
        EXPECT_EQ(words[0], len) << c.req;
        EXPECT_EQ(words[1], 0x5B01005Du | (u32{pt_} << 8)) << c.req;
        EXPECT_EQ(Head()->pNextAddr, next + len) << c.req;
        EXPECT_EQ(Head()->uiRemainSize, remain - len) << c.req;
        EXPECT_EQ(g_pstMemPtInfo[pt_].uiFreeSize, remain - len - 8) << c.req;
        // The whole of the last data page is usable; the page behind it is not.
        std::memset(blk, 0x77, c.req);
        // The header lies inside the first data page, so the caller's area ends exactly at the end
        // of the last data page, with nothing left over.
        next[c.pages * p - 1] = 0x77;
        EXPECT_FALSE(Readable(next + c.pages * p)) << c.req;
    }
    EXPECT_EQ(Head()->uiAllocNum, 4u);
}

TEST_F(MemStaticTest, ARequestBeyondTheRemainderIsRefusedAndChangesNothing)
{
    u8 *next = Head()->pNextAddr;
    const u32 remain = Head()->uiRemainSize;
    EXPECT_EQ(DF_MemAlloc(pt_, remain), nullptr);
    EXPECT_TRUE(log_.Take().find(Err(0x20030085)) != std::string::npos);
    // Fits the count but not the rounding to pages plus a guard page.
    EXPECT_EQ(DF_MemAlloc(pt_, remain - 8), nullptr);
    EXPECT_TRUE(log_.Take().find(Err(0x20030090)) != std::string::npos);
    EXPECT_EQ(Head()->pNextAddr, next);
    EXPECT_EQ(Head()->uiRemainSize, remain);
    EXPECT_NE(DF_MemAlloc(pt_, remain - Page() - 8), nullptr);
}

TEST_F(MemStaticTest, FreeIsAlwaysRefused)
{
    auto *blk = static_cast<u8 *>(DF_MemAlloc(pt_, 64));
    ASSERT_NE(blk, nullptr);
    blk[0] = 9;
    u32 size = 77;
    // The free routine clears the reported size and refuses, and the public free refuses too. The
    // block's contents stay as they were.
    EXPECT_EQ(STAMEM_Free(DF_TID_MAIN, pt_, blk, &size), -1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(DF_MemFree(blk), -1);
    EXPECT_TRUE(log_.Contains(Err(0x20030089)));
    EXPECT_EQ(blk[0], 9);
}

TEST_F(MemStaticTest, AnAreaOfFourPagesOrLessIsRefusedAndStaysAccessible)
{
    const u32 p = Page();
    Mapped small(5u * p);
    ASSERT_NE(small.get(), nullptr);
    struct Case {
        u8 *addr;
        u32 size;
    };
    // 4 pages exactly; 5 pages minus a byte that start off a page boundary (4 whole pages inside).
    // (DF_MemPtCreate refuses such small blocks earlier; the algorithm is asked directly.)
    for (const Case &c : {Case{small.get(), 4 * p}, Case{small.get() + 4, 5 * p - 4}}) {
        // Partition slot 5 is passed straight to the algorithm. A refusal leaves its control
        // pointer null and no page protected, so all five pages stay readable.
        EXPECT_EQ(STAMEM_PtCreate(5, 0, c.addr, c.size), -1);
        EXPECT_EQ(g_pstMemPtInfo[5].pCtrl, nullptr);
        EXPECT_TRUE(log_.Take().find(Err(0x20030081)) != std::string::npos);
        for (u32 i = 0; i < 5; ++i) {
            EXPECT_TRUE(Readable(small.get() + i * p)) << i;
        }
    }
}

TEST_F(MemStaticTest, WritingOnePastTheDataPagesFaults)
{
    // The threadsafe style re-runs the test binary for the death check, so the child starts from a
    // freshly set-up fixture.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto *blk = static_cast<u8 *>(DF_MemAlloc(pt_, 100));
    ASSERT_NE(blk, nullptr);
    // A 100-byte block takes one data page, which starts at the header, 8 bytes before blk.
    u8 *pageEnd = blk - 8 + Page();
    pageEnd[-1] = 1; // the last byte of the data page is the caller's
    // The volatile store cannot be optimized away, and it lands on the guard page.
    EXPECT_DEATH({ *static_cast<volatile u8 *>(pageEnd) = 1; }, "");
}

} // namespace
