// Softdbg debug channel and the debug-command registry.
#pragma once

#include "df_types.h"

using DF_DBG_HANDLER_PF = i32 (*)(u32 argc, char **argv);

inline constexpr u32 DBG_CMD_MAX = 32;
inline constexpr u32 DBG_CMD_NAME_LEN = 32;

struct DBG_CMD_ENTRY_S {
    u32 uiTid;
    char szName[DBG_CMD_NAME_LEN];
    DF_DBG_HANDLER_PF pfnHandler;
};

extern DBG_CMD_ENTRY_S g_astSoftdbgCmdTable[DBG_CMD_MAX];
extern u32 g_uiSoftdbgCmdCount;

// Registers a debug command; needs no initialisation. 0, or -1 with nothing registered.
i32 DF_RegDbgCallBack(u32 tid, const char *name, DF_DBG_HANDLER_PF handler);
// The first entry whose name equals word exactly, or null.
const DBG_CMD_ENTRY_S *_DBG_FindCmd(const char *word);
// Empties the table (tests only).
void _DBG_ResetCmdTable(void);

i32 _DBG_MoudleInit(void);
// Sends a log record's message text to the connected debug client, when output to it is on.
void _DBG_PrintMsg(const char *msg, u32 len);
