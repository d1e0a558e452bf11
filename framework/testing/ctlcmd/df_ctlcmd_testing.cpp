// Test hooks of the control-command registry: they work on its state record.
#include "ctlcmd/df_ctlcmd_testing.h"

#include <cstring>

#include "ctlcmd/df_ctlcmd_state.h"

void _CTL_ResetCmdTableForTest(void)
{
    std::lock_guard<std::mutex> guard(g_stCtlCmdState.stRegMutex);
    std::memset(static_cast<void *>(g_stCtlCmdState.astTable), 0, sizeof(g_stCtlCmdState.astTable));
    g_stCtlCmdState.uiCount.store(0, std::memory_order_release);
}
