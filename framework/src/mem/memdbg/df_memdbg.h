// Memory debugging: always on, between the allocation front and every partition's algorithm.
//
// Each block carries a debug header in front of the caller's area U, laid out downwards from U,
// and with option bit 0 a guard mark right after the caller's size:
//
//   raw block ............................................................ U
//   | stack (80, bit 2) | func line file (24, bit 1) | time size tid (24, bit 0) | next prev | tag |
//                                                                  U - 48    U - 24  U - 8
//   U: | caller's area (size) | 5B 3A 29 3E | (bit 0: 8 bytes of room for the mark)
//
//   tag: u8 option bits, u8 partition, 4 unused bytes, u16 0
//
// Option bits per partition: 1 task id, size, time and guard mark; 2 source position; 4 call
// stack of 10 return addresses. A partition gets 7; an allocation without a source position
// drops bit 1 (5). Option 7 costs 160 bytes per block (152 in front), option 5 136 (128).
//
// Every block with options is linked into the list of its partition and allocating task. The
// lists are the one piece of state a task's own allocate/free pair shares with others (a free by
// another task, a scan), so each task's lists have a small lock of their own; the per-task slice
// caches of the front keep serving without the module mutex (see MEMDBG_RawSize and the
// attach/detach calls). Scans and listings take the module mutex and then the list locks.
#pragma once

#include <cstddef>

#include "df_types.h"
#include "mem/df_memory.h"

inline constexpr u32 MEMDBG_OPT_INFO = 1;  // task id, size, time, guard mark
inline constexpr u32 MEMDBG_OPT_POS = 2;   // file, line, function
inline constexpr u32 MEMDBG_OPT_STACK = 4; // call stack
inline constexpr u32 MEMDBG_OPT_ALL = 7;
inline constexpr u32 MEMDBG_OPT_NUM = 8;
inline constexpr u32 MEMDBG_CS_LAYER = 10;      // return addresses kept per block
inline constexpr u32 MEMDBG_CS_ROOM = 60;       // room for them in the report record
inline constexpr u32 MEMDBG_SCENE_LEN = 1024;   // bytes of a damaged block copied for the report
inline constexpr u32 MEMDBG_SCENE_ROOM = 1304;  // room for them in the report record
inline constexpr u32 MEMDBG_OUTPUT_LEN = 6000;  // report text buffer
inline constexpr u8 MEMDBG_GUARD[4] = {0x5B, 0x3A, 0x29, 0x3E};

// Report events (MEM_Report); anything above MEMDBG_EV_BAD_PARA counts as it.
enum : u32 {
    MEMDBG_EV_ALLOC_SUC = 0,
    MEMDBG_EV_FREE_SUC = 1,
    MEMDBG_EV_DAMAGE = 2,
    MEMDBG_EV_OVERWRITE = 3,
    MEMDBG_EV_LEAK = 4,
    MEMDBG_EV_ALLOC_FAIL = 5,
    MEMDBG_EV_FREE_FAIL = 6,
    MEMDBG_EV_UNKNOWN = 7,
    MEMDBG_EV_BAD_PARA = 8,
};

enum : u32 {
    MEMDBG_ERR_STARTED = 0x20030006,
    MEMDBG_ERR_NOT_STARTED = 0x20030007,
    MEMDBG_ERR_SCAN_PTNO = 0x20030061,
    MEMDBG_ERR_SCAN_UNUSED = 0x20030062,
    MEMDBG_ERR_SCAN_DAMAGE = 0x20030065,
    MEMDBG_ERR_MALLOC = 0x20030202,
    MEMDBG_ERR_SIZE = 0x20030205,
    MEMDBG_ERR_ALLOC = 0x20030211,
    MEMDBG_ERR_FREE = 0x20030212,
    MEMDBG_ERR_DAMAGE = 0x20030213,
    MEMDBG_ERR_LIST_DAMAGE = 0x20030221,
    MEMDBG_ERR_OVERWRITE = 0x20030222,
    MEMDBG_ERR_TID = 0x20030300,
};

