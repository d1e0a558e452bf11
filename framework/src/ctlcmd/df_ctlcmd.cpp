// The process-wide control-command table. Entries are written under a mutex and published by the
// count (release), so the server's task may read the entries below the count without a lock.
#include "ctlcmd/df_ctlcmd.h"

#include <cstring>

#include "config/df_config.h"
#include "ctlcmd/df_ctlcmd_private.h"
#include "ctlcmd/df_ctlcmd_state.h"

// constinit fills the table in before any dynamic initialization, with a zero count and null
// output operations, so a registration made from another file's static initializer finds a usable
// table, and output calls made before the server installs its operations send nothing.
constinit CTL_CMD_STATE_S g_stCtlCmdState{};

namespace {

// The acquire load pairs with the release store in _CTL_SetOutputOps, so a record installed there
// is seen with both of its pointers written.
void Print(u64 session, u32 type, const char *format, va_list args)
{
    const CTL_OUTPUT_OPS_S *ops = g_stCtlCmdState.pstOutputOps.load(std::memory_order_acquire);
    if (ops != nullptr && ops->pfnPrint != nullptr) {
        ops->pfnPrint(session, type, format, args);
    }
}

} // namespace

i32 DF_RegCtlCallBack(u32 tid, const char *name, DF_CTL_HANDLER_PF handler)
{
    if (name == nullptr || handler == nullptr || tid > DF_GetMaxTaskNum()) {
        return DF_ERR;
    }
    // strnlen stops at CTL_CMD_NAME_LEN. A name that fills the buffer with no room for its NUL is
    // refused, so the len + 1 bytes copied below always fit szName.
    const size_t len = strnlen(name, CTL_CMD_NAME_LEN);
    if (len >= CTL_CMD_NAME_LEN) {
        return DF_ERR;
    }
    std::lock_guard<std::mutex> guard(g_stCtlCmdState.stRegMutex);
    // A relaxed load is enough here: the count only changes while the mutex is held, and it is
    // held now.
    const u32 count = g_stCtlCmdState.uiCount.load(std::memory_order_relaxed);
    // The full-table check and the duplicate-name search both run under the mutex, so two tasks
    // registering the same name at once cannot both succeed.
    if (count >= CTL_CMD_MAX || _CTL_FindCmd(name) != nullptr) {
        return DF_ERR;
    }
    CTL_CMD_ENTRY_S &entry = g_stCtlCmdState.astTable[count];
    entry.uiTid = tid;
    std::memcpy(entry.szName, name, len + 1);
    entry.pfnHandler = handler;
    g_stCtlCmdState.uiCount.store(count + 1, std::memory_order_release);
    return DF_OK;
}

u32 _CTL_GetCmdCount(void)
{
    return g_stCtlCmdState.uiCount.load(std::memory_order_acquire);
}

const CTL_CMD_ENTRY_S *_CTL_GetCmd(u32 index)
{
    // An index at or above the current count yields null rather than an entry that may still be
    // half written.
    return index < _CTL_GetCmdCount() ? &g_stCtlCmdState.astTable[index] : nullptr;
}

const CTL_CMD_ENTRY_S *_CTL_FindCmd(const char *word)
{
    if (word == nullptr) {
        return nullptr;
    }
    // The count is read once, so an entry registered while the loop runs is not searched this
    // time.
    const u32 count = _CTL_GetCmdCount();
    for (u32 i = 0; i < count; ++i) {
        if (std::strcmp(g_stCtlCmdState.astTable[i].szName, word) == 0) {
            return &g_stCtlCmdState.astTable[i];
        }
    }
    return nullptr;
}

void _CTL_SetOutputOps(const CTL_OUTPUT_OPS_S *ops)
{
    g_stCtlCmdState.pstOutputOps.store(ops, std::memory_order_release);
}

void DF_CtlPrintMsg(u64 ulSessionID, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Print(ulSessionID, CTL_MSG_PRINT, format, args);
    va_end(args);
}

void DF_CtlPrintErr(u64 ulSessionID, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Print(ulSessionID, CTL_MSG_ERR, format, args);
    va_end(args);
}

void DF_CtlPrintRet(u64 ulSessionID, i32 code)
{
    const CTL_OUTPUT_OPS_S *ops = g_stCtlCmdState.pstOutputOps.load(std::memory_order_acquire);
    if (ops != nullptr && ops->pfnRet != nullptr) {
        ops->pfnRet(ulSessionID, code);
    }
}
