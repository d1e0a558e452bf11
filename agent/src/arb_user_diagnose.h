// The agent's debug command "arbuser": the bridge link's state, and the link kit's own
// diagnose sub-commands passed through. Its output is log records, which the debug channel
// echoes to the client.
#pragma once

#include "df_types.h"

// The "diagnose" sub-module start: registers "arbuser". 0 or -1.
i32 diagnoseModuleInit(void);

// The command handler; argv[0] is the command's own name. 0 or -1.
i32 diagnoseCmdProc(u32 argc, char **argv);
