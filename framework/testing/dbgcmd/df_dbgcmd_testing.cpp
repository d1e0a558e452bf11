// Test hooks of the debug-command registry: the table is the registry's own global state.
#include "dbgcmd/df_dbgcmd_testing.h"

#include <cstring>

void _DBG_ResetCmdTable(void)
{
    std::memset(g_astSoftdbgCmdTable, 0, sizeof(g_astSoftdbgCmdTable));
    g_uiSoftdbgCmdCount = 0;
}
