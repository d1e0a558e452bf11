// Process-wide settings and the command-line option table.
//
// Each setting is a plain global with a setter and a getter. The application writes them once
// through DF_AppConfig, then the modules read them while they start; nothing changes afterwards.
// A rejected value leaves the setting unchanged, prints the setter's line on standard output and
// returns -1.
#pragma once

#include "df_types.h"

// Limits the settings check for the modules that use them; the modules pin their own layouts to
// these, so the settings need not include them.
// A memory partition number travels as a byte, and 255 means "none".
inline constexpr u32 DF_MEM_PT_LIMIT = 255;
// The message pool: per unit its body and one control block, and a bit per unit in the maps.
inline constexpr u64 DF_MSG_CB_BYTES = 80;
constexpr u64 DF_MsgPoolMemSize(u32 num, u32 size)
{
    const u64 n = num;
    return n * size + n * DF_MSG_CB_BYTES + n / 64 * 8;
}
// Each block of the pool is one partition request of at most 32 bits.
constexpr bool DF_MsgPoolFits(u32 num, u32 size)
{
    return DF_MsgPoolMemSize(num, size) <= DF_INVALID_U32;
}

extern char *g_pszModuleName;
extern u32 g_uiMaxTaskNum;
extern u32 g_uiMsgUnitSize;
extern u32 g_uiMsgUnitNum;
extern u32 g_uiMaxLenPerMsg;
extern u32 g_uiMaxMsgLife;
extern u32 g_uiMaxLockNum;
extern u32 g_uiLogWriteSyslog;
extern u32 g_uiMaxLogFileNum;
extern u32 g_uiLogBuffLen;
extern u32 g_uiMaxLenPerLog;
extern u32 g_uiLogPrefixLen;
extern char *g_pszLogFilePath;
extern char *g_pszLogFileName;
extern u32 g_uiLogWtFileInterval;
extern u32 g_uiLogArchivePolicy;
extern u32 g_uiLogArchiveInterval;
extern u64 g_tLogArchiveSize;
extern char *g_pszBboxCorePath;
extern i32 g_iBboxCoreFileCount;
extern u32 g_uiMaxMemPtNum;
extern u32 g_uiMemDlmPageSize;
extern u32 g_uiMemDlmMaxSliceSize;
extern u32 g_uiMemSysStaPtSize;
extern u32 g_uiMemSysDlmPtSize;
extern u32 g_uiMaxRelTimes;
extern u32 g_uiMaxQ922Links;
extern i32 g_iTaskMonFlag;
extern i32 g_iTaskMonTimeOut;

