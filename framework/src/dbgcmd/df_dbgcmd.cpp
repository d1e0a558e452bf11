// The process-wide debug-command table. Written while modules start (main thread), read later by
// the softdbg task; no lock is needed because registration ends before the kick-off.
#include "dbgcmd/df_dbgcmd.h"

#include <cstring>

#include "config/df_config.h"

DBG_CMD_ENTRY_S g_astSoftdbgCmdTable[DBG_CMD_MAX];
u32 g_uiSoftdbgCmdCount = 0;

i32 DF_RegDbgCallBack(u32 tid, const char *name, DF_DBG_HANDLER_PF handler)
{
    if (name == nullptr || handler == nullptr) {
        return DF_ERR;
    }
    if (tid > DF_GetMaxTaskNum()) {
        return DF_ERR;
    }
    size_t len = strnlen(name, DBG_CMD_NAME_LEN);
    if (len >= DBG_CMD_NAME_LEN) {
        return DF_ERR;
    }
    if (g_uiSoftdbgCmdCount >= DBG_CMD_MAX) {
        return DF_ERR;
    }
    if (_DBG_FindCmd(name) != nullptr) {
        return DF_ERR;
    }
    DBG_CMD_ENTRY_S &entry = g_astSoftdbgCmdTable[g_uiSoftdbgCmdCount];
    entry.uiTid = tid;
    std::memcpy(entry.szName, name, len + 1);
    entry.pfnHandler = handler;
    ++g_uiSoftdbgCmdCount;
    return DF_OK;
}

const DBG_CMD_ENTRY_S *_DBG_FindCmd(const char *word)
{
    if (word == nullptr) {
        return nullptr;
    }
    for (u32 i = 0; i < g_uiSoftdbgCmdCount; ++i) {
        if (std::strcmp(g_astSoftdbgCmdTable[i].szName, word) == 0) {
            return &g_astSoftdbgCmdTable[i];
        }
    }
    return nullptr;
}
