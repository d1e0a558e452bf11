// Test hooks of the memory debugging layer that only read its state.
#include "mem/df_memdbg_testing.h"

#include "mem/memdbg/df_memdbg_private.h"

u32 _MEMDBG_CountListed(u8 ucPtNo, u32 tid, u32 limit)
{
    // Nothing is counted before the layer has started, or for a partition or task outside its
    // tables, so the index into pstHead below stays in range.
    if (!g_stMemDbg.bStarted.load(std::memory_order_acquire) || ucPtNo >= g_stMemDbg.uiPtNum ||
        tid >= g_stMemDbg.uiTaskNum) {
        return 0;
    }
    MEMDBG_ListHold hold(tid);
    // Heads are stored task by task: task 2, partition 1 with uiPtNum 4 is entry 2*4+1 = 9. The
    // list is circular, so the walk ends back at head, or at limit.
    const MEMDBG_LINK_S *head = &g_stMemDbg.pstHead[static_cast<std::size_t>(tid) * g_stMemDbg.uiPtNum + ucPtNo];
    u32 n = 0;
    for (const MEMDBG_LINK_S *l = head->pNext; l != head && n < limit; l = l->pNext) {
        ++n;
    }
    return n;
}

u32 _MEMDBG_CountWaiting(u32 tid)
{
    if (!g_stMemDbg.bStarted.load(std::memory_order_acquire) || tid >= g_stMemDbg.uiTaskNum) {
        return 0;
    }
    return g_stMemDbg.pstLock[tid].uiRemoteNum.load(std::memory_order_acquire);
}