// Header pieces, each at a fixed distance below U for a given option value.
struct MEMDBG_TAG_S {
    u8 ucOpt;
    u8 ucPtNo;
    u8 aucUnused[4];
    u16 usZero;
};
struct MEMDBG_LINK_S {
    MEMDBG_LINK_S *pNext; // U - 24
    MEMDBG_LINK_S *pPrev; // U - 16
};
struct MEMDBG_INFO_S {
    u64 ulTime; // U - 48
    u64 ulSize; // U - 40
    u64 ulTid;  // U - 32
};
struct MEMDBG_POS_S {
    const char *pcFunc; // lowest
    u64 ulLine;
    const char *pcFile; // highest
};
struct MEMDBG_STACK_S {
    void *apRet[MEMDBG_CS_LAYER];
};
static_assert(sizeof(MEMDBG_TAG_S) == 8 && offsetof(MEMDBG_TAG_S, ucPtNo) == 1 && offsetof(MEMDBG_TAG_S, usZero) == 6);
static_assert(sizeof(MEMDBG_LINK_S) == 16 && offsetof(MEMDBG_LINK_S, pPrev) == 8);
static_assert(sizeof(MEMDBG_INFO_S) == 24 && offsetof(MEMDBG_INFO_S, ulSize) == 8 && offsetof(MEMDBG_INFO_S, ulTid) == 16);
static_assert(sizeof(MEMDBG_POS_S) == 24 && offsetof(MEMDBG_POS_S, ulLine) == 8 && offsetof(MEMDBG_POS_S, pcFile) == 16);
static_assert(sizeof(MEMDBG_STACK_S) == 80);

// Distances below U of each piece, and the sizes, for one option value (0 where absent).
struct MEMDBG_LAYOUT_S {
    u32 uiHead;  // bytes in front of U
    u32 uiTotal; // overhead of a block: the header plus room for the guard mark
    u32 uiLink;
    u32 uiInfo;
    u32 uiPos;
    u32 uiStack;
};

constexpr MEMDBG_LAYOUT_S MEMDBG_Layout(u32 o)
{
    MEMDBG_LAYOUT_S l{};
    u32 off = sizeof(MEMDBG_TAG_S);
    if (o != 0) {
        off += sizeof(MEMDBG_LINK_S);
        l.uiLink = off;
    }
    if ((o & MEMDBG_OPT_INFO) != 0) {
        off += sizeof(MEMDBG_INFO_S);
        l.uiInfo = off;
    }
    if ((o & MEMDBG_OPT_POS) != 0) {
        off += sizeof(MEMDBG_POS_S);
        l.uiPos = off;
    }
    if ((o & MEMDBG_OPT_STACK) != 0) {
        off += sizeof(MEMDBG_STACK_S);
        l.uiStack = off;
    }
    l.uiHead = off;
    l.uiTotal = off + ((o & MEMDBG_OPT_INFO) != 0 ? 8u : 0u);
    return l;
}
static_assert(MEMDBG_Layout(7).uiHead == 152 && MEMDBG_Layout(7).uiTotal == 160);
static_assert(MEMDBG_Layout(5).uiHead == 128 && MEMDBG_Layout(5).uiTotal == 136);
static_assert(MEMDBG_Layout(7).uiLink == 24 && MEMDBG_Layout(7).uiInfo == 48 && MEMDBG_Layout(7).uiPos == 72 &&
              MEMDBG_Layout(7).uiStack == 152);
static_assert(MEMDBG_Layout(5).uiTotal == MEM_BLOCK_OVERHEAD && MEMDBG_Layout(7).uiTotal == MEM_BLOCK_OVERHEAD_F);
static_assert(MEMDBG_Layout(5).uiStack == 128 && MEMDBG_Layout(0).uiHead == 8 && MEMDBG_Layout(0).uiTotal == 8);

// Header sizes and total overheads by option value.
extern const u32 g_uiDbgHeadSize[MEMDBG_OPT_NUM];
extern const u32 g_uiOptToLen[MEMDBG_OPT_NUM];

