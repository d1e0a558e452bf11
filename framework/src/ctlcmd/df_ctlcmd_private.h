// Between the control-command registry and the control server: the table's reading side and the
// server's output operations, which the registry's output calls forward to.
#pragma once

#include <cstdarg>

#include "ctlcmd/df_ctlcmd.h"

// Commands registered so far; entries below the count never change again.
u32 _CTL_GetCmdCount(void);
const CTL_CMD_ENTRY_S *_CTL_GetCmd(u32 index);
// The first entry whose name equals word exactly, or null.
const CTL_CMD_ENTRY_S *_CTL_FindCmd(const char *word);

struct CTL_OUTPUT_OPS_S {
    void (*pfnPrint)(u64 ulSessionID, u32 uiType, const char *format, va_list args);
    void (*pfnRet)(u64 ulSessionID, i32 code);
};
// Installed by the server when it starts (null: output calls send nothing).
void _CTL_SetOutputOps(const CTL_OUTPUT_OPS_S *ops);
