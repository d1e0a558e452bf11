// Dynamic partitions: pages of slices over the chunk allocator. Every call runs under the memory
// module's mutex.
//
// Nothing found in partition memory is trusted before it is checked: page pointers must lie in
// the region and carry the page magic, slices must sit on their page's slice grid with a matching
// header, and list neighbours must point back before a page is unlinked. What fails a check is
// reported and taken out of use; nothing is repaired and nothing outside the partition is read.
#include "mem/dlmem/df_dlmem.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/df_config.h"
#include "mem/df_memory_private.h"
#include "mem/dlmem/df_dlmalloc.h"
#include "taskid/df_taskid.h"

namespace {

using Page = DLM_PAGE_HEAD_S;

constexpr u32 kSliceStateShift = 20;
constexpr u32 kSliceStateMask = 0xFFu << kSliceStateShift;
constexpr u32 kSliceDistShift = 4;
constexpr u32 kSliceDistMask = 0xFFFFu;
constexpr u32 kStateFree = 0;
constexpr u32 kStateUsed = 1;
constexpr u32 kMaxAllocRounds = 64;     // damage found while allocating: pages cut per call
constexpr u32 kNeitherSearchWords = 128; // how far a stray free looks back for a header
constexpr u32 kNeitherDumpLen = 1024;

constexpr std::array<u32, 6> kPageSizes = {8192, 16384, 32768, 65536, 131072, 262144};
constexpr std::array<u32, 5> kMaxSliceSizes = {256, 512, 1024, 2048, 4096};

constexpr std::array<u16, DLM_CLASS_NUM> MakeTypeToSize()
{
    std::array<u16, DLM_CLASS_NUM> t{};
    u32 i = 0;
    for (; i < 47; ++i) {
        t[i] = static_cast<u16>(12 + 4 * i);
    }
    for (u32 k = 40; k >= 2; --k, ++i) {
        t[i] = static_cast<u16>((8192 / k) & ~3u);
    }
    return t;
}

constexpr std::array<u16, DLM_CLASS_NUM> kTypeToSize = MakeTypeToSize();

constexpr std::array<u8, DLM_SIZE_MAP_LEN> MakeSizeToType()
{
    std::array<u8, DLM_SIZE_MAP_LEN> m{};
    for (u32 i = 0; i < DLM_SIZE_MAP_LEN; ++i) {
        const u32 want = 4 * i < 12 ? 12 : 4 * i;
        u32 cls = 0;
        while (kTypeToSize[cls] < want) {
            ++cls;
        }
        m[i] = static_cast<u8>(cls);
    }
    return m;
}

// Each slice is placed on an 8-byte grid: callers keep pointers and 64-bit values in their blocks,
// and a free slice's chain (8 bytes) must not reach into the next slice's header.
constexpr std::array<u16, DLM_CLASS_NUM> MakeStride()
{
    std::array<u16, DLM_CLASS_NUM> s{};
    for (u32 i = 0; i < DLM_CLASS_NUM; ++i) {
        s[i] = static_cast<u16>((kTypeToSize[i] + 7u) & ~7u);
    }
    return s;
}

constexpr std::array<u16, DLM_CLASS_NUM> kStride = MakeStride();

// off / stride by a multiply: exact for every offset inside a page (below 2^18), since the error
// of the rounded-up reciprocal stays far below 1 / stride.
constexpr u32 kRecipShift = 40;
constexpr std::array<u64, DLM_CLASS_NUM> MakeRecip()
{
    std::array<u64, DLM_CLASS_NUM> r{};
    for (u32 i = 0; i < DLM_CLASS_NUM; ++i) {
        r[i] = (u64{1} << kRecipShift) / kStride[i] + 1;
    }
    return r;
}
constexpr std::array<u64, DLM_CLASS_NUM> kRecip = MakeRecip();

constexpr bool RecipExact()
{
    for (u32 i = 0; i < DLM_CLASS_NUM; ++i) {
        for (u32 off = 0; off < 262144; off += kStride[i] / 2) {
            if (((u64{off} * kRecip[i]) >> kRecipShift) != off / kStride[i]) {
                return false;
            }
        }
    }
    return true;
}

static_assert(kTypeToSize[0] == 12 && kTypeToSize[46] == 196);
static_assert(kTypeToSize[47] == 204 && kTypeToSize[48] == 208 && kTypeToSize[49] == 212 && kTypeToSize[50] == 220);
static_assert(kTypeToSize[55] == 256 && kTypeToSize[67] == 408 && kTypeToSize[79] == 1024);
static_assert(kTypeToSize[81] == 1364 && kTypeToSize[82] == 1636 && kTypeToSize[84] == 2728);
static_assert(kTypeToSize[85] == 4096);
static_assert(MakeSizeToType()[0] == 0 && MakeSizeToType()[3] == 0 && MakeSizeToType()[4] == 1);
static_assert(MakeSizeToType()[254] == 79 && MakeSizeToType()[256] == 79 && MakeSizeToType()[257] == 80);
static_assert(MakeSizeToType()[1024] == 85);
static_assert(RecipExact());

// Everything a call needs about one partition, taken from the tables once.
struct DlmCtx {
    MEM_PT_INFO_S *pt;
    DLM_PT_HEAD_S *head;
    void *ms;
    std::uintptr_t lo;     // first byte of the chunk region
    std::uintptr_t hi;     // end of the partition memory
    std::uintptr_t pageLo; // a whole page fits at pageLo .. pageLo + pageSpan
    std::uintptr_t pageSpan;
    u32 pageSize;
    u32 ptNo;
};

std::uintptr_t Addr(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

DLM_PT_HEAD_S *HeadAt(void *addr)
{
    return reinterpret_cast<DLM_PT_HEAD_S *>((Addr(addr) + 7u) & ~std::uintptr_t{7});
}

// One context per partition number, set when the partition is created.
DlmCtx g_astDlmCtx[MEM_PT_INVALID] = {};

void SetCtx(u32 ptNo)
{
    MEM_PT_INFO_S *pt = &g_pstMemPtInfo[ptNo];
    DLM_PT_HEAD_S *head = HeadAt(pt->pAddr);
    const std::uintptr_t lo = Addr(head) + DLM_PT_HEAD_SIZE;
    const std::uintptr_t hi = Addr(pt->pAddr) + pt->uiSize;
    const u32 pageSize = g_pstDlmCfgInfo[ptNo].uiPageSize;
    const std::uintptr_t pageBytes = DLM_PAGE_HEAD_SIZE + pageSize;
    // When no page fits the partition, no address passes (pageLo - 1 is odd, span 0).
    const bool fits = hi - lo >= pageBytes;
    g_astDlmCtx[ptNo] = DlmCtx{pt, head, pt->pCtrl, lo, hi, fits ? lo : lo - 1, fits ? hi - pageBytes - lo : 0,
                               pageSize, ptNo};
}

const DlmCtx &CtxOf(u32 ptNo)
{
    return g_astDlmCtx[ptNo];
}

u32 LoadU32(std::uintptr_t a)
{
    u32 v;
    std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof(v));
    return v;
}

void StoreU32(std::uintptr_t a, u32 v)
{
    std::memcpy(reinterpret_cast<void *>(a), &v, sizeof(v));
}

u8 *LoadChain(const u8 *slice)
{
    u8 *next;
    std::memcpy(static_cast<void *>(&next), slice + DLM_SLICE_HDR, sizeof(next));
    return next;
}

void StoreChain(u8 *slice, const u8 *next)
{
    std::memcpy(slice + DLM_SLICE_HDR, static_cast<const void *>(&next), sizeof(next));
}

u32 SliceWord(u32 dist, u32 state)
{
    return DLM_SLICE_PATTERN | ((dist & kSliceDistMask) << kSliceDistShift) | (state << kSliceStateShift);
}

bool IsHead(const DlmCtx &c, const Page *p)
{
    const std::uintptr_t a = Addr(p);
    const std::uintptr_t first = Addr(&c.head->astClassHead[0]);
    return a >= first && a <= Addr(&c.head->astClassHead[DLM_HEAD_NUM - 1]) &&
           (a - first) % sizeof(Page) == 0;
}

// A page header that may be read: aligned, with a whole page inside the region, with the page
// magic and a known class.
bool PageOk(const DlmCtx &c, const Page *p)
{
    const std::uintptr_t a = Addr(p);
    return a - c.pageLo <= c.pageSpan && (a & 7u) == 0 && p->uiMagic == DLM_PAGE_MAGIC && p->uiClass < DLM_CLASS_NUM;
}

bool LinkOk(const DlmCtx &c, const Page *p)
{
    return IsHead(c, p) || PageOk(c, p);
}

u8 *FirstSlice(Page *p)
{
    return reinterpret_cast<u8 *>(p) + DLM_PAGE_HEAD_SIZE;
}

// Whether s lies on the slice grid of page p (a page that passed PageOk), as one of its slices;
// its offset from the first slice is stored through off.
bool SliceOnGrid(const DlmCtx &c, Page *p, const u8 *s, u32 *off)
{
    const std::uintptr_t o = Addr(s) - Addr(FirstSlice(p));
    if (o >= c.pageSize) {
        return false;
    }
    const u32 stride = kStride[p->uiClass];
    const u64 index = (o * kRecip[p->uiClass]) >> kRecipShift;
    *off = static_cast<u32>(o);
    return index * stride == o && index < p->uiSliceNum;
}

// The header word a slice at offset off of its page carries in the given state.
u32 SliceWordAt(u32 off, u32 state)
{
    return DLM_SLICE_PATTERN | (off << (kSliceDistShift - 2)) | (state << kSliceStateShift);
}

// Whether s is a sound slice of p in the given state: on the grid, with the header that names it.
bool SliceIs(const DlmCtx &c, Page *p, const u8 *s, u32 state)
{
    u32 off = 0;
    return SliceOnGrid(c, p, s, &off) && LoadU32(Addr(s)) == SliceWordAt(off, state);
}

// Whether s is a slice of p with a header naming it, in any state.
bool SliceHeaderOk(const DlmCtx &c, Page *p, const u8 *s)
{
    u32 off = 0;
    return SliceOnGrid(c, p, s, &off) && (LoadU32(Addr(s)) & ~kSliceStateMask) == SliceWordAt(off, 0);
}

// Takes p out of its list when both neighbours are sound and point back at it.
bool UnlinkPage(const DlmCtx &c, Page *p)
{
    Page *prev = p->pPrev;
    Page *next = p->pNext;
    if (!LinkOk(c, prev) || !LinkOk(c, next) || prev->pNext != p || next->pPrev != p) {
        return false;
    }
    prev->pNext = next;
    next->pPrev = prev;
    p->pNext = nullptr;
    p->pPrev = nullptr;
    return true;
}

// Cuts the front of a class list: walking back from the head over sound pages, the last one
// reached becomes the head's next. The damaged page (or stop) and anything behind it are dropped.
void CutListFront(const DlmCtx &c, Page *head, const Page *stop)
{
    Page *last = head;
    Page *x = head->pPrev;
    const u64 bound = (c.hi - c.lo) / c.pageSize + 2;
    for (u64 n = 0; n < bound && x != head && x != stop && PageOk(c, x); ++n) {
        last = x;
        x = x->pPrev;
    }
    head->pNext = last;
    last->pPrev = head;
    if (last == head) {
        head->pPrev = head;
    }
}

void AppendDamaged(const DlmCtx &c, Page *p)
{
    Page *dh = &c.head->astClassHead[DLM_DAMAGED_HEAD];
    Page *tail = dh->pPrev;
    if (!LinkOk(c, tail) || tail->pNext != dh) {
        tail = dh; // the list itself is broken: start it afresh with this page
        dh->pNext = dh;
    }
    p->pPrev = tail;
    p->pNext = dh;
    tail->pNext = p;
    dh->pPrev = p;
}

void InitHead(Page *h, u32 index)
{
    h->uiMagic = DLM_PAGE_MAGIC;
    h->uiClass = index;
    h->uiSliceNum = 0;
    h->uiUsedNum = 0;
    h->pFreeSlice = nullptr;
    h->pNext = h;
    h->pPrev = h;
}

// The bytes a slice search reports when a page's free slice is not sound: one slice from the
// nearest sound header at or below s (or the first slice).
u8 *SearchBackForSlice(const DlmCtx &c, Page *p, u8 *s)
{
    u8 *first = FirstSlice(p);
    const u32 stride = kStride[p->uiClass];
    const u32 num = std::min(p->uiSliceNum, c.pageSize / stride); // the count may be damaged too
    if (num == 0) {
        return first;
    }
    u8 *last = first + static_cast<std::uintptr_t>(num - 1) * stride;
    u8 *x = last;
    if (Addr(s) >= Addr(first) && Addr(s) <= Addr(last)) {
        x = first + (Addr(s) - Addr(first)) / stride * stride;
    }
    while (x != first && !SliceHeaderOk(c, p, x)) {
        x -= stride;
    }
    return x;
}

u32 AllocChunkBlock(const DlmCtx &c, u32 n, u32 *size, void **ptr)
{
    void *blk = mspace_malloc(c.ms, n);
    if (blk == nullptr) {
        return MEM_ERR_DLM_SHORTAGE;
    }
    const u32 csize = static_cast<u32>(mspace_chunk_size(blk));
    StoreU32(Addr(blk), MEM_BlockWord(c.ptNo, kStateUsed));
    StoreU32(Addr(blk) + 4, 0);
    c.pt->uiFreeSize -= csize;
    c.head->uiChunkBlkNum += 1;
    c.head->uiChunkBlkSize += csize;
    *ptr = static_cast<u8 *>(blk) + DLM_BLK_HDR;
    *size = csize;
    return 0;
}

i32 FreeChunkBlock(const DlmCtx &c, u32 tid, void *ptr, u32 w, u32 *size)
{
    if (((w >> 16) & 0xFFu) != kStateUsed) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_CHUNK_FREED, tid, c.ptNo, ptr);
        return DF_ERR;
    }
    void *blk = static_cast<u8 *>(ptr) - DLM_BLK_HDR;
    const u32 csize = static_cast<u32>(mspace_chunk_size(blk));
    // The chunk allocator checks the chunk before it writes anything; the header's state is
    // cleared only once the chunk is really back, so a refused free leaves the block as it was.
    // The pattern stays, so that a second free of the block is recognised as such.
    if (((w >> 8) & 0xFFu) != c.ptNo || mspace_free(c.ms, blk) != 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_CHUNK_FREE_FAIL, tid, c.ptNo, ptr);
        return DF_ERR;
    }
    StoreU32(Addr(blk), MEM_BlockWord(c.ptNo, kStateFree));
    c.pt->uiFreeSize += csize;
    c.head->uiChunkBlkNum -= 1;
    c.head->uiChunkBlkSize -= csize;
    *size = csize;
    return DF_OK;
}

