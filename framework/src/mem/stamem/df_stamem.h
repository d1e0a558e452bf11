// Static partitions: blocks handed out in order, each behind guard pages, never returned. Meant
// for the framework's long-lived tables (partition 0); a block overrun faults at once.
//
// Area [base, base + size), page size P:
//
//   base  page-aligned part, all inaccessible at creation ......................... |
//   |...| guard | header | guard | block 1 data pages | guard | block 2 ... | guard | never used |
//
// Block: at its first page boundary a u32 with the block's length (data pages + guard page), a
// u32 header word 0x5D, partition, 0x01, 0x5B (from the lowest byte), then the caller's area.
#pragma once

#include "df_types.h"

inline constexpr u32 STAMEM_MAGIC = 0xBAD00BADu;
inline constexpr u32 STAMEM_BLK_HDR = 8;

struct STAMEM_PT_HEAD_S {
    u32 uiMagic;
    u32 uiAllocNum;
    u8 *pNextAddr;
    u32 uiRemainSize;
};
static_assert(sizeof(STAMEM_PT_HEAD_S) == 24);
static_assert(offsetof(STAMEM_PT_HEAD_S, uiAllocNum) == 4);
static_assert(offsetof(STAMEM_PT_HEAD_S, pNextAddr) == 8);
static_assert(offsetof(STAMEM_PT_HEAD_S, uiRemainSize) == 16);

// The system page size, read at registration.
extern long g_lpagesize;

i32 STAMEM_RegModInfo(void);
i32 STAMEM_PtCreate(u32 ucPtNo, u64 reserved, void *addr, u32 size);
i32 STAMEM_Alloc(u32 tid, u32 ucPtNo, u32 *size, void **ptr);
// Always -1: static memory is never returned.
i32 STAMEM_Free(u32 tid, u32 ucPtNo, void *ptr, u32 *size);

// Makes the page-aligned part of [addr, addr + len) inaccessible; 0 or -1.
i32 CreateProtBlock(void *addr, u32 len, void **outAddr, u32 *outLen);
void STAMEM_SetPtToZero(void *addr, u32 len);