// The last damaged block, filled by the damage check and printed by the report; used only under
// the module mutex.
struct MEMDBG_REPORT_S {
    u32 uiTid;
    u32 uiSize;
    u32 uiTick;
    u32 uiLine;
    const char *pcFile;
    const char *pcFunc;
    void *apStack[MEMDBG_CS_ROOM];
    u8 aucScene[MEMDBG_SCENE_ROOM];
};
extern MEMDBG_REPORT_S g_stMemReport;

// The hook table the layer installs in g_pMemMDbgFuncLib.
extern const MEM_DBG_FUNC_S g_stMemDbgFuncLib;

i32 MEMDBG_Init(void);
i32 MEMDBG_PtCfgInit(byte ucPtNo);
// Hook operations: under the module mutex.
i32 MEMDBG_Alloc(u32 tid, byte ucPtNo, u32 *size, void **ptr, const char *file, u32 line, const char *func);
i32 MEMDBG_Free(u32 tid, byte ucPtNo, void *ptr, u32 *size, const char *file, u32 line, const char *func);
// 0 when the block is intact; a damaged block is reported (under the module mutex).
i32 MEMDBG_DamageCheck(byte ucPtNo, void *ptr);
// U - 32 when the block has bit 0, else null; the file field when it has bit 1, else null.
void *MEMDBG_GetInfoAddr(void *ptr);
void *MEMDBG_GetFileAddr(void *ptr);
void MEMDBG_ShowDbgHead(byte ucPtNo, void *ptr);
void MEM_Report(void *addr, u32 tid, byte ucPtNo, u32 size, u32 event, u32 errNo);
u32 MEM_PTScan(byte ucPtNo);
void DF_DBG_MemCheck(void);
using MEMDBG_VISIT_PF = void (*)(byte ucPtNo, void *ptr, u32 age);
void MEM_DBG_ShowMemByTid(u32 tid, const char *title, MEMDBG_VISIT_PF visit, u32 age);
void DF_DBG_ShowMemByTid(u32 tid);
void DF_DBG_MemLeakScan(u32 tid, u32 age);
void MEM_DBG_CheckLeakAndShow(byte ucPtNo, void *ptr, u32 age);
// Static memory the layer takes from partition 0 for the configured limits, its own blocks'
// overhead and page rounding included.
u32 MEMDBG_GetMemDbgMemSize(void);
void MEM_TaskDelay(u32 ms);

// The front's steps around the per-task caches, for a dynamic partition with caches (the hook
// operations above do the same around the partition's own operations):
// - RawSize: the bytes to take from the partition for a request of size; false on overflow;
// - Attach: builds the header in the raw block just taken and returns U; never fails;
// - Detach: checks a block being freed without the mutex and unlinks it, storing the raw block;
//   for a block of a task whose lists another thread owns, marks it freed and chains it for that
//   task instead, storing null (the block is given back when the chain is taken); false, with
//   nothing changed, for any block that needs the whole checked path (damage, broken links, a
//   foreign pointer, a second free), which the hook's free then reports;
// - FreeFailed: under the mutex, the partition refused a detached block: reported, relinked.
// (MEMDBG_RawSize is inline, in the layer's private header.)
void *MEMDBG_Attach(u32 tid, byte ucPtNo, void *raw, u32 size, const char *file, u32 line, const char *func);
bool MEMDBG_Detach(u32 tid, byte ucPtNo, void *ptr, const char *file, u32 line, const char *func, void **raw);
void MEMDBG_FreeFailed(u32 tid, byte ucPtNo, void *ptr);
// Under the mutex: a request of size bytes found no room or overflowed (the ALLOC FAIL report,
// or INFO 0x20030205).
void MEMDBG_AllocFailed(u32 tid, byte ucPtNo, u32 size, bool overflow);

// The "mem" command's words of the layer: 'c' scan every partition, 'b' a task's blocks
// ("tid"), 'l' leak scan ("tid,age in ms"). 0, or -1 for a bad argument.
i32 MEMDBG_Command(int opt, const char *arg);