// A free of an address without a recognisable header: report where the nearest header lies.
void ReportNotUser(const DlmCtx &c, u32 tid, void *ptr)
{
    (void)tid;
    const std::uintptr_t lo = Addr(c.pt->pAddr);
    const std::uintptr_t a = Addr(ptr);
    std::uintptr_t at = std::min(a >= lo + 12 ? a - 12 : lo, c.hi - 4);
    u32 passed = 0;
    bool found = false;
    for (; passed < kNeitherSearchWords; ++passed) {
        const u32 w = LoadU32(at);
        if ((w & DLM_SLICE_MASK) == DLM_SLICE_PATTERN || (w & MEM_BLK_MASK) == MEM_BLK_PATTERN) {
            found = true;
            break;
        }
        if (at < lo + 4) {
            break;
        }
        at -= 4;
    }
    MEM_PrintStack();
    u64 len = found ? 8 + 8 * u64{passed} : kNeitherDumpLen;
    len = std::min<u64>(len, c.hi - at);
    MEM_REPORT_DUMP(DF_LOG_INFO, MEM_ERR_NOT_USER, reinterpret_cast<const void *>(at), static_cast<u32>(len));
}

inline u32 AllocSliceIn(const DlmCtx &c, u32 *size, void **ptr);
inline u32 FreeSliceIn(const DlmCtx &c, void *ptr, u32 *size);

} // namespace

