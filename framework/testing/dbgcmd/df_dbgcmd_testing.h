// Test hooks of the debug-command registry. Never included by production code.
#pragma once

#include "dbgcmd/df_dbgcmd.h"

// Empties the table.
void _DBG_ResetCmdTable(void);
