// Memory partitions: registry and allocation front.
//
// A partition is one contiguous area handed to the module once and managed by one of two
// algorithms: dynamic (pages of slices plus a chunk allocator, mem/dlmem) or static (blocks in
// order behind guard pages, never returned, mem/stamem). The front finds the owner of a freed
// address from the address alone, so callers only ever name a partition when they allocate.
//
//   DF_MemAlloc(pt, n) --+-- debug hook set? --> hook alloc --> algorithm alloc
//                        +-- otherwise ---------------------> algorithm alloc
//   DF_MemFree(p) -- owner = MEM_GetPtNo(p) --> (hook) free --> algorithm free
//
// One mutex serialises every create, allocate and free over all partitions, including the work
// of the algorithms and of the debugging layer; the algorithms take no lock of their own. The one
// exception is the common pair: a task frees a slice into its own small cache, and its next
// allocation of that class takes it back, both without the mutex (see DLM_THREAD_CACHE_S).
//
// Errors are 0x2003xxxx codes, reported through MEM_ReportError as one log record each.
#pragma once

#include "df_types.h"

using byte = u8;

enum MEM_ARITH_E : u32 {
    MEM_ARITH_DLM = 0, // dynamic partition
    MEM_ARITH_STA = 1, // static partition
    MEM_ARITH_BUTT = 2,
};

inline constexpr u32 MEM_PIECE_MAX = 8;
inline constexpr u32 MEM_PT_SYS_STA = 0; // the framework's static partition
inline constexpr u32 MEM_PT_SYS_DLM = 1; // the framework's dynamic partition
inline constexpr u32 MEM_PT_SYS_NUM = 2;
inline constexpr u32 MEM_PT_MIN_SIZE = 65536; // smallest block DF_MemPtCreate accepts
inline constexpr byte MEM_PT_INVALID = 255;
// Bytes the memory debugging layer adds to every block: DF_MemAlloc (header and guard mark), and
// DF_MemAlloc_F, which also records the caller's source position. Partitions are sized for them.
inline constexpr u32 MEM_BLOCK_OVERHEAD = 136;
inline constexpr u32 MEM_BLOCK_OVERHEAD_F = 160;

// Error codes (the table g_MemErrorInfo describes each; only the ones the code raises are named).
enum : u32 {
    MEM_ERR_INIT_MUTEX = 0x20030001,
    MEM_ERR_LOCK = 0x20030002,
    MEM_ERR_UNLOCK = 0x20030003,
    MEM_ERR_MALLOC_TABLE = 0x20030004,
    MEM_ERR_MODULE_STARTED = 0x20030008,
    MEM_ERR_PAGESIZE = 0x20030009,
    MEM_ERR_MAXSLICE = 0x2003000a,
    MEM_ERR_MALLOC_PT = 0x2003000b,
    MEM_ERR_NOT_STARTED = 0x2003000c,
    MEM_ERR_PTNO_NULL = 0x2003000d,
    MEM_ERR_ADDR_NULL = 0x2003000e,
    MEM_ERR_PT_TOO_MANY = 0x2003000f,
    MEM_ERR_CONFLICT = 0x20030010,
    MEM_ERR_ARITH = 0x20030011,
    MEM_ERR_SIZE_SMALL = 0x20030015,
    MEM_ERR_MSPACE_CREATE = 0x20030016,
    MEM_ERR_ALLOC_ZERO = 0x2003001a,
    MEM_ERR_PTNO_INVALID = 0x2003001b,
    MEM_ERR_PT_UNINSTALLED = 0x2003001c,
    MEM_ERR_TID_ALLOC = 0x2003001d,
    MEM_ERR_TID_FREE = 0x20030020,
    MEM_ERR_DLM_SHORTAGE = 0x20030036,
    MEM_ERR_CHUNK_FREED = 0x20030038,
    MEM_ERR_SLICE_FREED = 0x20030039,
    MEM_ERR_NOT_USER = 0x2003003a,
    MEM_ERR_CHUNK_FREE_FAIL = 0x2003003b,
    MEM_ERR_NOT_MANAGED = 0x2003003d,
    MEM_ERR_PAGE_ALLOC = 0x2003004d,
    MEM_ERR_PAGE_DAMAGED = 0x2003004e,
    MEM_ERR_SLICE_DAMAGED = 0x2003004f,
    MEM_ERR_FREE_PAGE_DAMAGED = 0x20030052,
    MEM_ERR_PAGE_SHORTAGE = 0x20030055,
    MEM_ERR_STA_TOO_SMALL = 0x20030081,
    MEM_ERR_PAGESIZE_GET = 0x20030082,
    MEM_ERR_STA_OVERFLOW = 0x20030084,
    MEM_ERR_STA_SHORTAGE = 0x20030085,
    MEM_ERR_STA_FREE = 0x20030089,
    MEM_ERR_STA_BLOCK = 0x20030090,
    MEM_ERR_STA_PROTECT = 0x20030091,
    MEM_ERR_STA_PROTECT_AREA = 0x20030092,
};

