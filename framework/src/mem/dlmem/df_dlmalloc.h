// Chunk allocator of a dynamic partition: a best-fit allocator of boundary-tagged chunks over one
// fixed region, with tree bins only (no small bins), a designated victim (dv) and a top chunk.
//
// Region:
//
//   base (aligned to 8)
//   | state chunk, 944 bytes | chunks ... | top chunk ............ | top foot, 120 bytes |
//
// Chunk (all fields 8 bytes):
//
//   chunk -> +-----------+ prev_foot  size of the previous chunk while that one is free
//            | uiMagic   | 0xFBADBEEF in every chunk, in use or free
//            | head      | size | CINUSE (2) | PINUSE (1)
//            | fd, bk    | list of free chunks of equal size
//            | child[2]  | tree children
//            | parent    | tree parent (the bin slot for a root)
//            | index     | tree bin
//   mem   -> +-----------+ caller's area (72 bytes in); its last 8 bytes are the next
//            |   ...     | chunk's prev_foot
//
// The tree links lie in front of the caller's area, so a caller that writes only inside its area
// cannot break them. Every chunk reached is checked for its magic; damage is reported and the
// damaged part is cut off (abandoned) instead of stopping the process. No lock: the memory
// module's mutex covers every call.
#pragma once

#include "df_types.h"

inline constexpr u64 DLM_CHUNK_MAGIC = 0xFBADBEEFull;
inline constexpr u64 DLM_PINUSE = 1;
inline constexpr u64 DLM_CINUSE = 2;
inline constexpr u32 DLM_CHUNK_HDR = 72;      // chunk start to caller's area
inline constexpr u32 DLM_CHUNK_OVERHEAD = 64; // the caller's area may use the next prev_foot
inline constexpr u32 DLM_MIN_SPLIT = 256;     // smallest remainder split off; smallest chunk
inline constexpr u32 DLM_TOP_FOOT = 120;
inline constexpr u32 DLM_STATE_CHUNK = 944;
inline constexpr u32 DLM_TREEBIN_NUM = 32;
inline constexpr u32 DLM_TREEBIN_SHIFT = 8;
inline constexpr u32 DLM_NO_FIT = 0xdeadbeef; // a chosen tree chunk whose size does not add up

struct DLM_CHUNK_S {
    u64 prev_foot;
    u64 uiMagic;
    u64 head;
    DLM_CHUNK_S *fd;
    DLM_CHUNK_S *bk;
    DLM_CHUNK_S *child[2];
    DLM_CHUNK_S *parent;
    u64 index;
};
static_assert(sizeof(DLM_CHUNK_S) == DLM_CHUNK_HDR);
static_assert(offsetof(DLM_CHUNK_S, uiMagic) == 8);
static_assert(offsetof(DLM_CHUNK_S, head) == 16);
static_assert(offsetof(DLM_CHUNK_S, fd) == 24);
static_assert(offsetof(DLM_CHUNK_S, bk) == 32);
static_assert(offsetof(DLM_CHUNK_S, child) == 40);
static_assert(offsetof(DLM_CHUNK_S, parent) == 56);
static_assert(offsetof(DLM_CHUNK_S, index) == 64);

// The allocator's state: the caller's area of the state chunk.
struct DLM_MSTATE_S {
    u32 smallmap; // kept for the layout; there are no small bins
    u32 treemap;
    u64 dvsize;
    u64 topsize;
    char *least_addr; // start of the state chunk: the lowest chunk address
    DLM_CHUNK_S *dv;
    DLM_CHUNK_S *top;
    u64 magic;
    char *seg_base; // the region as given
    u64 seg_size;
    DLM_CHUNK_S *treebins[DLM_TREEBIN_NUM];
    DLM_CHUNK_S *smallbins[66]; // initialised, never used
    u64 reserved[2];
};
static_assert(sizeof(DLM_MSTATE_S) == DLM_STATE_CHUNK - DLM_CHUNK_HDR);

// A state pointer, or null unless 1064 < capacity < 2^64 - 4096 - 1064.
void *create_mspace_with_base(void *base, u64 capacity);
// The caller's area of a chunk of at least bytes, or null (the region never grows).
void *mspace_malloc(void *msp, u64 bytes);
// 0 when the chunk went back; 1 when mem is null or is not a valid chunk in use (left alone).
i32 mspace_free(void *msp, void *mem);
// Size of the chunk a request of bytes is given at least (a remainder below DLM_MIN_SPLIT may
// make it larger); 0 when no chunk can hold it.
u64 mspace_request_chunk_size(u64 bytes);
// Without the lock, by the holder of a chunk in use: its size when mem looks like a chunk in use
// of the region (magic, in-use bit, size within the region), else 0. Reads only what no other
// call changes while the chunk is in use; the lock's holders write its in-use bits atomically.
u64 mspace_inuse_chunk_size(const void *msp, const void *mem);
// Size of the chunk whose caller's area is mem (read from head, 56 bytes before mem).
u64 mspace_chunk_size(const void *mem);

// Diagnostics for tests: bytes in the dv, the top and the tree bins; number of free chunks.
struct DLM_MSPACE_STAT_S {
    u64 ulDvSize;
    u64 ulTopSize;
    u64 ulTreeBytes;
    u64 ulTreeChunks;
};
void _DLM_MspaceStat(void *msp, DLM_MSPACE_STAT_S *stat);
