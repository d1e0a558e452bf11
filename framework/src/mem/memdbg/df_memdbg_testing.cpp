// Test hooks of the memory debugging layer.
#include "mem/memdbg/df_memdbg_testing.h"

#include "mem/memdbg/df_memdbg_private.h"

void _MEMDBG_ResetForTest(void)
{
    g_stMemDbg.bStarted.store(false, std::memory_order_release);
    g_stMemDbg.uiPtNum = 0;
    g_stMemDbg.uiTaskNum = 0;
    g_stMemDbg.pucPtOpt = nullptr;
    g_stMemDbg.pstHead = nullptr;
    g_stMemDbg.pstLock = nullptr;
    g_stMemDbg.pcOutput = nullptr;
    g_stMemReport = MEMDBG_REPORT_S{};
}

u32 _MEMDBG_CountListed(u8 ucPtNo, u32 tid, u32 limit)
{
    if (!g_stMemDbg.bStarted.load(std::memory_order_acquire) || ucPtNo >= g_stMemDbg.uiPtNum ||
        tid >= g_stMemDbg.uiTaskNum) {
        return 0;
    }
    MEMDBG_ListHold hold(tid);
    const MEMDBG_LINK_S *head = &g_stMemDbg.pstHead[static_cast<std::size_t>(tid) * g_stMemDbg.uiPtNum + ucPtNo];
    u32 n = 0;
    for (const MEMDBG_LINK_S *l = head->pNext; l != head && n < limit; l = l->pNext) {
        ++n;
    }
    return n;
}