i32 DF_SetModuleName(const char *pszModuleName);
const char *DF_GetModuleName(void);
i32 DF_SetMaxTaskNum(u32 uiTaskNum);
u32 DF_GetMaxTaskNum(void);
i32 DF_SetMsgUnitSize(u32 uiUnitSize);
u32 DF_GetMsgUnitSize(void);
i32 DF_SetMsgUnitNum(u32 uiUnitNum);
u32 DF_GetMsgUnitNum(void);
i32 DF_SetMaxLenPerMsg(u32 uiMaxLenPerMsg);
u32 DF_GetMaxLenPerMsg(void);
i32 DF_SetMaxMsgLife(u32 uiMaxMsgLife);
u32 DF_GetMaxMsgLife(void);
i32 DF_SetMaxLockNum(u32 uiLockNum);
u32 DF_GetMaxLockNum(void);
i32 DF_SetLogWriteSyslog(u32 uiFlag);
u32 DF_GetLogWriteSyslog(void);
i32 DF_SetMaxLogFileNum(u32 uiMaxLogFileNum);
u32 DF_GetMaxLogFileNum(void);
i32 DF_SetLogBuffLen(u32 uiLogLen);
u32 DF_GetLogBuffLen(void);
i32 DF_SetMaxLenPerLog(u32 uiMaxLen);
u32 DF_GetMaxLenPerLog(void);
i32 DF_SetLogPrefixLen(u32 uiPrefixLen);
u32 DF_GetLogPrefixLen(void);
i32 DF_SetLogFilePath(const char *pszFilePath);
const char *DF_GetLogFilePath(void);
i32 DF_SetLogFileName(const char *pszFileName);
const char *DF_GetLogFileName(void);
i32 DF_SetLogWTFileInterval(u32 uiInterval);
u32 DF_GetLogWTFileInterval(void);
i32 DF_SetLogArchivePolicy(u32 uiLogArchivePolicy);
i32 DF_SetLogArchiveInterval(u32 uiInterval);
u32 DF_GetLogArchiveInterval(void);
// Takes a count of MiB; only its low 12 bits are kept.
i32 DF_SetLogArchiveSize(u64 ulSizeMiB);
i32 DF_SetBboxCorePath(const char *pszCorePath);
const char *DF_GetBboxCorePath(void);
i32 DF_SetBboxCoreFileCount(i32 iCoreFileCount);
i32 DF_GetBboxCoreFileCount(void);
i32 DF_SetMaxUserMemPtNum(u32 uiMemPtNum);
u32 DF_GetMaxUserMemPtNum(void);
i32 DF_SetMemDlmPageSize(u32 uiPageSize);
u32 DF_GetMemDlmPageSize(void);
i32 DF_SetMemDlmMaxSliceSize(u32 uiSliceSize);
u32 DF_GetMemDlmMaxSliceSize(void);
i32 DF_SetUserStaMemSize(u32 uiMemSize);
u32 DF_GetStaMemSize(void);
i32 DF_SetUserDlmMemSize(u32 uiMemSize);
u32 DF_GetDlmMemSize(void);
i32 DF_SetMaxRelTimes(u32 uiMaxRelTime);
u32 DF_GetMaxRelTimes(void);
i32 DF_SetMaxQ922Links(u32 uiMaxQ922Links);
u32 DF_GetMaxQ922Links(void);
i32 DF_SetTaskMonFlag(i32 iFlag);
i32 DF_SetTaskMonTimeOut(i32 iTimeOut);

// Prints the 21 setting lines on standard output.
void BOOT_ShowConfig(void);

// Back to the values at load; frees string copies. For tests and for a process that parses twice.
void BOOT_ResetConfig(void);

// Command-line option indexes. Slot index - 1000 of g_ppcModConfTable holds the argument text.
enum : i32 {
    BOOT_OPT_LOGPATH = 1001,
    BOOT_OPT_LOGFILE = 1002,
    BOOT_OPT_LOGLEVEL = 1003,
    BOOT_OPT_LOGPOLICY = 1004,
    BOOT_OPT_LOGARCHIVE = 1005,
    BOOT_OPT_LOGSCREEN = 1006,
    BOOT_OPT_LOGSYSLOG = 1007,
    BOOT_OPT_LOGMAXNUM = 1008,
    BOOT_OPT_BBOXPATH = 1009,
    BOOT_OPT_SOFTDBG = 1010,
    BOOT_OPT_DBGPID = 1011,
    BOOT_OPT_DBGPORT = 1012,
    BOOT_OPT_CTLPORT = 1013,
    BOOT_OPT_MODULE = 1014,
};
inline constexpr i32 BOOT_OPT_FIRST = 1001;
inline constexpr i32 BOOT_OPT_LAST = 1014;
inline constexpr u32 BOOT_OPT_SLOTS = 15;

extern char **g_ppcModConfTable;

// For 1001..1014 and a non-null value: stores the option's text (null when not given), returns 0.
i32 BOOT_GetConfig(i32 index, char **value);
// Creates (or clears) the option table; -1 when it cannot be allocated.
i32 _BOOT_InitOptTable(void);
// Stores one option's argument text; the caller has checked the index.
i32 _BOOT_SetOpt(i32 index, char *text);