const std::array<u16, DLM_CLASS_NUM> g_usDlmTypetoSize = kTypeToSize;
const std::array<u8, DLM_SIZE_MAP_LEN> g_ucDlmSizetoType = MakeSizeToType();

u32 DLM_SliceStride(u32 cls)
{
    return cls < DLM_CLASS_NUM ? kStride[cls] : 0;
}

i32 DLM_RegModInfo(u32 pageSize, u32 maxSliceSize)
{
    bool pageOk = false;
    for (u32 v : kPageSizes) {
        pageOk = pageOk || v == pageSize;
    }
    if (!pageOk) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_PAGESIZE, pageSize);
        return DF_ERR;
    }
    bool sliceOk = false;
    for (u32 v : kMaxSliceSizes) {
        sliceOk = sliceOk || v == maxSliceSize;
    }
    if (!sliceOk) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_MAXSLICE, maxSliceSize);
        return DF_ERR;
    }
    for (u32 i = 0; i < g_uiMaxMemPtNum; ++i) {
        g_pstDlmCfgInfo[i].uiPageSize = pageSize;
        g_pstDlmCfgInfo[i].uiMaxSliceSize = maxSliceSize;
    }
    g_MemArithAPI[MEM_ARITH_DLM] = MEM_ARITH_API_S{DLM_PtCreate, DLM_Alloc, DLM_Free};
    return DF_OK;
}

