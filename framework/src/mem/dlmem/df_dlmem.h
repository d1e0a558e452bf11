// Dynamic partitions: small requests from pages of equal slices in 86 size classes, larger ones
// straight from the chunk allocator (df_dlmalloc), which also supplies the pages.
//
// Partition memory:
//
//   addr (aligned up to 8 inside)
//   | partition head, 3488 bytes                 | chunk allocator region ............... |
//   | blk num | blk size | 87 list heads x 40    |  pages and chunk blocks                |
//
// Page (one chunk of page size + 40 bytes):
//
//   | page header, 40 bytes | slice | slice | ... | slice | unused rest |
//
// Slice (stride = class size rounded up to 8, so that every caller's area is 8-aligned):
//
//   | header word | 4 unused | caller's area (class size - 8) ............... |
//     header word: bits 0-3 0xE, 4-19 distance from the first slice in 4-byte units,
//                  20-27 state (0 free, 1 in use), 28-31 0x7
//   While free, the first 8 bytes of the caller's area chain the page's next free slice; the
//   last free slice chains to itself.
//
// Chunk block: | header word 0x5B,state,pt,0x5D | 4 bytes 0 | caller's area ... |
//
// Full pages are in no list; a page with a free slice is in its class list; pages found damaged
// go to the list of head 86 and are never used again. The last page of a class is kept as a cache
// when it empties. Freeing needs only the address: the header word tells a slice from a chunk
// block and names its state, so double and stray frees are refused.
#pragma once

#include <array>

#include "df_types.h"

inline constexpr u32 DLM_PAGE_MAGIC = 0x3C50483Eu;
inline constexpr u32 DLM_CLASS_NUM = 86;
inline constexpr u32 DLM_DAMAGED_HEAD = 86;
inline constexpr u32 DLM_HEAD_NUM = 87;
inline constexpr u32 DLM_PT_HEAD_SIZE = 3488;
inline constexpr u32 DLM_PAGE_HEAD_SIZE = 40;
inline constexpr u32 DLM_SIZE_MAP_LEN = 1025;
inline constexpr u32 DLM_SLICE_HDR = 8;
inline constexpr u32 DLM_BLK_HDR = 8;
inline constexpr u32 DLM_MIN_PT_EXTRA = 4488; // smallest partition: largest slice + this
inline constexpr u32 DLM_SLICE_MASK = 0xF000000Fu;
inline constexpr u32 DLM_SLICE_PATTERN = 0x7000000Eu;

struct DLM_PAGE_HEAD_S {
    u32 uiMagic;
    u32 uiClass;
    u32 uiSliceNum; // in a list head: slices in all pages of the class
    u32 uiUsedNum;  // in a list head: slices in use in the class
    u8 *pFreeSlice;
    DLM_PAGE_HEAD_S *pNext;
    DLM_PAGE_HEAD_S *pPrev;
};
static_assert(sizeof(DLM_PAGE_HEAD_S) == DLM_PAGE_HEAD_SIZE);
static_assert(offsetof(DLM_PAGE_HEAD_S, uiClass) == 4);
static_assert(offsetof(DLM_PAGE_HEAD_S, uiSliceNum) == 8);
static_assert(offsetof(DLM_PAGE_HEAD_S, uiUsedNum) == 12);
static_assert(offsetof(DLM_PAGE_HEAD_S, pFreeSlice) == 16);
static_assert(offsetof(DLM_PAGE_HEAD_S, pNext) == 24);
static_assert(offsetof(DLM_PAGE_HEAD_S, pPrev) == 32);

struct DLM_PT_HEAD_S {
    u32 uiChunkBlkNum;
    u32 uiChunkBlkSize;
    DLM_PAGE_HEAD_S astClassHead[DLM_HEAD_NUM];
};
static_assert(sizeof(DLM_PT_HEAD_S) == DLM_PT_HEAD_SIZE);
static_assert(offsetof(DLM_PT_HEAD_S, astClassHead) == 8);

// Size classes and the map from size / 4 to the smallest class that holds it.
extern const std::array<u16, DLM_CLASS_NUM> g_usDlmTypetoSize;
extern const std::array<u8, DLM_SIZE_MAP_LEN> g_ucDlmSizetoType;
// Bytes a slice of the class occupies in its page.
u32 DLM_SliceStride(u32 cls);

i32 DLM_RegModInfo(u32 pageSize, u32 maxSliceSize);
i32 DLM_PtCreate(u32 ucPtNo, u64 reserved, void *addr, u32 size);
i32 DLM_Alloc(u32 tid, u32 ucPtNo, u32 *size, void **ptr);
i32 DLM_Free(u32 tid, u32 ucPtNo, void *ptr, u32 *size);
u32 DLM_AllocSlice(u32 ucPtNo, u32 *size, void **ptr);
DLM_PAGE_HEAD_S *DLM_AllocPage(u32 ucPtNo, u32 cls);
u32 DLM_FreeSlice(u32 ucPtNo, void *ptr, u32 *size);

// The head of a created dynamic partition (tests and diagnostics).
DLM_PT_HEAD_S *_DLM_GetPtHead(u32 ucPtNo);
