// Static partitions over page protection. Every call runs under the memory module's mutex.
#include "mem/stamem/df_stamem.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "mem/df_memory_private.h"

long g_lpagesize = 0;

namespace {

constexpr u32 kZeroPiece = 16u << 20;
constexpr u32 kMinPages = 4; // guard, header, guard and at least one more page

std::uintptr_t Addr(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

u64 PageSize()
{
    return static_cast<u64>(g_lpagesize);
}

u64 RoundUpPage(u64 v)
{
    return (v + PageSize() - 1) / PageSize() * PageSize();
}

// The page-aligned part of an area: start rounded up, length of the rest rounded down.
void AlignedPart(void *addr, u32 len, u8 **start, u64 *plen)
{
    const std::uintptr_t a = Addr(addr);
    const std::uintptr_t s = static_cast<std::uintptr_t>(RoundUpPage(a));
    const u64 skipped = s - a;
    *start = reinterpret_cast<u8 *>(s);
    *plen = skipped >= len ? 0 : (len - skipped) / PageSize() * PageSize();
}

// Makes the data pages of a block of want bytes at start readable and writable (the page behind
// them stays a guard page) and clears them unless they are known to read zero (clear false).
// start is page-aligned; avail bytes remain from it.
i32 GetValidAddr(u64 want, u8 *start, u64 avail, u8 **outAddr, u64 *outLen, bool clear = true)
{
    const u64 data = RoundUpPage(want);
    const u64 total = data + PageSize();
    if (avail < total) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_BLOCK, total, avail);
        return DF_ERR;
    }
    if (mprotect(start + data, PageSize(), PROT_NONE) != 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_PROTECT, start + data, PageSize(), errno);
        return DF_ERR;
    }
    if (mprotect(start, data, PROT_READ | PROT_WRITE) != 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_PROTECT, start, data, errno);
        return DF_ERR;
    }
    if (clear) {
        STAMEM_SetPtToZero(start, static_cast<u32>(data));
    }
    *outAddr = start;
    *outLen = total;
    return DF_OK;
}

} // namespace

void STAMEM_SetPtToZero(void *addr, u32 len)
{
    auto *p = static_cast<u8 *>(addr);
    while (len != 0) {
        const u32 piece = std::min(len, kZeroPiece);
        std::memset(p, 0, piece);
        p += piece;
        len -= piece;
    }
}

i32 CreateProtBlock(void *addr, u32 len, void **outAddr, u32 *outLen)
{
    u8 *start = nullptr;
    u64 plen = 0;
    AlignedPart(addr, len, &start, &plen);
    if (plen != 0 && mprotect(start, plen, PROT_NONE) != 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_PROTECT_AREA, start, plen, errno);
        return DF_ERR;
    }
    *outAddr = start;
    *outLen = static_cast<u32>(plen);
    return DF_OK;
}

i32 STAMEM_RegModInfo(void)
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_PAGESIZE_GET, pageSize);
        return DF_ERR;
    }
    g_lpagesize = pageSize;
    g_MemArithAPI[MEM_ARITH_STA] = MEM_ARITH_API_S{STAMEM_PtCreate, STAMEM_Alloc, STAMEM_Free};
    return DF_OK;
}

i32 STAMEM_PtCreate(u32 ucPtNo, u64 reserved, void *addr, u32 size)
{
    (void)reserved;
    const u64 minLen = kMinPages * PageSize();
    if (size <= minLen) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_TOO_SMALL, size);
        return DF_ERR;
    }
    // Checked before anything is protected, so a refused area is handed back as it came.
    u8 *start = nullptr;
    u64 plen = 0;
    AlignedPart(addr, size, &start, &plen);
    if (plen <= minLen) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_TOO_SMALL, size);
        return DF_ERR;
    }
    void *prot = nullptr;
    u32 protLen = 0;
    if (CreateProtBlock(addr, size, &prot, &protLen) != DF_OK) {
        return DF_ERR;
    }
    u8 *hdrPage = nullptr;
    u64 hdrLen = 0;
    if (GetValidAddr(sizeof(STAMEM_PT_HEAD_S), start + PageSize(), plen - PageSize(), &hdrPage, &hdrLen) != DF_OK) {
        (void)mprotect(start, plen, PROT_READ | PROT_WRITE);
        return DF_ERR;
    }
    auto *head = reinterpret_cast<STAMEM_PT_HEAD_S *>(hdrPage);
    head->uiMagic = STAMEM_MAGIC;
    head->uiAllocNum = 0;
    head->pNextAddr = hdrPage + hdrLen;
    head->uiRemainSize = static_cast<u32>(plen - PageSize() - hdrLen);
    MEM_PT_INFO_S &pt = g_pstMemPtInfo[ucPtNo];
    pt.pAddr = addr;
    pt.pCtrl = head;
    pt.uiSize = size;
    pt.uiTotalSize = head->uiRemainSize - STAMEM_BLK_HDR;
    pt.uiFreeSize = pt.uiTotalSize;
    pt.uiPieceNum = 1;
    pt.astPiece[0] = MEM_PIECE_S{addr, size};
    return DF_OK;
}

i32 STAMEM_Alloc(u32 tid, u32 ucPtNo, u32 *size, void **ptr)
{
    const u64 rounded = (u64{*size} + 3) & ~u64{3};
    const u64 want = rounded + STAMEM_BLK_HDR;
    if (want > UINT32_MAX) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_OVERFLOW, *size);
        return DF_ERR;
    }
    MEM_PT_INFO_S &pt = g_pstMemPtInfo[ucPtNo];
    auto *head = static_cast<STAMEM_PT_HEAD_S *>(pt.pCtrl);
    if (want > head->uiRemainSize) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_SHORTAGE, tid, want, head->uiRemainSize);
        return DF_ERR;
    }
    u8 *blk = nullptr;
    u64 len = 0;
    // Blocks are carved in order and never given back, so in a mapping of the module's own a new
    // block's pages have never been written: clearing them would only make every page resident
    // (a large static table would count in full before it is used).
    if (GetValidAddr(want, head->pNextAddr, head->uiRemainSize, &blk, &len, !MEM_PtIsOwnMap(ucPtNo)) != DF_OK) {
        return DF_ERR;
    }
    const u32 words[2] = {static_cast<u32>(len), MEM_BlockWord(ucPtNo, 1)};
    std::memcpy(blk, words, sizeof(words));
    head->pNextAddr = blk + len;
    head->uiRemainSize -= static_cast<u32>(len);
    pt.uiFreeSize = head->uiRemainSize > STAMEM_BLK_HDR ? head->uiRemainSize - STAMEM_BLK_HDR : 0;
    head->uiAllocNum += 1;
    *ptr = blk + STAMEM_BLK_HDR;
    *size = static_cast<u32>(rounded);
    return DF_OK;
}

i32 STAMEM_Free(u32 tid, u32 ucPtNo, void *ptr, u32 *size)
{
    (void)ucPtNo;
    (void)ptr;
    *size = 0;
    MEM_REPORT(DF_LOG_INFO, MEM_ERR_STA_FREE, tid);
    return DF_ERR;
}
