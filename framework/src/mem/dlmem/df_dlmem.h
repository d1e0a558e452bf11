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
#include <atomic>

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

// Slices a task freed, kept by the task for its next allocations of the same class so that the
// common allocate/free pair needs neither the module mutex nor a cache line another core writes.
// A cached slice carries the free state in its header (a second free is refused as for any free
// slice) and stays counted as in use by its page and by the partition's free size; the bytes a
// cache holds per partition are published for the usage figures, which add them back as free.
// The slices' addresses are kept in the cache, not in the slices, so that a write through a stale
// pointer can spoil a header (found when the slice is taken again) but never lead the cache astray.
// Only the partitions numbered below DLM_CACHE_PT_NUM have caches; a partition's bins are set up
// the first time the task frees one of its slices.
inline constexpr u32 DLM_CACHE_PT_NUM = 8;
inline constexpr u32 DLM_CACHE_BIN_MAX = 16; // a full bin gives the older half back
struct DLM_CACHE_BIN_S {
    u32 uiCount;
    u8 *apSlice[DLM_CACHE_BIN_MAX];
};

// Chunk blocks a task freed, kept the same way for its next chunk requests (most chunk requests
// repeat a handful of sizes). A cached block's header word carries the state DLM_BLK_CACHED, so
// a second free is refused as for a freed block. A request takes a cached block only when the
// chunk allocator could have given it that very chunk (size within DLM_MIN_SPLIT above the
// request's), so nothing about a block depends on where it came from. Bounded per task and
// partition by DLM_CHUNK_CACHE_MAX blocks and by DLM_CHUNK_CACHE_BYTES or a sixteenth of the
// partition, whichever is less.
inline constexpr u32 DLM_BLK_CACHED = 2;
inline constexpr u32 DLM_CHUNK_CACHE_MAX = 4;
inline constexpr u64 DLM_CHUNK_CACHE_BYTES = 256 * 1024;
struct DLM_CHUNK_BIN_S {
    u32 uiCount;
    u32 auiSize[DLM_CHUNK_CACHE_MAX]; // chunk sizes
    u8 *apBlk[DLM_CHUNK_CACHE_MAX];   // block starts (the header word), oldest first
    u64 ulBytes;
};

// A cache is its owner's, but a task whose request finds no room takes every other task's cache
// of that partition back (DLM_CacheTrim, DLM_ChunkCacheTrim) before it gives up, under the module
// mutex. The owner marks each use outside the mutex in uiHold and never waits for the mutex while
// it is set; a reclaimer marks the cache in uiReclaim and waits for uiHold to clear, and an owner
// that finds uiReclaim set goes the long way, under the mutex, and meets its cache drained. (Where
// the system offers no process-wide barrier, owner and reclaimer both take uiHold by exchange.)
struct DLM_THREAD_CACHE_S {
    DLM_CACHE_BIN_S *apBin[DLM_CACHE_PT_NUM];   // DLM_CLASS_NUM bins each, or null
    DLM_CHUNK_BIN_S astChunk[DLM_CACHE_PT_NUM];
    std::atomic<u64> aulBytes[DLM_CACHE_PT_NUM]; // changed by whoever holds the cache
    std::atomic<u32> uiEpoch;                   // module start the bins belong to; 0: none
    std::atomic<u32> uiHold;                    // 1 while the owner works on it outside the mutex
    std::atomic<u32> uiReclaim;                 // 1 while a reclaimer takes it back
    u32 uiLastPt;                               // partition of the last slice cached
    bool bRegistered;
    DLM_THREAD_CACHE_S *pNext;
};

// Without the mutex, on the owner's cache. Pop: a slice of the request's class, or false (empty
// bin, a request for a chunk, or a spoilt slice, which is then reported and left out). Push:
// false unless ptr is a sound slice in use of the partition; on true *cls names the bin, which
// must have had room (see DLM_CacheFull).
bool DLM_CachePop(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 uiSize, void **ptr);
bool DLM_CachePush(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, void *ptr, u32 *cls);
// Push into the partition of the last slice cached, when ptr lies in it; saves the owner lookup.
bool DLM_CachePushLast(DLM_THREAD_CACHE_S *tc, void *ptr);
// Under the mutex, after the owner took the slice *ptr for a request of uiSize bytes the long
// way: up to n more slices of that class, from the class's current page only (no new page, no
// report), join it. The owner keeps the one at the highest address in *ptr, farthest from the
// page header that every check reads; the others go into its cache, the next highest on top.
// Returns how many went into the cache.
u32 DLM_CacheRefill(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 uiSize, u32 n, void **ptr);
// Without the mutex: the class of the in-use slice ptr when its bin is full, else DLM_CLASS_NUM.
u32 DLM_CacheFull(const DLM_THREAD_CACHE_S *tc, u32 ucPtNo, const void *ptr);
// Under the mutex: gives the bin's oldest slices back to their pages until keep remain.
void DLM_CacheTrim(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 cls, u32 keep);
// Without the mutex. Pop: a cached block that the chunk allocator could have given a request of
// uiSize bytes, or false (none, a slice request, or a spoilt block, which is then reported and
// left out). Push: DLM_CHUNK_PUSH_OK when the block went into the bin; DLM_CHUNK_PUSH_NO when ptr
// is no sound chunk block in use of the partition or is larger than the bounds;
// DLM_CHUNK_PUSH_FULL when it would overfill the bin (its size
// then in *size, the block untouched).
bool DLM_ChunkCachePop(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 uiSize, void **ptr);
inline constexpr u32 DLM_CHUNK_PUSH_OK = 0;
inline constexpr u32 DLM_CHUNK_PUSH_NO = 1;
inline constexpr u32 DLM_CHUNK_PUSH_FULL = 2;
u32 DLM_ChunkCachePush(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, void *ptr, u32 *size);
// Under the mutex: the bin's oldest blocks back to the chunk allocator until at most keep remain
// and room more bytes fit the bounds.
void DLM_ChunkCacheTrim(DLM_THREAD_CACHE_S *tc, u32 ucPtNo, u32 keep, u32 room);
// Under the mutex: the task's cached blocks, of every partition, back.
void DLM_ChunkCacheFlush(DLM_THREAD_CACHE_S *tc);

// The bins' own memory, when the thread ends (after its slices went back, or were forgotten).
void DLM_CacheRelease(DLM_THREAD_CACHE_S *tc);

// The head of a created dynamic partition (tests and diagnostics).
DLM_PT_HEAD_S *_DLM_GetPtHead(u32 ucPtNo);
