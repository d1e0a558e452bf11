// The boot's state that every module may read: the command line, the process name and the
// kick-off flag (DF_FLAG_INIT while modules start, DF_FLAG_DONE once the process runs). The boot
// writes them; nothing here includes any other module.
#pragma once

#include <atomic>

#include "df_types.h"

struct DF_PARAM_S {
    i32 iArgc;
    char **ppcArgv;
};

extern DF_PARAM_S g_stParameter;
extern const char *g_pcProcessName;
extern std::atomic<u32> g_tProcessKickOFF;

DF_PARAM_S *DF_GetParameter(void);
const char *BOOT_GetProcessName(void);
// The name is argv0 after its last slash.
void _BOOT_SetProcessName(const char *argv0);
u32 BOOT_GetProcStartFlag(void);
// The kick-off: the flag to DF_FLAG_DONE, and every task waiting in BOOT_WaitProcStartFlag woken.
void BOOT_SetProcKickOff(void);
// Waits up to ms for the kick-off; returns at once when it has happened.
void BOOT_WaitProcStartFlag(u32 ms);
