// The debug-command registry: the commands an operator can run over the debug channel
// (softdbg/df_softdbg.h), each a name and the handler of one module. Modules register while they
// start; the channel's task looks the commands up. A leaf: it needs only the settings.
#pragma once

#include "df_types.h"

// argv[0] is the command's name; a handler reports through DF_LOG on its own task, and every
// record goes back to the client.
using DF_DBG_HANDLER_PF = i32 (*)(u32 argc, char **argv);

inline constexpr u32 DBG_CMD_MAX = 32;
inline constexpr u32 DBG_CMD_NAME_LEN = 32;

struct DBG_CMD_ENTRY_S {
    u32 uiTid;
    char szName[DBG_CMD_NAME_LEN];
    DF_DBG_HANDLER_PF pfnHandler;
};

// The table, in registration order; the channel's "help" lists it.
extern DBG_CMD_ENTRY_S g_astSoftdbgCmdTable[DBG_CMD_MAX];
extern u32 g_uiSoftdbgCmdCount;

// Registers a debug command; needs no initialisation. 0, or -1 with nothing registered (null
// name or handler, a task id above the limit, a name too long or already taken, a full table).
i32 DF_RegDbgCallBack(u32 tid, const char *name, DF_DBG_HANDLER_PF handler);
// The first entry whose name equals word exactly, or null.
const DBG_CMD_ENTRY_S *_DBG_FindCmd(const char *word);
