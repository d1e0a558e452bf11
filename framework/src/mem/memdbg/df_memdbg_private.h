// State of the memory debugging layer, shared by its own units (the layer and its test hooks).
#pragma once

#include <atomic>

#include "mem/memdbg/df_memdbg.h"

// One per task id, on a cache line of its own: guards that task's lists of every partition.
struct alignas(64) MEMDBG_LIST_LOCK_S {
    std::atomic<u32> uiHeld;
};

struct MEMDBG_STATE_S {
    std::atomic<bool> bStarted;
    u32 uiPtNum;   // partitions and task ids the tables were taken for
    u32 uiTaskNum;
    u8 *pucPtOpt;  // g_pucMemPtOpt: option bits per partition
    MEMDBG_LINK_S *pstHead; // g_DbgLinkHead: [task id][partition] list heads
    MEMDBG_LIST_LOCK_S *pstLock;
    char *pcOutput; // g_pcDbgOutput: the report text
};
extern MEMDBG_STATE_S g_stMemDbg;

// Memory the layer takes from partition 0, rounded and padded for alignment.
inline constexpr u32 MEMDBG_LOCK_SIZE = sizeof(MEMDBG_LIST_LOCK_S);
