// The layer's reset for the memory module's test reset (which unmaps the tables it forgets).
#include "mem/df_memdbg_testing.h"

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