i32 DLM_PtCreate(u32 ucPtNo, u64 reserved, void *addr, u32 size)
{
    (void)reserved;
    const u32 minSize = g_pstDlmCfgInfo[ucPtNo].uiMaxSliceSize + DLM_MIN_PT_EXTRA;
    if (size < minSize) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_SIZE_SMALL, size, ucPtNo, minSize);
        return DF_ERR;
    }
    // The head holds pointers: it starts on the next 8-byte boundary of the partition memory.
    DLM_PT_HEAD_S *head = HeadAt(addr);
    u8 *region = reinterpret_cast<u8 *>(head) + DLM_PT_HEAD_SIZE;
    const u64 regionSize = Addr(addr) + size - Addr(region);
    void *ms = create_mspace_with_base(region, regionSize);
    if (ms == nullptr) {
        MEM_REPORT(DF_LOG_ERROR, MEM_ERR_MSPACE_CREATE, region, regionSize, ucPtNo);
        return DF_ERR;
    }
    head->uiChunkBlkNum = 0;
    head->uiChunkBlkSize = 0;
    for (u32 i = 0; i < DLM_HEAD_NUM; ++i) {
        InitHead(&head->astClassHead[i], i);
    }
    MEM_PT_INFO_S &pt = g_pstMemPtInfo[ucPtNo];
    pt.pAddr = addr;
    pt.uiSize = size;
    pt.pCtrl = ms;
    pt.uiTotalSize = size - DLM_PT_HEAD_SIZE;
    pt.uiFreeSize = size - DLM_PT_HEAD_SIZE;
    pt.uiPieceNum = 1;
    pt.astPiece[0] = MEM_PIECE_S{addr, size};
    SetCtx(ucPtNo);
    return DF_OK;
}

DLM_PAGE_HEAD_S *DLM_AllocPage(u32 ucPtNo, u32 cls)
{
    const DlmCtx &c = CtxOf(ucPtNo);
    auto *p = static_cast<Page *>(mspace_malloc(c.ms, u64{c.pageSize} + DLM_PAGE_HEAD_SIZE));
    if (p == nullptr) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_PAGE_SHORTAGE, ucPtNo, nullptr);
        return nullptr;
    }
    const u32 stride = kStride[cls];
    const u32 num = c.pageSize / stride;
    p->uiMagic = DLM_PAGE_MAGIC;
    p->uiClass = cls;
    p->uiSliceNum = num;
    p->uiUsedNum = 0;
    p->pFreeSlice = FirstSlice(p);
    p->pNext = nullptr;
    p->pPrev = nullptr;
    u8 *s = FirstSlice(p);
    for (u32 i = 0; i < num; ++i, s += stride) {
        StoreU32(Addr(s), SliceWord(i * stride / 4, kStateFree));
        StoreChain(s, i + 1 < num ? s + stride : s);
    }
    c.pt->uiTotalSize -= DLM_PAGE_HEAD_SIZE;
    c.pt->uiFreeSize -= DLM_PAGE_HEAD_SIZE;
    return p;
}

u32 DLM_AllocSlice(u32 ucPtNo, u32 *size, void **ptr)
{
    return AllocSliceIn(CtxOf(ucPtNo), size, ptr);
}

namespace {

void TakeSlice(const DlmCtx &c, Page *head, Page *p, u8 *s, u32 cls, u32 *size, void **ptr)
{
    p->uiUsedNum += 1;
    head->uiUsedNum += 1;
    StoreU32(Addr(s), LoadU32(Addr(s)) | (kStateUsed << kSliceStateShift));
    c.pt->uiFreeSize -= kTypeToSize[cls];
    *ptr = s + DLM_SLICE_HDR;
    *size = kTypeToSize[cls];
}

// The whole procedure: new pages, the last free slice of a page, and damage found on the way.
__attribute__((noinline)) u32 AllocSliceSlow(const DlmCtx &c, u32 cls, u32 *size, void **ptr)
{
    const u32 ucPtNo = c.ptNo;
    Page *head = &c.head->astClassHead[cls];
    for (u32 round = 0; round < kMaxAllocRounds; ++round) {
        if (head->pNext == head) {
            Page *fresh = DLM_AllocPage(ucPtNo, cls);
            if (fresh == nullptr) {
                MEM_REPORT(DF_LOG_INFO, MEM_ERR_PAGE_ALLOC, ucPtNo, c.pageSize + DLM_PAGE_HEAD_SIZE);
                return MEM_ERR_PAGE_ALLOC;
            }
            head->uiSliceNum += fresh->uiSliceNum;
            fresh->pNext = head;
            fresh->pPrev = head;
            head->pNext = fresh;
            head->pPrev = fresh;
        }
        Page *p = head->pNext;
        if (!PageOk(c, p) || p->uiClass != cls) {
            MEM_REPORT(DF_LOG_INFO, MEM_ERR_PAGE_DAMAGED, ucPtNo, p);
            CutListFront(c, head, p);
            continue;
        }
        u8 *s = p->pFreeSlice;
        if (!SliceIs(c, p, s, kStateFree)) {
            u8 *at = SearchBackForSlice(c, p, s);
            MEM_REPORT_DUMP(DF_LOG_ERROR, MEM_ERR_SLICE_DAMAGED, at, kStride[cls]);
            if (!UnlinkPage(c, p)) {
                CutListFront(c, head, p);
                p->pNext = nullptr;
                p->pPrev = nullptr;
            }
            AppendDamaged(c, p);
            continue;
        }
        u8 *chain = LoadChain(s);
        if (chain == s) {
            // The page's last free slice: the page leaves the list while full.
            p->pFreeSlice = nullptr;
            if (!UnlinkPage(c, p)) {
                CutListFront(c, head, p);
                p->pNext = nullptr;
                p->pPrev = nullptr;
            }
        } else {
            p->pFreeSlice = chain;
        }
        TakeSlice(c, head, p, s, cls, size, ptr);
        return 0;
    }
    MEM_REPORT(DF_LOG_INFO, MEM_ERR_PAGE_DAMAGED, ucPtNo, head);
    return MEM_ERR_PAGE_DAMAGED;
}

// The common case inline: the first page of the class has a sound free slice that is not its
// last one. Everything else goes through the whole procedure.
inline u32 AllocSliceIn(const DlmCtx &c, u32 *size, void **ptr)
{
    const u32 n = *size;
    const u32 cls = g_ucDlmSizetoType[n < 12 ? 3 : n / 4];
    Page *head = &c.head->astClassHead[cls];
    Page *p = head->pNext;
    if (p != head && PageOk(c, p) && p->uiClass == cls) [[likely]] {
        u8 *s = p->pFreeSlice;
        if (SliceIs(c, p, s, kStateFree)) [[likely]] {
            u8 *chain = LoadChain(s);
            if (chain != s) [[likely]] {
                p->pFreeSlice = chain;
                TakeSlice(c, head, p, s, cls, size, ptr);
                return 0;
            }
        }
    }
    return AllocSliceSlow(c, cls, size, ptr);
}

} // namespace

