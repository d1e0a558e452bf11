// Test hooks of the control-command registry. Never included by production code.
#pragma once

#include "ctlcmd/df_ctlcmd.h"

// Empties the table.
void _CTL_ResetCmdTableForTest(void);
