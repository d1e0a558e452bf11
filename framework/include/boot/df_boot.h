// Module boot: the application's main hands its tables to BOOT_Main.
//
// main -> options -> (debug client and exit) | configuration -> static partition size ->
// log phase 1 -> framework start table -> application start table -> kick-off -> callback loop.
#pragma once

#include "config/df_bootstate.h"
#include "df_types.h"

inline constexpr u32 BOOT_MOD_NAME_LEN = 12;

struct BOOT_MOD_START_S {
    u32 uiTid;
    char szModName[BOOT_MOD_NAME_LEN];
    i32 (*pfnModInit)(void);
};

struct BOOT_MOD_CBACK_S {
    u32 uiTid;
    char szModName[BOOT_MOD_NAME_LEN];
    u32 uiPeriod; // passes of the main loop; 0 disables the row
    void (*pfnCallBack)(void);
};

inline constexpr u32 BOOT_FW_MODULE_NUM = 10;
inline constexpr u32 BOOT_CBACK_NUM = 3;
inline constexpr u32 BOOT_CBACK_COUNTERS = 32;
inline constexpr const char *BOOT_VERSION = "1.2.3.2";

extern const BOOT_MOD_START_S g_astModStartTable[BOOT_FW_MODULE_NUM];
extern const BOOT_MOD_CBACK_S g_astModCbackTable[BOOT_CBACK_NUM];
extern u32 g_uiCbCounter[BOOT_CBACK_COUNTERS];

// What the application hands the boot from its main: its start table (the task id of the last
// row, a terminator the configuration may rewrite, is never booked), the function that makes its
// settings (DF_Set...), and the one that says whether it parsed the command line itself.
struct BOOT_APP_S {
    BOOT_MOD_START_S *pstStartTable;
    u32 uiStartCount;
    i32 (*pfnConfig)(void);         // 0, or -1 with its line printed; null: the defaults
    i32 (*pfnPrivateBootOpt)(void); // 0: options parsed by the application; null or -1: by the boot
};

// app may be null (no application: the boot parses the options, the settings keep their defaults).
i32 BOOT_GetBootOpt(i32 argc, char **argv, const BOOT_APP_S *app);
i32 BOOT_InitConfig(const BOOT_APP_S *app);
i32 BOOT_InitModules(const BOOT_MOD_START_S *table, u32 count);
i32 BOOT_BookTid(u32 tid);
// The periodic loop of the main thread; returns the signal (SIGTERM or SIGINT) that asked the
// process to stop.
i32 BOOT_ModCallBack(void);
void BOOT_CheckStdOut(void);
// Adds the framework modules' needs to the static partition's size; -1 (with the size setting's
// rejection line) when the total does not fit its 32 bits.
i32 _BOOT_SetMemSysStaPtSize(void);

// Run first in the process, before anything can open a descriptor or be signalled: descriptors
// 0, 1 and 2 that are closed are pointed at /dev/null (so no socket or file of the process ever
// becomes a standard stream), and SIGTERM, SIGINT and SIGUSR1 are blocked. Every thread created
// later inherits the block: the main thread alone takes SIGTERM and SIGINT, synchronously in its
// periodic loop, and unblocks SIGUSR1 once the debug channel's handler is installed. The program
// runs it as a pre-initialiser, before any library code; later calls do nothing.
void BOOT_PrepareProcess(void);
// Puts back the signal mask BOOT_PrepareProcess found (the debug-client mode runs with it).
void BOOT_RestoreSignalMask(void);

// Work the application stops when the process is asked to end: hooks run on the main thread in
// reverse order of registration, each bounding its own waits. 0, or -1 (null hook, table full).
using BOOT_STOP_HOOK_PF = void (*)(void);
inline constexpr u32 BOOT_STOP_HOOK_MAX = 8;
i32 BOOT_RegStopHook(const char *name, BOOT_STOP_HOOK_PF hook);
// The whole stop once SIGTERM or SIGINT arrived: records the stop, closes the debug channel, runs
// the stop hooks, writes out the log ring and ends the process with status 0. A watchdog ends it
// the same way when the steps take longer than BOOT_STOP_BUDGET_MS.
inline constexpr u32 BOOT_STOP_BUDGET_MS = 4000;
[[noreturn]] void BOOT_StopProcess(i32 sig);

i32 BOOT_SoftdbgStart(void);
i32 BOOT_SoftdbgOptionCheck(i32 isStart, const char *pid, const char *port);
i32 BOOT_StringisDigit(const char *s);
i32 BOOT_PrintCmdResult(void);

// One pass of the periodic loop over the given rows; sleepSecond is called once per fired
// callback and once at the end of the pass. Counters are indexed by row position.
void BOOT_RunCallbackPass(const BOOT_MOD_CBACK_S *table, u32 rows, u32 *counters, void (*sleepSecond)(void));

// The whole boot with the given start tables: returns -1 on a start-up failure, the debug
// client's result in debug-client mode; with runLoop it never returns once running, without it
// it returns 0 after the kick-off (tests).
struct BOOT_TABLES_S {
    const BOOT_MOD_START_S *fwTable;
    u32 fwCount;
    const BOOT_APP_S *app;
    bool runLoop;
};
i32 BOOT_Run(i32 argc, char **argv, const BOOT_TABLES_S *tables);
// The process: the framework's modules, then the application's; returns only on a start-up
// failure or in debug-client mode.
i32 BOOT_Main(i32 argc, char **argv, const BOOT_APP_S *app);