i32 DLM_Alloc(u32 tid, u32 ucPtNo, u32 *size, void **ptr)
{
    const u64 n64 = ((u64{*size} + 3) & ~u64{3}) + DLM_SLICE_HDR;
    if (n64 > UINT32_MAX) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_DLM_SHORTAGE, tid, ucPtNo, *size, 0, 0);
        *size = 0;
        return DF_ERR;
    }
    const u32 n = static_cast<u32>(n64);
    u32 code;
    const DlmCtx &c = CtxOf(ucPtNo);
    if (n <= g_pstDlmCfgInfo[ucPtNo].uiMaxSliceSize) {
        u32 got = n;
        code = AllocSliceIn(c, &got, ptr);
        if (code == 0) {
            *size = got;
            return DF_OK;
        }
    } else {
        code = AllocChunkBlock(c, n, size, ptr);
        if (code == 0) {
            return DF_OK;
        }
    }
    MEM_REPORT(DF_LOG_INFO, code, tid, ucPtNo, n, g_pstMemPtInfo[ucPtNo].uiFreeSize, (u64{n} + 71) & ~u64{7});
    *size = 0;
    return DF_ERR;
}

u32 DLM_FreeSlice(u32 ucPtNo, void *ptr, u32 *size)
{
    return FreeSliceIn(CtxOf(ucPtNo), ptr, size);
}

namespace {

// An empty page goes back to the chunk allocator unless it is the only page of its class list
// (a page of the damaged list always goes back).
__attribute__((noinline)) void ReleaseIfEmpty(const DlmCtx &c, Page *head, Page *p)
{
    if (p->uiUsedNum == 0 && !(p->pNext == head && p->pPrev == head) && UnlinkPage(c, p)) {
        head->uiSliceNum -= p->uiSliceNum;
        p->uiMagic = 0; // stale pointers into the released page fail the page check
        if (mspace_free(c.ms, p) == 0) {
            c.pt->uiTotalSize += DLM_PAGE_HEAD_SIZE;
            c.pt->uiFreeSize += DLM_PAGE_HEAD_SIZE;
        }
    }
}

// A free into a full page (it joins the front of its class list again) or into a page whose
// free list is empty for another reason.
__attribute__((noinline)) void FreeSliceEdge(const DlmCtx &c, Page *head, Page *p, u8 *s)
{
    if (p->uiUsedNum == p->uiSliceNum && p->pNext == nullptr && p->pPrev == nullptr) {
        Page *first = head->pNext;
        if (!LinkOk(c, first) || first->pPrev != head) {
            CutListFront(c, head, nullptr);
            first = head->pNext;
        }
        p->pNext = first;
        p->pPrev = head;
        first->pPrev = p;
        head->pNext = p;
        StoreChain(s, s);
    } else {
        StoreChain(s, p->pFreeSlice != nullptr ? p->pFreeSlice : s);
    }
    p->pFreeSlice = s;
    p->uiUsedNum -= 1;
    head->uiUsedNum -= 1;
    ReleaseIfEmpty(c, head, p);
}

inline u32 FreeSliceIn(const DlmCtx &c, void *ptr, u32 *size)
{
    u8 *s = static_cast<u8 *>(ptr) - DLM_SLICE_HDR;
    const u32 w = LoadU32(Addr(s));
    const u64 back = u64{(w >> kSliceDistShift) & kSliceDistMask} * 4 + DLM_PAGE_HEAD_SIZE;
    auto *p = reinterpret_cast<Page *>(Addr(s) - back);
    // The page is checked before anything is written: an address whose header word only looks
    // like a slice (inside someone's data) must not be changed.
    u32 off = 0;
    if (!PageOk(c, p) || !SliceOnGrid(c, p, s, &off) || p->uiUsedNum == 0) [[unlikely]] {
        MEM_REPORT(DF_LOG_ERROR, MEM_ERR_FREE_PAGE_DAMAGED, c.ptNo, p, ptr);
        return MEM_ERR_FREE_PAGE_DAMAGED;
    }
    StoreU32(Addr(s), w & ~kSliceStateMask);
    const u32 cls = p->uiClass;
    Page *head = &c.head->astClassHead[cls];
    if (p->uiUsedNum != p->uiSliceNum && p->pFreeSlice != nullptr) [[likely]] {
        StoreChain(s, p->pFreeSlice);
        p->pFreeSlice = s;
        p->uiUsedNum -= 1;
        head->uiUsedNum -= 1;
        if (p->uiUsedNum == 0 && !(p->pNext == head && p->pPrev == head)) [[unlikely]] {
            ReleaseIfEmpty(c, head, p);
        }
    } else {
        FreeSliceEdge(c, head, p, s);
    }
    c.pt->uiFreeSize += kTypeToSize[cls];
    *size = kTypeToSize[cls];
    return 0;
}

} // namespace