// Algorithm operations. Sizes are in/out: the request on entry, the bytes taken or given back on
// return.
using MEM_PT_CREATE_PF = i32 (*)(u32 ucPtNo, u64 reserved, void *addr, u32 size);
using MEM_PT_ALLOC_PF = i32 (*)(u32 tid, u32 ucPtNo, u32 *size, void **ptr);
using MEM_PT_FREE_PF = i32 (*)(u32 tid, u32 ucPtNo, void *ptr, u32 *size);

struct MEM_PIECE_S {
    void *pAddr;
    u32 uiSize;
};

struct MEM_PT_INFO_S {
    u32 eArith;
    void *pAddr;
    void *pCtrl;
    u32 uiSize;
    u32 uiTotalSize;
    u32 uiFreeSize;
    u32 uiPieceNum;
    MEM_PIECE_S astPiece[MEM_PIECE_MAX];
    u32 uiUsed;
    MEM_PT_ALLOC_PF pfnAlloc;
    MEM_PT_FREE_PF pfnFree;
};

struct MEM_DLM_CFG_S {
    u32 uiPageSize;
    u32 uiMaxSliceSize;
};

struct MEM_ARITH_API_S {
    MEM_PT_CREATE_PF pfnCreate;
    MEM_PT_ALLOC_PF pfnAlloc;
    MEM_PT_FREE_PF pfnFree;
};

// Installed by the memory debugging layer; it wraps every partition's own operations.
struct MEM_DBG_FUNC_S {
    i32 (*pfnConfig)(u32 ucPtNo);
    i32 (*pfnAlloc)(u32 tid, byte ucPtNo, u32 *size, void **ptr, const char *file, u32 line, const char *func);
    i32 (*pfnFree)(u32 tid, byte ucPtNo, void *ptr, u32 *size, const char *file, u32 line, const char *func);
};

struct MEM_ERROR_INFO_S {
    u32 uiErrNo;
    const char *pcDesc;
};
inline constexpr u32 MEM_ERROR_INFO_NUM = 82;

extern MEM_PT_INFO_S *g_pstMemPtInfo;
extern MEM_DLM_CFG_S *g_pstDlmCfgInfo;
extern MEM_ARITH_API_S g_MemArithAPI[MEM_ARITH_BUTT];
extern const MEM_DBG_FUNC_S *g_pMemMDbgFuncLib;
extern const MEM_ERROR_INFO_S g_MemErrorInfo[MEM_ERROR_INFO_NUM];

// Public calls. DF_MemPtCreate: 0 or -1; the caller's block stays the caller's and must outlive
// every use of the partition (there is no delete).
i32 DF_MemPtCreate(u32 eArith, u64 reserved, void *pAddr, u32 uiSize, byte *pucPtNo);
void *DF_MemAlloc(byte ucPtNo, u32 uiSize);
void *DF_MemAlloc_F(byte ucPtNo, u32 uiSize, const char *file, u32 line, const char *func);
i32 DF_MemFree(void *p);
i32 DF_MemFree_F(void *p, const char *file, u32 line, const char *func);
void DF_ShowMemInfo(void);
// Gives the slices the calling task keeps for reuse back to their partitions (a task that goes
// idle for long, or before its figures are checked). A task's slices also go back when its
// thread ends.
void MEM_FlushThreadCache(void);
// What the blocks in use of partition ucPtNo hold: neither the slices parked in the tasks' caches
// nor the headers of the pages that slices are cut from count, so the figure goes back to where
// it was once every block taken since is freed. 0 for a partition that does not exist.
u32 MEM_GetPtUsedSize(byte ucPtNo);

// Between framework modules.
u32 MEM_GetPtNo(void *p, byte *pucPtNo);
i32 Mem_IsInPtManager(byte ucPtNo, void *p);
i32 MEM_ModuleInit(void);
i32 MEM_RegMemPtInfo(byte ucPtNo, u32 uiSize, void *pAddr, u32 eArith);
i32 MEM_PartInit(void);
void MEM_ShowUsage(void);
void MEM_PrintStack(void);
i32 GetCurrentCallStack(u32 depth, void **frames, u32 *count);
u32 MEM_backtrace(void **frames, u32 depth);
void MEM_ReportError(u32 level, const char *file, u32 line, const char *func, u32 errNo, u32 paraLen,
                     const void *para);
const char *MEM_GetErrorDesc(u32 errNo);
i32 MEM_MemSoftdbg(u32 argc, char **argv);