i32 DLM_Free(u32 tid, u32 ucPtNo, void *ptr, u32 *size)
{
    *size = 0;
    const DlmCtx &c = CtxOf(ucPtNo);
    const std::uintptr_t a = Addr(ptr);
    // Every block this algorithm hands out is 8-aligned and lies behind its 8-byte header.
    if ((a & 7u) != 0 || a < c.lo + DLM_SLICE_HDR || a >= c.hi) {
        ReportNotUser(c, tid, ptr);
        return DF_ERR;
    }
    const u32 w = LoadU32(a - DLM_SLICE_HDR);
    if ((w & DLM_SLICE_MASK) == DLM_SLICE_PATTERN) {
        if (((w & kSliceStateMask) >> kSliceStateShift) != kStateUsed) {
            MEM_REPORT(DF_LOG_INFO, MEM_ERR_SLICE_FREED, tid, ucPtNo, ptr);
            return DF_ERR;
        }
        if (FreeSliceIn(c, ptr, size) != 0) {
            *size = 0;
            return DF_ERR;
        }
        return DF_OK;
    }
    if ((w & MEM_BLK_MASK) == MEM_BLK_PATTERN) {
        return FreeChunkBlock(c, tid, ptr, w, size);
    }
    ReportNotUser(c, tid, ptr);
    return DF_ERR;
}

namespace {

// A cached slice whose header no longer reads "free slice": something wrote to it after it was
// freed. It is reported and left out for good (still counted as in use, so its page stays).
__attribute__((noinline, cold)) void ReportSpoiltSlice(const DlmCtx &c, u8 *s, u32 cls)
{
    MEM_REPORT_DUMP(DF_LOG_ERROR, MEM_ERR_SLICE_DAMAGED, s,
                    static_cast<u32>(std::min<std::uintptr_t>(kStride[cls], c.hi - Addr(s))));
}

bool CachedHeaderOk(const u8 *s)
{
    return (LoadU32(Addr(s)) & (DLM_SLICE_MASK | kSliceStateMask)) == DLM_SLICE_PATTERN;
}

void AddHeld(DLM_THREAD_CACHE_S *tc, u32 ptNo, i64 delta)
{
    const u64 held = tc->aulBytes[ptNo].load(std::memory_order_relaxed);
    tc->aulBytes[ptNo].store(held + static_cast<u64>(delta), std::memory_order_relaxed);
}

// The page of a slice in use, when ptr is one (checked as a free checks it); else null. Only what
// never changes while one of its slices is in use is read from the page: another task may be
// updating its counters under the mutex.
__attribute__((always_inline)) inline Page *InUseSlicePage(const DlmCtx &c, const void *ptr)
{
    const std::uintptr_t a = Addr(ptr);
    if ((a & 7u) != 0 || a < c.lo + DLM_SLICE_HDR || a >= c.hi) {
        return nullptr;
    }
    const u8 *s = static_cast<const u8 *>(ptr) - DLM_SLICE_HDR;
    const u32 w = LoadU32(Addr(s));
    if ((w & (DLM_SLICE_MASK | kSliceStateMask)) != (DLM_SLICE_PATTERN | (kStateUsed << kSliceStateShift))) {
        return nullptr;
    }
    auto *p = reinterpret_cast<Page *>(Addr(s) - (u64{(w >> kSliceDistShift) & kSliceDistMask} * 4 + DLM_PAGE_HEAD_SIZE));
    u32 off = 0;
    return PageOk(c, p) && SliceOnGrid(c, p, s, &off) ? p : nullptr;
}

} // namespace

bool DLM_CachePop(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 uiSize, void **ptr)
{
    DLM_CACHE_BIN_S *bins = tc->apBin[ucPtNo];
    const u64 n = ((u64{uiSize} + 3) & ~u64{3}) + DLM_SLICE_HDR;
    if (bins == nullptr || n > g_pstDlmCfgInfo[ucPtNo].uiMaxSliceSize) {
        return false;
    }
    const u32 cls = g_ucDlmSizetoType[n < 12 ? 3 : n / 4];
    DLM_CACHE_BIN_S &bin = bins[cls];
    if (bin.uiCount == 0) {
        return false;
    }
    bin.uiCount -= 1;
    u8 *s = bin.apSlice[bin.uiCount];
    AddHeld(tc, ucPtNo, -i64{kTypeToSize[cls]});
    if (!CachedHeaderOk(s)) [[unlikely]] {
        ReportSpoiltSlice(CtxOf(ucPtNo), s, cls);
        return false;
    }
    StoreU32(Addr(s), LoadU32(Addr(s)) | (kStateUsed << kSliceStateShift));
    *ptr = s + DLM_SLICE_HDR;
    return true;
}

u32 DLM_CacheFull(const DLM_THREAD_CACHE_S *tc, u32 ucPtNo, const void *ptr)
{
    const DLM_CACHE_BIN_S *bins = tc->apBin[ucPtNo];
    const Page *p = bins != nullptr ? InUseSlicePage(CtxOf(ucPtNo), ptr) : nullptr;
    return p != nullptr && bins[p->uiClass].uiCount >= DLM_CACHE_BIN_MAX ? p->uiClass : DLM_CLASS_NUM;
}

bool DLM_CachePush(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, void *ptr, u32 *cls)
{
    DLM_CACHE_BIN_S *bins = tc->apBin[ucPtNo];
    if (bins == nullptr) {
        bins = static_cast<DLM_CACHE_BIN_S *>(std::calloc(DLM_CLASS_NUM, sizeof(DLM_CACHE_BIN_S)));
        if (bins == nullptr) {
            return false;
        }
        tc->apBin[ucPtNo] = bins;
    }
    const Page *p = InUseSlicePage(CtxOf(ucPtNo), ptr);
    if (p == nullptr) {
        return false;
    }
    const u32 k = p->uiClass;
    DLM_CACHE_BIN_S &bin = bins[k];
    if (bin.uiCount >= DLM_CACHE_BIN_MAX) {
        return false;
    }
    u8 *s = static_cast<u8 *>(ptr) - DLM_SLICE_HDR;
    StoreU32(Addr(s), LoadU32(Addr(s)) & ~kSliceStateMask);
    bin.apSlice[bin.uiCount] = s;
    bin.uiCount += 1;
    AddHeld(tc, ucPtNo, kTypeToSize[k]);
    tc->uiLastPt = ucPtNo;
    *cls = k;
    return true;
}

u32 DLM_CacheRefill(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 uiSize, u32 n, void **ptr)
{
    const u64 want = ((u64{uiSize} + 3) & ~u64{3}) + DLM_SLICE_HDR;
    if (n == 0 || want > g_pstDlmCfgInfo[ucPtNo].uiMaxSliceSize) {
        return 0;
    }
    constexpr u32 kMax = DLM_CACHE_BIN_MAX;
    void *taken[kMax];
    n = std::min(n, kMax);
    const DlmCtx &c = CtxOf(ucPtNo);
    const u32 cls = g_ucDlmSizetoType[want < 12 ? 3 : want / 4];
    Page *head = &c.head->astClassHead[cls];
    u32 got = 0;
    // The fast path of an allocation only: a page's last free slice, a damaged slice or an empty
    // list end the run, and the next request takes its own way.
    while (got < n) {
        Page *p = head->pNext;
        if (p == head || !PageOk(c, p) || p->uiClass != cls) {
            break;
        }
        u8 *s = p->pFreeSlice;
        if (!SliceIs(c, p, s, kStateFree)) {
            break;
        }
        u8 *chain = LoadChain(s);
        if (chain == s) {
            break;
        }
        p->pFreeSlice = chain;
        u32 size = 0;
        TakeSlice(c, head, p, s, cls, &size, &taken[got]);
        ++got;
    }
    if (got == 0) {
        return 0;
    }
    std::sort(taken, taken + got, [](const void *a, const void *b) { return Addr(a) < Addr(b); });
    if (Addr(taken[got - 1]) > Addr(*ptr)) {
        std::swap(*ptr, taken[got - 1]);
        std::sort(taken, taken + got, [](const void *a, const void *b) { return Addr(a) < Addr(b); });
    }
    u32 cached = 0;
    for (u32 i = 0; i < got; ++i) {
        u32 k = 0;
        if (DLM_CachePush(tc, ucPtNo, taken[i], &k)) {
            ++cached;
        } else {
            u32 size = 0;
            (void)FreeSliceIn(c, taken[i], &size);
        }
    }
    return cached;
}

bool DLM_CachePushLast(DLM_THREAD_CACHE_S *tc, void *ptr)
{
    const u32 pt = tc->uiLastPt;
    if (pt >= DLM_CACHE_PT_NUM || tc->apBin[pt] == nullptr) {
        return false;
    }
    const DlmCtx &c = CtxOf(pt);
    if (Addr(ptr) - c.lo >= c.hi - c.lo) {
        return false;
    }
    const Page *p = InUseSlicePage(c, ptr);
    if (p == nullptr) {
        return false;
    }
    DLM_CACHE_BIN_S &bin = tc->apBin[pt][p->uiClass];
    if (bin.uiCount >= DLM_CACHE_BIN_MAX) {
        return false;
    }
    u8 *s = static_cast<u8 *>(ptr) - DLM_SLICE_HDR;
    StoreU32(Addr(s), LoadU32(Addr(s)) & ~kSliceStateMask);
    bin.apSlice[bin.uiCount] = s;
    bin.uiCount += 1;
    AddHeld(tc, pt, kTypeToSize[p->uiClass]);
    return true;
}

void DLM_CacheTrim(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 cls, u32 keep)
{
    DLM_CACHE_BIN_S *bins = tc->apBin[ucPtNo];
    if (bins == nullptr || bins[cls].uiCount <= keep) {
        return;
    }
    const DlmCtx &c = CtxOf(ucPtNo);
    DLM_CACHE_BIN_S &bin = bins[cls];
    const u32 give = bin.uiCount - keep;
    for (u32 i = 0; i < give; ++i) {
        u8 *s = bin.apSlice[i];
        if (!CachedHeaderOk(s)) {
            ReportSpoiltSlice(c, s, cls);
            continue;
        }
        u32 size = 0;
        (void)FreeSliceIn(c, s + DLM_SLICE_HDR, &size); // reports a page found damaged
    }
    std::memmove(static_cast<void *>(&bin.apSlice[0]), static_cast<const void *>(&bin.apSlice[give]), keep * sizeof(u8 *));
    bin.uiCount = keep;
    AddHeld(tc, ucPtNo, -static_cast<i64>(u64{give} * kTypeToSize[cls]));
}

void DLM_CacheRelease(DLM_THREAD_CACHE_S *tc)
{
    for (DLM_CACHE_BIN_S *&bins : tc->apBin) {
        std::free(bins);
        bins = nullptr;
    }
}

namespace {

// The most a task keeps cached of partition c.
u64 ChunkCacheBound(const DlmCtx &c)
{
    return std::min<u64>(DLM_CHUNK_CACHE_BYTES, (c.hi - c.lo) / 16);
}

void DropChunkEntry(DLM_CHUNK_BIN_S &bin, u32 i)
{
    bin.ulBytes -= bin.auiSize[i];
    for (u32 k = i + 1; k < bin.uiCount; ++k) {
        bin.apBlk[k - 1] = bin.apBlk[k];
        bin.auiSize[k - 1] = bin.auiSize[k];
    }
    bin.uiCount -= 1;
}

__attribute__((noinline, cold)) void ReportSpoiltBlock(const DlmCtx &c, const u8 *blk)
{
    MEM_REPORT_DUMP(DF_LOG_ERROR, MEM_ERR_SLICE_DAMAGED, blk,
                    static_cast<u32>(std::min<std::uintptr_t>(64, c.hi - Addr(blk))));
}

} // namespace

bool DLM_ChunkCachePop(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 uiSize, void **ptr)
{
    DLM_CHUNK_BIN_S &bin = tc->astChunk[ucPtNo];
    if (bin.uiCount == 0) {
        return false;
    }
    const u64 n = ((u64{uiSize} + 3) & ~u64{3}) + DLM_BLK_HDR;
    if (n <= g_pstDlmCfgInfo[ucPtNo].uiMaxSliceSize) {
        return false;
    }
    const u64 need = mspace_request_chunk_size(n);
    for (u32 i = bin.uiCount; i-- > 0;) {
        if (bin.auiSize[i] < need || bin.auiSize[i] - need >= DLM_MIN_SPLIT) {
            continue;
        }
        u8 *blk = bin.apBlk[i];
        const u32 size = bin.auiSize[i];
        DropChunkEntry(bin, i);
        AddHeld(tc, ucPtNo, -i64{size});
        const DlmCtx &c = CtxOf(ucPtNo);
        if (LoadU32(Addr(blk)) != MEM_BlockWord(ucPtNo, DLM_BLK_CACHED) || mspace_inuse_chunk_size(c.ms, blk) != size)
            [[unlikely]] {
            ReportSpoiltBlock(c, blk);
            return false;
        }
        StoreU32(Addr(blk), MEM_BlockWord(ucPtNo, kStateUsed));
        *ptr = blk + DLM_BLK_HDR;
        return true;
    }
    return false;
}

u32 DLM_ChunkCachePush(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, void *ptr, u32 *size32)
{
    const DlmCtx &c = CtxOf(ucPtNo);
    const std::uintptr_t a = Addr(ptr);
    if ((a & 7u) != 0 || a < c.lo + DLM_BLK_HDR || a >= c.hi) {
        return DLM_CHUNK_PUSH_NO;
    }
    u8 *blk = static_cast<u8 *>(ptr) - DLM_BLK_HDR;
    if (LoadU32(Addr(blk)) != MEM_BlockWord(ucPtNo, kStateUsed)) {
        return DLM_CHUNK_PUSH_NO;
    }
    const u64 size = mspace_inuse_chunk_size(c.ms, blk);
    if (size == 0 || size > ChunkCacheBound(c)) {
        return DLM_CHUNK_PUSH_NO;
    }
    DLM_CHUNK_BIN_S &bin = tc->astChunk[ucPtNo];
    *size32 = static_cast<u32>(size);
    if (bin.uiCount >= DLM_CHUNK_CACHE_MAX || bin.ulBytes + size > ChunkCacheBound(c)) {
        return DLM_CHUNK_PUSH_FULL;
    }
    StoreU32(Addr(blk), MEM_BlockWord(ucPtNo, DLM_BLK_CACHED));
    bin.apBlk[bin.uiCount] = blk;
    bin.auiSize[bin.uiCount] = static_cast<u32>(size);
    bin.uiCount += 1;
    bin.ulBytes += size;
    AddHeld(tc, ucPtNo, static_cast<i64>(size));
    return DLM_CHUNK_PUSH_OK;
}

void DLM_ChunkCacheTrim(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 keep, u32 room)
{
    DLM_CHUNK_BIN_S &bin = tc->astChunk[ucPtNo];
    const DlmCtx &c = CtxOf(ucPtNo);
    while (bin.uiCount > keep || (bin.uiCount != 0 && bin.ulBytes + room > ChunkCacheBound(c))) {
        u8 *blk = bin.apBlk[0];
        const u32 size = bin.auiSize[0];
        DropChunkEntry(bin, 0);
        AddHeld(tc, ucPtNo, -i64{size});
        if (LoadU32(Addr(blk)) != MEM_BlockWord(ucPtNo, DLM_BLK_CACHED)) {
            ReportSpoiltBlock(c, blk); // left out for good, still counted as in use
            continue;
        }
        const u32 used = MEM_BlockWord(ucPtNo, kStateUsed);
        StoreU32(Addr(blk), used);
        u32 freed = 0;
        (void)FreeChunkBlock(c, DF_GetTaskID(), blk + DLM_BLK_HDR, used, &freed); // reports a refusal
    }
}

void DLM_ChunkCacheFlush(DLM_THREAD_CACHE_S *tc)
{
    for (u32 pt = 0; pt < DLM_CACHE_PT_NUM; ++pt) {
        DLM_ChunkCacheTrim(tc, pt, 0, 0);
    }
}

DLM_PT_HEAD_S *_DLM_GetPtHead(u32 ucPtNo)
{
    return HeadAt(g_pstMemPtInfo[ucPtNo].pAddr);
}
